#!/bin/sh
# Builds the libFuzzer targets in build/fuzz (clang++, the core instrumented
# with the address and undefined-behaviour sanitizers) and runs each one,
# one after the other, for SECONDS (default 60) on a fresh copy of its seed
# corpus. Before that, every saved reproducer in fuzz/regressions/<target>
# runs once. Fails when any target reports a crash, a sanitizer error, a
# leak or a timeout; the input that did it is left in build/fuzz/artifacts.
#
#   sh tools/fuzz.sh            # one minute per target
#   sh tools/fuzz.sh 3600       # an hour per target
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
run_seconds=${1:-60}
targets="fuzz_frames fuzz_sii fuzz_mailbox"
build="$top/build/fuzz"

# clang and its libFuzzer runtime, cmake, ninja and libpcap: only what is missing.
missing=""
for pkg in clang libclang-rt-14-dev libpcap-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing="$missing $pkg"
done
command -v cmake >/dev/null 2>&1 || missing="$missing cmake"
command -v ninja >/dev/null 2>&1 || missing="$missing ninja-build"
if [ -n "$missing" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "fuzz.sh: missing Debian packages:$missing (run as root to install them)" >&2
    exit 1
  fi
  echo "installing Debian packages:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq $missing >/dev/null
fi

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DVELMORA_FUZZ=ON -DVELMORA_TESTS=OFF -DVELMORA_BENCHMARKS=OFF -DVELMORA_PYTHON=OFF >/dev/null
cmake --build "$build" -j 2 -- $targets

max_len() {
  case "$1" in
    fuzz_sii) echo 4098 ;;  # the category type and a whole SII cache
    *) echo 8192 ;;
  esac
}

failed=""
summary=""
for t in $targets; do
  work="$build/work/$t"
  artifacts="$build/artifacts/$t"
  log="$build/$t.log"
  rm -rf "$work"
  mkdir -p "$work" "$artifacts"
  cp "$top/fuzz/corpus/$t/"* "$work/"
  common="-timeout=10 -rss_limit_mb=2048 -max_len=$(max_len "$t") -artifact_prefix=$artifacts/"

  # Saved reproducers: each runs once and must pass.
  if [ -n "$(ls -A "$top/fuzz/regressions/$t" 2>/dev/null | grep -v '^\.keep$')" ]; then
    echo "== $t: saved reproducers"
    if ! "$build/fuzz/$t" $common -runs=0 "$top/fuzz/regressions/$t" >"$build/$t.regressions.log" 2>&1; then
      echo "$t: a saved reproducer fails, see $build/$t.regressions.log" >&2
      grep -E "ERROR|SUMMARY" "$build/$t.regressions.log" | head -5 >&2 || true
      failed="$failed $t(regression)"
    fi
  fi

  echo "== $t: fuzzing for $run_seconds s"
  status=0
  "$build/fuzz/$t" $common -max_total_time="$run_seconds" -print_final_stats=1 "$work" >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ] || grep -qE "^SUMMARY: |ERROR: libFuzzer|runtime error:" "$log"; then
    echo "$t: failed (exit $status), see $log; inputs in $artifacts" >&2
    grep -E "ERROR|SUMMARY|runtime error" "$log" | head -5 >&2 || true
    failed="$failed $t"
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  cov=$(grep -E "^#[0-9]+" "$log" | tail -1 | sed -n 's/.* cov: \([0-9]*\) ft: \([0-9]*\) corp: \([0-9]*\).*/cov \1, features \2, corpus \3/p')
  summary="$summary$(printf '%-14s %12s executions %8s exec/s   %s' "$t" "${execs:-?}" "${rate:-?}" "$cov")
"
done

echo
echo "fuzzing summary ($run_seconds s per target):"
printf '%s' "$summary"
if [ -n "$failed" ]; then
  echo "FAILED:$failed" >&2
  exit 1
fi
