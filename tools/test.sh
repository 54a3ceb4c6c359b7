#!/bin/sh
# Builds everything and runs every test: GoogleTest (core and virtual
# segment) under ctest, again under the address and undefined-behaviour
# sanitizers, a short run of each fuzz target, the threads test under the
# thread sanitizer, then pytest against the installed package and against
# the instrumented extension.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
sh "$top/tools/setup.sh"
py="$top/.venv/bin/python"
export PATH="$top/.venv/bin:$PATH"

cmake -S "$top" -B "$top/build/cpp" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVELMORA_SIM=ON -DVELMORA_TESTS=ON -DVELMORA_BENCHMARKS=ON >/dev/null
cmake --build "$top/build/cpp" -j 2
ctest --test-dir "$top/build/cpp" --output-on-failure -j 2 --timeout 300

# The same C++ tests once more under AddressSanitizer and UndefinedBehaviorSanitizer;
# the extension built there serves the instrumented pytest run below.
cmake -S "$top" -B "$top/build/asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORA_SANITIZE=ON -DVELMORA_SIM=ON -DVELMORA_TESTS=ON -DVELMORA_BENCHMARKS=OFF \
  -DVELMORA_PYTHON=ON -DPython_EXECUTABLE="$py" >/dev/null
cmake --build "$top/build/asan" -j 2
ctest --test-dir "$top/build/asan" --output-on-failure -j 2 --timeout 600

# A short fuzzing run of every libFuzzer target (frames off the wire, SII
# images, mailbox replies), after their saved reproducers.
sh "$top/tools/fuzz.sh" "${VELMORA_FUZZ_SECONDS:-45}"

# Several threads on one port, under ThreadSanitizer.
cmake -S "$top" -B "$top/build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORA_TSAN=ON -DVELMORA_SIM=ON -DVELMORA_TESTS=ON -DVELMORA_BENCHMARKS=OFF >/dev/null
cmake --build "$top/build/tsan" -j 2 --target velmora_thread_tests
TSAN_OPTIONS=halt_on_error=1 "$top/build/tsan/tests/cpp/velmora_thread_tests"

# The package goes in as the wheel a user gets: built, made self-contained
# (libpcap bundled) and smoke-tested in a fresh environment by wheel.sh.
wheel=$(sh "$top/tools/wheel.sh" "$py" | tail -n 1)
"$py" -m pip install -q --disable-pip-version-check --force-reinstall --no-deps "$wheel"
"$py" -m pip install -q --disable-pip-version-check "$wheel"

# Type information: the stubs of the installed extension module against the
# module itself (from outside the source tree, so that what is checked is
# what the wheel installed, py.typed included), then the package's Python
# code under mypy with the settings of pyproject.toml.
(cd "$top/build" && "$py" -m mypy.stubtest velmora.velmora --allowlist "$top/tools/stubtest-allowlist.txt")
(cd "$top" && "$py" -m mypy)

# The documentation site, from the installed package's docstrings; warnings are errors.
"$py" -m sphinx -q -W --keep-going -b html "$top/docs" "$top/build/docs"

cd "$top/tests/python"
"$py" -m pytest -q -p no:cacheprovider --rootdir "$top" -c "$top/pyproject.toml" "$top/tests/python" "$@"

# pytest once more against the instrumented extension: the package staged
# beside it, the sanitizer runtimes preloaded into the interpreter (and so
# into every program a test starts: the Wireshark cross-check, whose tshark
# does not run that way, is left to the run above).
stage="$top/build/asan/pkg"
rm -rf "$stage" && mkdir -p "$stage"
cp -r "$top/src/velmora" "$stage/"
cp "$top"/build/asan/bindings/velmora*.so "$stage/velmora/"
LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" \
ASAN_OPTIONS=detect_leaks=0 PYTHONPATH="$stage" \
  "$py" -m pytest -q -p no:cacheprovider --rootdir "$top" -c "$top/pyproject.toml" "$top/tests/python" \
  --ignore="$top/tests/python/test_wireshark.py" "$@"

# The package built and the whole pytest suite run once more on CPython 3.14
# (Debian's, in a tree of its own: see tools/python314.sh), from a venv in
# .venv314 made there (so usable only through `python314.sh run`); the
# extension is built in its own build/{wheel_tag} directory.
sh "$top/tools/python314.sh"
sh "$top/tools/python314.sh" run "$top" sh -euc '
  top=$(pwd) py=$(pwd)/.venv314/bin/python
  [ -x "$py" ] || python3.14 -m venv "$top/.venv314"
  "$py" -m pip install -q --disable-pip-version-check \
    "scikit-build-core>=0.10" "nanobind>=2.0" "cmake>=3.20" ninja pytest hypothesis
  "$py" -m pip install -q --disable-pip-version-check --no-build-isolation "$top"
  cd "$top/tests/python"
  "$py" -m pytest -q -p no:cacheprovider --rootdir "$top" -c "$top/pyproject.toml" "$top/tests/python" "$@"
' sh "$@"
