#!/bin/sh
# Builds everything and runs every test: GoogleTest (core and virtual
# segment) under ctest, again under the address and undefined-behaviour
# sanitizers, then pytest against the installed package.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
sh "$top/tools/setup.sh"
py="$top/.venv/bin/python"
export PATH="$top/.venv/bin:$PATH"

cmake -S "$top" -B "$top/build/cpp" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVELMORA_SIM=ON -DVELMORA_TESTS=ON -DVELMORA_BENCHMARKS=ON >/dev/null
cmake --build "$top/build/cpp" -j 2
ctest --test-dir "$top/build/cpp" --output-on-failure -j 2 --timeout 300

# The same C++ tests once more under AddressSanitizer and UndefinedBehaviorSanitizer.
cmake -S "$top" -B "$top/build/asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORA_SANITIZE=ON -DVELMORA_SIM=ON -DVELMORA_TESTS=ON -DVELMORA_BENCHMARKS=OFF >/dev/null
cmake --build "$top/build/asan" -j 2
ctest --test-dir "$top/build/asan" --output-on-failure -j 2 --timeout 600

"$py" -m pip install -q --disable-pip-version-check --no-build-isolation "$top"
cd "$top/tests/python" && "$py" -m pytest -q -p no:cacheprovider --rootdir "$top" -c "$top/pyproject.toml" "$top/tests/python" "$@"
