"""velmora.Cycle's period error over a veth pair, against a minimal C++ loop
(benchmarks/cycle_loop.cpp) and the plain Python loop, each idle and with a
busy second Python thread, all against the same served segment (python -m
velmora.sim serve in another process).

Period error: |time between two cycle starts - time between their
deadlines|; median, p99, p99.9 and max in microseconds. velmora.Cycle and
the C++ loop count it in the runner's histogram (3 % resolution, max
exact), the Python loop exactly. Lost: cycles with a frame that got no
answer within the receive timeout (half the period, at most 2 ms).

    python benchmarks/bench_cycle_runner.py [--seconds 3] [--rounds 1] [--period-us 1000] [--slaves 3]
    python benchmarks/bench_cycle_runner.py --soak      # 10 minutes, 10 slaves, velmora.Cycle
                                                        # beside a spinning and an allocating thread
        [--capture FILE.pcap]    # and count in a capture the answers that came later than the
                                 # cycle's timeout: the lost cycles the segment is to blame for

Needs root (veth pair). Where the system allows, every cycle runs at
SCHED_FIFO 50 and the served segment at SCHED_FIFO 40 (--no-realtime:
normal priority, nothing pinned), the served segment on a CPU of its own
and the master's process on the others. The Python loop
sleeps to 150 us before its deadline and spins the rest, with the GIL
released in the exchange and a switch interval of 50 us (the README's
advice); the runner and the C++ loop sleep to absolute deadlines.

Absolute figures depend on the machine and on whatever else runs on it:
compare the rows of one run, not runs of different days.
"""
from __future__ import annotations

import argparse
import array
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import velmora

sys.path.insert(0, str(Path(__file__).resolve().parent))
from served import VethUnavailable, served, veth_pair  # noqa: E402

TOP = Path(__file__).resolve().parent.parent
PRIORITY = 50


def rss_kib() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


class Load:
    """Python threads that keep the interpreter busy while a case runs:
    "spin" holds the interpreter lock as much as it gets it, "alloc" makes
    and drops reference cycles (work for the garbage collector)."""

    def __init__(self, *kinds: str):
        self.kinds = kinds
        self.stop = threading.Event()
        self.threads: list[threading.Thread] = []

    def _spin(self):
        x = 0
        while not self.stop.is_set():
            x = (x * 31 + 7) % 1000003

    def _alloc(self):
        while not self.stop.is_set():
            junk = [{"k": [i] * 8, "s": str(i)} for i in range(5000)]
            junk.append(junk)

    def __enter__(self):
        for kind in self.kinds:
            t = threading.Thread(target=getattr(self, f"_{kind}"), daemon=True)
            t.start()
            self.threads.append(t)
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join()


def open_op(iface: str, slaves: int):
    m = velmora.Master()
    m.open(iface)
    for _ in range(5):  # a busy machine may keep the served segment from its first answer
        found = m.config_init()
        if found == slaves:
            break
        time.sleep(0.2)
    assert found == slaves, f"found {found} slaves"
    m.config_map()
    m.state_check(velmora.SAFEOP_STATE, 1_000_000)
    m.send_processdata()
    m.receive_processdata(2000)
    m.state = velmora.OP_STATE
    m.write_state()
    assert m.state_check(velmora.OP_STATE, 1_000_000) == velmora.OP_STATE
    return m


def close(m):
    m.state = velmora.INIT_STATE
    m.write_state()
    m.close()


def row(name, load, cycles, lost, median, p99, p999, worst):
    return {"name": name, "load": load, "cycles": cycles, "lost": lost,
            "median": median, "p99": p99, "p999": p999, "max": worst}


def run_runner(iface, args, load, priority):
    m = open_op(iface, args.slaves)
    try:
        with Load(*load):
            with velmora.Cycle(m, period_us=args.period_us, priority=priority or None) as cycle:
                time.sleep(0.2)  # settled
                cycle.reset_stats()
                time.sleep(args.seconds)
                s = cycle.stats
    finally:
        close(m)
    e = s["period_error_us"]
    return row("velmora.Cycle", load, s["cycles"], s["lost"], e["median"], e["p99"], e["p999"], e["max"])


def run_cpp(loop, iface, args, load, priority):
    cmd = [str(loop), iface, str(args.seconds), str(args.period_us)] + ([str(priority)] if priority else [])
    with Load(*load):
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=args.seconds + 60)
    if out.returncode:
        raise RuntimeError(f"cycle_loop: {out.stderr.strip()}")
    cycles, lost, _mismatch, median, p99, p999, worst = out.stdout.split()
    return row("C++ loop", load, int(cycles), int(lost), float(median), float(p99), float(p999), float(worst))


def run_python(iface, args, load, priority):
    m = open_op(iface, args.slaves)
    period = args.period_us * 1000
    cycles = int(args.seconds * 1e6 / args.period_us)
    errors = array.array("d", bytes(8 * cycles))
    lost = 0
    saved_interval = sys.getswitchinterval()
    sys.setswitchinterval(50e-6)
    clock = time.monotonic_ns
    try:
        with Load(*load):
            if priority:
                os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(priority))
            try:
                deadline = clock() + period
                last = None
                for k in range(cycles):
                    ahead = deadline - clock()
                    if ahead > 150_000:
                        time.sleep((ahead - 150_000) / 1e9)
                    while clock() < deadline:
                        pass
                    start = clock()
                    if last is not None:
                        errors[k] = abs(start - last - period) / 1000
                    last = start
                    deadline += period
                    m.send_processdata(release_gil=True)
                    if m.receive_processdata(min(2000, args.period_us // 2), release_gil=True) < 0:
                        lost += 1
            finally:
                if priority:
                    os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))
    finally:
        sys.setswitchinterval(saved_interval)
        close(m)
    e = sorted(errors[1:])
    pick = lambda q: e[min(len(e) - 1, int(len(e) * q))]
    return row("Python loop", load, cycles, lost, statistics.median(e), pick(0.99), pick(0.999), e[-1])


def find_loop(given):
    for p in ([Path(given)] if given else [TOP / "build/bench/benchmarks/cycle_loop", TOP / "build/cpp/benchmarks/cycle_loop"]):
        if p.is_file() and os.access(p, os.X_OK):
            return p
    return None


def allowed_priority(args) -> int:
    if args.no_realtime:
        return 0
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(PRIORITY))
        os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))
        return PRIORITY
    except PermissionError:
        return 0


def merge_rounds(rows):
    """One row of several rounds: cycles and lost summed, the period errors
    the median of the rounds' figures."""
    merged = dict(rows[0])
    merged["cycles"] = sum(r["cycles"] for r in rows)
    merged["lost"] = sum(r["lost"] for r in rows)
    for key in ("median", "p99", "p999", "max"):
        merged[key] = statistics.median(r[key] for r in rows)
    return merged


def print_table(rows, args, priority):
    print(f"period error of a {args.period_us} us cycle over a veth pair, {args.slaves} slaves served by another "
          f"process, {args.rounds} round(s) of {args.seconds:g} s per row (median of the rounds), cycles at "
          f"{f'SCHED_FIFO {priority} (the segment at {priority - 10})' if priority else 'normal priority'}")
    print(f"{'':<15} {'load':<20} {'cycles':>8} {'lost':>5} {'median':>8} {'p99':>8} {'p99.9':>8} {'max':>8}  (us)")
    for r in rows:
        load = " + ".join(r["load"]) + " thread" if r["load"] else "idle"
        print(f"{r['name']:<15} {load:<20} {r['cycles']:>8} {r['lost']:>5} {r['median']:>8.1f} {r['p99']:>8.1f} "
              f"{r['p999']:>8.1f} {r['max']:>8.1f}")
    by = {(r["name"], r["load"]): r for r in rows}
    for load in ((), ("spin",)):
        base, runner = by.get(("C++ loop", load)), by.get(("velmora.Cycle", load))
        if base and runner:
            ratio = lambda k: runner[k] / base[k] if base[k] > 0 else float("nan")
            print(f"velmora.Cycle / C++ loop, {'idle' if not load else 'busy thread'}: "
                  f"p99 {ratio('p99'):.2f}, p99.9 {ratio('p999'):.2f}")


def read_pcap(path: Path):
    """(timestamp in us, frame) of every frame of a classic pcap file."""
    data = path.read_bytes()
    magic = int.from_bytes(data[:4], "little")
    endian = "little" if magic in (0xA1B2C3D4, 0xA1B23C4D) else "big"
    nano = int.from_bytes(data[:4], endian) == 0xA1B23C4D
    at = 24
    while at + 16 <= len(data):
        sec, frac, caplen = (int.from_bytes(data[at + k:at + k + 4], endian) for k in (0, 4, 8))
        at += 16
        yield sec * 1_000_000 + (frac // 1000 if nano else frac), data[at:at + caplen]
        at += caplen


def late_answers(path: Path, timeout_us: int, since_us: int):
    """From a capture on the master's end: the frames the master sent, and
    those whose answer came later than `timeout_us` after them or never.
    A request has a working counter of 0 in its first datagram, its answer
    (the same frame back) more; an answer belongs to the last request with
    the same datagram index. Requests before `since_us` (wall clock, as
    the capture's timestamps) are left out."""
    from velmora.sim.frames import parse

    sent = late = 0
    waiting: dict[int, int] = {}  # index -> time sent
    for t, frame in read_pcap(path):
        if frame[12:14] != b"\x88\xa4":
            continue
        try:
            first = parse(frame)[0]
        except (ValueError, IndexError):
            continue
        if first.wkc == 0:
            if t < since_us:
                continue
            if first.index in waiting:
                late += 1  # never answered
            waiting[first.index] = t
            sent += 1
        elif first.index in waiting:
            if t - waiting.pop(first.index) > timeout_us:
                late += 1
    return sent, late + len(waiting)


def soak(iface, args, priority):
    capture = None
    if args.capture:
        # dumpcap in a process of its own, with the kernel's timestamps of
        # every frame that leaves and arrives at the master's end.
        capture = subprocess.Popen(["dumpcap", "-q", "-P", "-B", "64", "-i", iface, "-f", "ether proto 0x88a4",
                                    "-w", str(args.capture)], stderr=subprocess.DEVNULL)
        time.sleep(1.0)
    m = open_op(iface, args.slaves)
    try:
        with Load("spin", "alloc"):
            with velmora.Cycle(m, period_us=args.period_us, priority=priority or None) as cycle:
                time.sleep(1.0)
                cycle.reset_stats()
                since_us = time.time_ns() // 1000
                rss_start = rss_kib()
                end = time.monotonic() + args.seconds
                while (left := end - time.monotonic()) > 0:
                    time.sleep(min(60.0, left))
                    s = cycle.stats
                    e = s["period_error_us"]
                    print(f"  {s['cycles']:>9} cycles  lost {s['lost']}  wkc mismatch {s['wkc_mismatch']}  "
                          f"overruns {s['overruns']}  p99 {e['p99']:.1f} us  max {e['max']:.1f} us  "
                          f"rss {rss_kib()} KiB", flush=True)
                s = cycle.stats
                rss_end = rss_kib()
    finally:
        close(m)
    e = s["period_error_us"]
    print(f"soak: velmora.Cycle, {args.slaves} slaves, {args.period_us} us, {args.seconds:g} s beside a spinning "
          f"and an allocating Python thread, {'SCHED_FIFO ' + str(priority) if priority else 'normal priority'}")
    print(f"{'cycles':>9} {'lost':>5} {'wkc':>5} {'overruns':>8} {'median':>8} {'p99':>8} {'p99.9':>8} {'max':>8}  (us)")
    print(f"{s['cycles']:>9} {s['lost']:>5} {s['wkc_mismatch']:>5} {s['overruns']:>8} {e['median']:>8.1f} "
          f"{e['p99']:>8.1f} {e['p999']:>8.1f} {e['max']:>8.1f}")
    print(f"resident memory: {rss_start} KiB after warm-up, {rss_end} KiB at the end")
    if capture:
        capture.terminate()
        capture.wait(timeout=10)
        timeout_us = min(2000, args.period_us // 2)
        sent, late = late_answers(Path(args.capture), timeout_us, since_us)
        print(f"capture: {sent} frames sent after the warm-up, {late} of them answered later than {timeout_us} us "
              f"or never; the cycle counted {s['lost']} cycles lost")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=None, help="per row (default 3; 600 with --soak)")
    parser.add_argument("--rounds", type=int, default=1, help="rounds of every row in turn (figures: their median)")
    parser.add_argument("--period-us", type=int, default=1000)
    parser.add_argument("--slaves", type=int, default=None, help="default 3; 10 with --soak")
    parser.add_argument("--soak", action="store_true", help="only velmora.Cycle, long, with GC churn")
    parser.add_argument("--no-realtime", action="store_true", help="normal priority, nothing pinned")
    parser.add_argument("--capture", metavar="FILE.pcap",
                        help="with --soak: capture the master's end and count the answers that came too late")
    parser.add_argument("--loop", help="the cycle_loop program (default: build/bench or build/cpp)")
    args = parser.parse_args()
    args.seconds = args.seconds if args.seconds is not None else (600.0 if args.soak else 3.0)
    args.slaves = args.slaves if args.slaves is not None else (10 if args.soak else 3)
    loop = find_loop(args.loop)
    if not args.soak and loop is None:
        print("skipped: cycle_loop is not built (tools/bench.sh builds it)")
        return 0

    work = Path(tempfile.mkdtemp())
    network = work / "net.toml"
    network.write_text('[[slave]]\ndevice = "ek1100"\n' + '[[slave]]\ndevice = "el2889"\n' * (args.slaves - 1))
    priority = allowed_priority(args)
    cpus = sorted(os.sched_getaffinity(0))
    try:
        with veth_pair("vcr") as (master_end, segment_end):
            pin = not args.no_realtime and len(cpus) > 1
            if pin:
                os.sched_setaffinity(0, cpus[-1:])  # the served segment inherits its own CPU
            with served(network, segment_end, master_end) as server:
                if pin:
                    os.sched_setaffinity(0, cpus[:-1])
                if priority:
                    # The served segment stands for hardware: the machine's
                    # other work does not hold its answers up either.
                    for task in os.listdir(f"/proc/{server.pid}/task"):
                        os.sched_setscheduler(int(task), os.SCHED_FIFO, os.sched_param(PRIORITY - 10))
                if args.soak:
                    soak(master_end, args, priority)
                    return 0
                # Rounds of every row in turn, so that a stretch of time in
                # which the machine stalls everything falls on all of them
                # alike; each figure is the median over the rounds.
                rounds = []
                for _ in range(args.rounds):
                    rows = []
                    for load in ((), ("spin",)):
                        rows.append(run_cpp(loop, master_end, args, load, priority))
                        rows.append(run_runner(master_end, args, load, priority))
                        rows.append(run_python(master_end, args, load, priority))
                    rounds.append(rows)
                print_table([merge_rounds(same) for same in zip(*rounds)], args, priority)
    except VethUnavailable as e:
        print(f"skipped: {e}")
    finally:
        os.sched_setaffinity(0, cpus)
    return 0


if __name__ == "__main__":
    sys.exit(main())
