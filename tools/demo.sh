#!/bin/sh
# Builds and installs velmora, then runs the demo on a built-in virtual segment.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
sh "$top/tools/setup.sh"
py="$top/.venv/bin/python"
"$py" -m pip install -q --disable-pip-version-check --no-build-isolation "$top"
cd /tmp && exec "$py" -m velmora.demo "$@"
