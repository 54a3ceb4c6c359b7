#!/bin/sh
# Builds the benchmarks and prints every figure (needs root for the veth pairs).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
sh "$top/tools/setup.sh"
export PATH="$top/.venv/bin:$PATH"
cmake -S "$top" -B "$top/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVELMORA_SIM=ON -DVELMORA_TESTS=OFF -DVELMORA_BENCHMARKS=ON >/dev/null
cmake --build "$top/build/bench" -j 2 >/dev/null
# The Python benchmarks import the package as built from this tree.
"$top/.venv/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation "$top"
for b in "$top"/build/bench/benchmarks/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
  echo
done
for b in "$top"/benchmarks/bench_*.py; do
  [ -f "$b" ] || continue
  echo "== $(basename "$b")"
  "$top/.venv/bin/python" "$b"
  echo
done
