"""CiA 402 drives with velmora.cia402, against the simulated drive.

    python benchmarks/bench_cia402.py [--seconds 60] [--period-us 1000] [--no-veth] [--realtime]

profile  A point-to-point move in CSP: the cycles the cycle thread's
         jerk-limited profile takes, against the minimum time for the same
         limits worked out here in closed form (ratio: minimum / taken,
         goal >= 0.98; below 1 only by the rounding up to a whole cycle).
enable   Time from config_init to Operation enabled for 1 and 8 drives
         (enumeration, the axes' remapping in config_map, SAFE-OP, OP, the
         drives' transitions), with cia402.enable_all against enabling the
         drives one after the other in the same run.
line     4 drives in CSP at --period-us with distributed clocks over a veth
         pair (the segment served by another process), for --seconds beside
         a busy Python thread, following one trajectory (a sine of 200000
         counts, 1 Hz, a different phase per drive): fed to the cycle thread
         by axis.stream in chunks, against the same trajectory written by a
         Python loop that runs each cycle itself. Setpoint underruns (stream:
         cycles without a setpoint; loop: cycles the loop came late for),
         the largest following error the drives report (0x60F4, sampled by
         the master every few cycles) and the period error. Needs root.

Absolute figures depend on the machine and on whatever else runs on it:
compare the rows of one run, not runs of different days.
"""
from __future__ import annotations

import argparse
import array
import math
import os
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

import velmora
from velmora import cia402, sim
from velmora.cia402 import Mode
from velmora.velmora import _cycle

sys.path.insert(0, str(Path(__file__).resolve().parent))
from served import VethUnavailable, served, veth_pair  # noqa: E402


def minimum_time(distance: float, v: float, a: float, j: float) -> float:
    """The least time of a rest-to-rest move under velocity, acceleration
    and jerk limits: the peak velocity is the largest the distance allows
    (v, or less when the ramps alone would overshoot), each ramp takes the
    least time to reach it."""
    d = abs(distance)

    def ramp(vp: float) -> float:  # time from rest to vp
        return vp / a + a / j if vp >= a * a / j else 2 * math.sqrt(vp / j)

    if d == 0:
        return 0.0
    if v * ramp(v) <= d:  # two ramps cover v * ramp(v)
        return 2 * ramp(v) + (d - v * ramp(v)) / v
    lo, hi = 0.0, v  # the peak velocity whose ramps cover the distance, by bisection
    for _ in range(200):
        mid = (lo + hi) / 2
        if mid * ramp(mid) > d:
            hi = mid
        else:
            lo = mid
    return 2 * ramp(lo)


def to_op(m: velmora.CdefMaster) -> None:
    m.config_map()
    to_op_only(m)


def drives(n: int) -> sim.Segment:
    return sim.Segment([sim.Slave.from_image("ek1100")] +
                       [sim.Slave.from_image("cia402", drive=True) for _ in range(n)])


def bench_profile(period_us: int) -> None:
    print("profile: a point-to-point move in CSP, cycles taken against the minimum time")
    print(f"  {'distance':>10} {'velocity':>9} {'accel':>9} {'jerk':>10} {'minimum ms':>11} {'taken ms':>9} "
          f"{'ratio':>6}")
    seg = drives(1)
    m = velmora.Master()
    m.open(seg.attach())
    try:
        m.config_init()
        axis = cia402.Axis(m, 1)
        to_op(m)
        with velmora.Cycle(m, period_us=period_us):
            cia402.enable_all([axis])
            axis.mode = Mode.CSP
            ratios = []
            for distance, v, a, j in [(200_000, 400_000, 4e6, 8e7), (20_000, 400_000, 4e6, 8e7),
                                      (1_000_000, 1_000_000, 2e6, 1e8), (3_000, 100_000, 1e7, 1e8),
                                      (500_000, 2_000_000, 2e7, 5e8)]:
                start = axis.target_position
                motion = axis.move_to(start + distance, v, a, j)
                motion.wait(30)
                info = _cycle.channel_info(m, axis._channels["target_position"])
                taken = info.move_cycles * period_us / 1e6
                best = minimum_time(distance, v, a, j)
                ratios.append(best / taken)
                print(f"  {distance:>10} {v:>9.0f} {a:>9.0f} {j:>10.0f} {best * 1e3:>11.1f} {taken * 1e3:>9.1f} "
                      f"{best / taken:>6.3f}")
            print(f"  smallest ratio {min(ratios):.3f} (goal >= 0.98)")
            axis.disable()
    finally:
        m.close()
        seg.detach()


def bench_enable(period_us: int) -> None:
    print("enable: config_init to Operation enabled")
    print(f"  {'drives':>6} {'how':>12} {'init ms':>8} {'map ms':>7} {'to OP ms':>9} {'enable ms':>10} {'total ms':>9}")
    for n in (1, 8):
        for together in (True, False):
            seg = drives(n)
            m = velmora.Master()
            m.open(seg.attach())
            try:
                t0 = time.perf_counter()
                m.config_init()
                t1 = time.perf_counter()
                axes = [cia402.Axis(m, k) for k in range(1, n + 1)]
                m.config_map()
                t2 = time.perf_counter()
                to_op_only(m)
                t3 = time.perf_counter()
                with velmora.Cycle(m, period_us=period_us):
                    if together:
                        cia402.enable_all(axes)
                    else:
                        for axis in axes:
                            axis.enable()
                    t4 = time.perf_counter()
                ms = [(b - a) * 1e3 for a, b in ((t0, t1), (t1, t2), (t2, t3), (t3, t4), (t0, t4))]
                how = "enable_all" if together else "one by one"
                print(f"  {n:>6} {how:>12} " + " ".join(f"{x:>{w}.1f}" for x, w in zip(ms, (8, 7, 9, 10, 9))))
            finally:
                m.close()
                seg.detach()


def to_op_only(m: velmora.CdefMaster) -> None:
    """A mapped line to OP."""
    m.state_check(velmora.SAFEOP_STATE, 2_000_000)
    m.send_processdata()
    m.receive_processdata(2000)
    m.state = velmora.OP_STATE
    m.write_state()
    if m.state_check(velmora.OP_STATE, 2_000_000) != velmora.OP_STATE:
        raise RuntimeError("the line did not reach OP")


AMPLITUDE = 200_000


def trajectory(k: int, axis: int, period_s: float) -> int:
    return int(AMPLITUDE * math.sin(2 * math.pi * k * period_s + axis * math.pi / 4))


class Busy:
    def __init__(self) -> None:
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._spin, daemon=True)

    def _spin(self) -> None:
        x = 0
        while not self.stop.is_set():
            x = (x * 31 + 7) % 1000003

    def __enter__(self) -> "Busy":
        self.thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop.set()
        self.thread.join()


def line_master(iface: str, period_us: int) -> tuple[velmora.CdefMaster, list[cia402.Axis]]:
    m = velmora.Master()
    m.open(iface)
    if m.config_init() != 5:
        raise RuntimeError("expected a coupler and 4 drives")
    axes = [cia402.Axis(m, k) for k in range(1, 5)]
    m.config_map()
    m.config_dc()
    for axis in axes:
        axis.slave.dc_sync(True, period_us * 1000)
    to_op(m)
    return m, axes


PRIORITY = 50


def allowed_priority() -> int:
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(PRIORITY))
        os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))
        return PRIORITY
    except PermissionError:
        return 0


def bench_line(seconds: float, period_us: int, realtime: bool) -> None:
    print(f"line: 4 drives in CSP at {period_us} us with DC over a veth pair, {seconds:.0f} s beside a busy thread")
    # With --realtime, as in bench_cycle_runner.py: the cycle (and the
    # Python loop) at SCHED_FIFO where the system allows it, the served
    # segment, which stands for hardware, on a CPU of its own just below it.
    priority = allowed_priority() if realtime else 0
    cpus = sorted(os.sched_getaffinity(0))
    pin = priority and len(cpus) > 1
    network = tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False)
    network.write('[[slave]]\ndevice = "ek1100"\n' + "".join(
        f'\n[[slave]]\ndevice = "cia402"\nname = "axis{k}"\n' for k in range(1, 5)))
    network.close()
    rows = []
    try:
        with veth_pair("c4") as (master_end, segment_end):
            rows = line_rows(network.name, master_end, segment_end, seconds, period_us, priority, cpus if pin else [])
    except VethUnavailable as e:
        print(f"  skipped: {e}")
        return
    finally:
        os.unlink(network.name)
        os.sched_setaffinity(0, cpus)
    print(f"  {'fed by':>12} {'underruns':>9} {'max follow':>10} {'period error us: median':>24} {'p99':>8} "
          f"{'p99.9':>8} {'max':>8} {'lost':>5}")
    for name, under, largest, q, lost in rows:
        print(f"  {name:>12} {under:>9} {largest:>10} {q['median']:>24.1f} {q['p99']:>8.1f} {q['p999']:>8.1f} "
              f"{q['max']:>8.1f} {lost:>5}")


def line_rows(network: str, master_end: str, segment_end: str, seconds: float, period_us: int, priority: int,
              cpus: list[int]) -> list[tuple]:
    """The two rows of the line: the stream and the Python loop."""
    period_s = period_us / 1e6
    rows: list[tuple] = []
    if cpus:
        os.sched_setaffinity(0, cpus[-1:])  # the served segment inherits it
    with served(network, segment_end, master_end) as server:
        if cpus:
            os.sched_setaffinity(0, cpus[:-1])
        if priority:
            for task in os.listdir(f"/proc/{server.pid}/task"):
                os.sched_setscheduler(int(task), os.SCHED_FIFO, os.sched_param(PRIORITY - 10))
        # Fed to the cycle thread.
        m, axes = line_master(master_end, period_us)
        try:
            with velmora.Cycle(m, period_us=period_us, dc=True, priority=priority or None) as cycle:
                cia402.enable_all(axes)
                for axis in axes:
                    axis.mode = Mode.CSP
                # Start from the trajectory's first point, reached by a move.
                cia402.move_together({a: trajectory(0, i, period_s) for i, a in enumerate(axes)},
                                     velocity=400_000, acceleration=4e6, jerk=8e7).wait(10)
                base = [a.underruns for a in axes]
                largest = 0
                k = 0
                with Busy():
                    cycle.reset_stats()
                    end = time.monotonic() + seconds
                    while time.monotonic() < end:
                        room = min(a.stream_room for a in axes)
                        if room > 200:
                            chunk = room - 100
                            for i, axis in enumerate(axes):
                                axis.stream(array.array("i", (trajectory(k + n, i, period_s)
                                                              for n in range(chunk))))
                            k += chunk
                        largest = max([largest] + [abs(a.following_error) for a in axes])
                        time.sleep(0.005)
                    stats = cycle.stats
                underruns = sum(a.underruns - b for a, b in zip(axes, base))
                for axis in axes:  # before the line leaves OP: an enabled drive would fault
                    axis.disable()
                rows.append(("stream", underruns, largest, stats["period_error_us"], stats["lost"]))
        finally:
            m.close()
        # The same trajectory from a Python loop per cycle.
        m, axes = line_master(master_end, period_us)
        try:
            with velmora.Cycle(m, period_us=period_us, dc=True):
                cia402.enable_all(axes)
                for axis in axes:
                    axis.mode = Mode.CSP
                cia402.move_together({a: trajectory(0, i, period_s) for i, a in enumerate(axes)},
                                     velocity=400_000, acceleration=4e6, jerk=8e7).wait(10)
            offsets = [(a.slave, a.layout()["target_position"] // 8, a.layout()["following_error"] // 8)
                       for a in axes]
            late = lost = 0
            largest = 0
            errors: list[float] = []
            saved_interval = sys.getswitchinterval()
            sys.setswitchinterval(50e-6)  # the README's advice for a Python loop
            if priority:
                os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(priority))
            with Busy():
                start = time.perf_counter()
                previous = None
                k = 0
                while (now := time.perf_counter()) - start < seconds:
                    deadline = start + (k + 1) * period_s
                    for i, (slave, at, _) in enumerate(offsets):
                        image = bytearray(slave.output)
                        image[at:at + 4] = trajectory(k, i, period_s).to_bytes(4, "little", signed=True)
                        slave.output = bytes(image)
                    m.send_processdata(release_gil=True)
                    if m.receive_processdata(2000, release_gil=True) <= 0:
                        lost += 1
                    if k % 5 == 0:
                        for slave, _, fe in offsets:
                            value = int.from_bytes(slave.input[fe:fe + 4], "little", signed=True)
                            largest = max(largest, abs(value))
                    if previous is not None:
                        errors.append(abs((now - previous) - period_s) * 1e6)
                    previous = now
                    k += 1
                    rest = deadline - time.perf_counter()
                    if rest > 0:
                        time.sleep(rest)
                    else:
                        skipped = int(-rest / period_s) + 1
                        late += skipped
                        k += skipped
            if priority:
                os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))
            sys.setswitchinterval(saved_interval)
            with velmora.Cycle(m, period_us=period_us):
                for axis in axes:
                    axis.disable()
            errors.sort()
            q = {"median": statistics.median(errors), "p99": errors[int(len(errors) * 0.99)],
                 "p999": errors[int(len(errors) * 0.999)], "max": errors[-1]}
            rows.append(("python loop", late, largest, q, lost))
        finally:
            m.close()
    return rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--period-us", type=int, default=1000)
    parser.add_argument("--no-veth", action="store_true", help="leave out the line over a veth pair")
    parser.add_argument("--realtime", action="store_true",
                        help="the line's cycle at SCHED_FIFO, the served segment on a CPU of its own")
    args = parser.parse_args()
    bench_profile(args.period_us)
    bench_enable(args.period_us)
    if not args.no_veth:
        bench_line(args.seconds, args.period_us, args.realtime)


if __name__ == "__main__":
    main()
