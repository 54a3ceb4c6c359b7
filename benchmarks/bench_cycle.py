"""Cost of one process data cycle from Python against the same loop written
directly against the C++ core (bench_cycle), in the same run, on the
in-process virtual link: a coupler and N-1 EL2889 output terminals.

    python benchmarks/bench_cycle.py [path/to/bench_cycle]
"""
import statistics
import subprocess
import sys
import time
from pathlib import Path

import velmora
from velmora import sim

SIZES = (10, 100)
CYCLES = 20000


def python_cycle(n):
    seg = sim.Segment([sim.Slave.from_image("ek1100")] + [sim.Slave.from_image("el2889")] * (n - 1))
    name = seg.attach()
    m = velmora.Master()
    m.open(name)
    assert m.config_init() == n
    m.config_map()
    m.state = velmora.SAFEOP_STATE
    m.write_state()
    m.state_check(velmora.SAFEOP_STATE, 1000000)
    send, receive, expected = m.send_processdata, m.receive_processdata, m.expected_wkc
    clock = time.perf_counter_ns
    times = []
    bad = 0
    for k in range(CYCLES + 1000):
        a = clock()
        send()
        wkc = receive(2000)
        b = clock()
        bad += wkc != expected
        if k >= 1000:
            times.append((b - a) / 1000)
    m.close()
    seg.detach()
    times.sort()
    return statistics.median(times), times[len(times) * 99 // 100], bad


def cpp_cycle(binary):
    out = subprocess.run([binary, *map(str, SIZES)], capture_output=True, text=True, check=True).stdout
    rows = {}
    for line in out.splitlines()[1:]:
        parts = line.split()
        rows[int(parts[0])] = (float(parts[2]), float(parts[3]))
    return rows


def main():
    default = Path(__file__).resolve().parent.parent / "build" / "bench" / "benchmarks" / "bench_cycle"
    binary = sys.argv[1] if len(sys.argv) > 1 else str(default)
    cpp = cpp_cycle(binary)
    print(f"one send_processdata + receive_processdata, in-process virtual link, {CYCLES} cycles (us)")
    print(f"{'slaves':>6} {'C++ median':>11} {'Py median':>10} {'C++ p99':>8} {'Py p99':>8} {'ratio':>6}")
    for n in SIZES:
        median, p99, bad = python_cycle(n)
        c_median, c_p99 = cpp[n]
        note = "  (working counter mismatches!)" if bad else ""
        print(f"{n:>6} {c_median:>11.2f} {median:>10.2f} {c_p99:>8.2f} {p99:>8.2f} {median / c_median:>6.2f}{note}")


if __name__ == "__main__":
    main()
