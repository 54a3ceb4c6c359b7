"""A 1 ms process data cycle over a veth pair, with the segment served by
another process (python -m velmora.sim serve): the master's libpcap path end
to end. The cycle runs with release_gil=True while a second Python thread
keeps the interpreter busy. Prints the median and high percentiles of the
period error (the time between two cycle starts minus the period), lost
cycles, and, for long runs, memory growth.

    python benchmarks/bench_veth_cycle.py [--seconds 60] [--slaves 10]
    python benchmarks/bench_veth_cycle.py --seconds 600 --no-busy   # the soak run

Needs root (veth pair). The cycle thread sets its timer slack to 1 ns and
the interpreter's switch interval to 50 us, as a 1 ms application would;
with Python's default of 5 ms a busy thread can hold the interpreter lock
for a whole switch interval after every core call.
"""
import argparse
import array
import collections
import ctypes
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import velmora

PR_SET_TIMERSLACK = 29


def run(cmd):
    return subprocess.run(cmd, shell=True, capture_output=True, text=True)


def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--slaves", type=int, default=10)
    parser.add_argument("--period-us", type=int, default=1000)
    parser.add_argument("--switch-interval", type=float, default=50e-6)
    parser.add_argument("--no-busy", action="store_true", help="without the busy second thread")
    parser.add_argument("--timeout-us", type=int, default=2000, help="receive timeout of each cycle")
    parser.add_argument("--no-realtime", action="store_true",
                        help="leave the cycle thread at normal priority and both processes unpinned")
    args = parser.parse_args()

    a, b = "vmcyc0a", "vmcyc0b"
    run(f"ip link del {a}")
    made = run(f"ip link add {a} type veth peer name {b}")
    if made.returncode:
        print(f"cannot create a veth pair: {made.stderr.strip()}")
        return 1
    for n in (a, b):
        run(f"sysctl -w net.ipv6.conf.{n}.disable_ipv6=1")
        run(f"ip link set {n} up")
    work = Path(tempfile.mkdtemp())
    network = work / "net.toml"
    network.write_text('[[slave]]\ndevice = "ek1100"\n'
                       + '[[slave]]\ndevice = "el2889"\n' * (args.slaves - 1))
    serve = [sys.executable, "-m", "velmora.sim", "serve", "--iface", b, str(network)]
    cpus = sorted(os.sched_getaffinity(0))
    if not args.no_realtime and len(cpus) > 1:
        # The emulated slaves stand for hardware: they get a core of their own,
        # the master's process the others.
        serve = ["taskset", "-c", str(cpus[-1])] + serve
        os.sched_setaffinity(0, cpus[:-1])
    server = subprocess.Popen(serve, stdout=subprocess.PIPE, text=True)
    try:
        server.stdout.readline()  # "serving ..."
        time.sleep(0.2)
        return cycle(a, args)
    finally:
        server.terminate()
        server.wait(5)
        run(f"ip link del {a}")


def cycle(iface, args):
    m = velmora.Master()
    m.open(iface)
    found = m.config_init()
    assert found == args.slaves, f"found {found} slaves"
    m.config_map()
    m.state = velmora.SAFEOP_STATE
    m.write_state()
    m.state_check(velmora.SAFEOP_STATE, 1000000)
    m.send_processdata()
    m.receive_processdata(2000)
    m.state = velmora.OP_STATE
    m.write_state()
    assert m.state_check(velmora.OP_STATE, 1000000) == velmora.OP_STATE
    expected = m.expected_wkc

    stop = threading.Event()

    def busy():
        x = 0
        while not stop.is_set():
            x = (x * 31 + 7) % 1000003

    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0)
    sys.setswitchinterval(args.switch_interval)
    worker = threading.Thread(target=busy, daemon=True)
    if not args.no_busy:
        worker.start()
    if not args.no_realtime:
        # The cycle thread (only this one) runs at a real-time priority.
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(50))

    period = args.period_us * 1000
    clock = time.monotonic_ns
    cycles = int(args.seconds * 1e6 / args.period_us)
    # Preallocated, so that memory measured later is the master's, not ours.
    errors = array.array("d", bytes(8 * cycles))
    lost = collections.Counter()
    rss_start = rss_kib()
    next_start = clock() + period
    last = None
    for k in range(cycles):
        now = clock()
        ahead = next_start - now
        if ahead > 150_000:
            time.sleep((ahead - 150_000) / 1e9)
        while clock() < next_start:
            pass
        start = clock()
        if last is not None:
            errors[k] = (start - last - period) / 1000
        last = start
        next_start += period
        m.send_processdata(release_gil=True)
        wkc = m.receive_processdata(args.timeout_us, release_gil=True)
        if wkc != expected:
            lost[wkc] += 1
        if k == cycles // 10:
            rss_start = rss_kib()  # after warm-up
    stop.set()
    if worker.is_alive():
        worker.join()
    rss_end = rss_kib()
    m.state = velmora.INIT_STATE
    m.write_state()
    m.close()

    errors = sorted(errors[1:])
    pick = lambda q: errors[min(len(errors) - 1, int(len(errors) * q))]
    print(f"{args.slaves} slaves on a veth pair, {args.period_us} us period, {args.seconds:.0f} s, "
          f"release_gil=True, {'no' if args.no_busy else 'a'} busy second thread, switch interval "
          f"{args.switch_interval * 1e6:.0f} us, cycle thread "
          f"{'normal priority' if args.no_realtime else 'SCHED_FIFO 50, segment on its own core'}")
    print(f"{'cycles':>8} {'lost':>5} {'median':>8} {'p99':>8} {'p99.9':>8} {'max':>8}  (period error, us)")
    print(f"{len(errors) + 1:>8} {sum(lost.values()):>5} {statistics.median(errors):>8.1f} {pick(0.99):>8.1f} "
          f"{pick(0.999):>8.1f} {errors[-1]:>8.1f}")
    if lost:
        print("cycles whose working counter was not the expected one, by the value received: "
              + ", ".join(f"{w}: {n}" for w, n in sorted(lost.items())))
    print(f"resident memory: {rss_start} KiB after warm-up, {rss_end} KiB at the end")
    return 0


if __name__ == "__main__":
    sys.exit(main())
