"""Time and datagrams of config_dc for 1, 10 and 100 DC slaves; time to settle the clocks.

config_dc sends one broadcast latch and then, per DC slave, reads four port
times and the processing unit's time and writes the system time offset, and
for every DC slave but the reference the system time delay: 1 + 7N - 1
datagrams for N DC slaves is the least the method needs. The "datagrams"
column counts what went over the link (every frame carries one datagram);
the ratio divides it by that minimum. Two links: the in-process virtual link
and a veth pair with the segment served in its own process (needs root).

Then drift compensation: a line of 10 DC slaves whose clocks run up to
+-50 ppm apart, compensate_drift from velmora.dc until the worst system time
difference is below 100 ns: distributions sent and time taken, against the
time the same number of bare datagram round trips (FPRD) takes.

Then the cycle in real time (`--cycle-seconds`, default 10; 60 for the full
run): the same line after compensation, SYNC0 every 1 ms, a 1 ms process
data cycle paced by SyncAligner for frames 200 us before SYNC0. Every 100 ms
the worst system time difference (0x092C) of the slaves is read; the phase
error is how far the frame's pass at the reference was from its chosen
offset, per cycle.

Run: python benchmarks/bench_config_dc.py [--repeats 7] [--image el2262] [--cycle-seconds 60]
"""
from __future__ import annotations

import argparse
import statistics
import sys
import tempfile
import time
from pathlib import Path

import velmora
from velmora.dc import SyncAligner, compensate_drift
from velmora.sim import Segment, Slave
from served import VethUnavailable, served, veth_pair

SIZES = (1, 10, 100)


def minimum_datagrams(dc_slaves: int) -> int:
    return 1 + 7 * dc_slaves - 1


def timed_runs(ifname: str, slaves: int, repeats: int) -> list[float]:
    """config_init once, then config_dc: one warm-up and `repeats` timed runs (ms)."""
    master = velmora.Master()
    master.open(ifname)
    try:
        if master.config_init() != slaves:
            raise RuntimeError("config_init did not find every slave")
        times = []
        for run in range(repeats + 1):
            start = time.perf_counter()
            found = master.config_dc()
            elapsed = (time.perf_counter() - start) * 1000
            if not found:
                raise RuntimeError("config_dc found no DC slave")
            if run:
                times.append(elapsed)
        return times
    finally:
        master.close()


def in_process(image: str, slaves: int, repeats: int) -> tuple[float, int]:
    """Median ms, and the datagrams one config_dc exchanges."""
    segment = Segment([Slave.from_image(image) for _ in range(slaves)])
    name = segment.attach()
    try:
        master = velmora.Master()
        master.open(name)
        try:
            master.config_init()
            before = segment.stats()["frames_in"]
            master.config_dc()
            datagrams = segment.stats()["frames_in"] - before
        finally:
            master.close()
        return statistics.median(timed_runs(name, slaves, repeats)), datagrams
    finally:
        segment.detach()


def on_veth(image: str, repeats: int) -> dict[int, float] | str:
    """Median ms per size, or the reason the column is skipped."""
    try:
        with veth_pair("vd") as (a, b), tempfile.TemporaryDirectory() as tmp:
            results = {}
            for slaves in SIZES:
                network = Path(tmp) / f"n{slaves}.toml"
                network.write_text(f'[[slave]]\ndevice = "{image}"\n' * slaves)
                with served(network, b, a):
                    results[slaves] = statistics.median(timed_runs(a, slaves, repeats))
            return results
    except VethUnavailable as reason:
        return str(reason)


def settling(image: str) -> tuple[int, int, float, float]:
    """Distributions, worst difference (ns), ms taken, ms of as many FPRD round trips."""
    drifts = [(-50 + 100 * k / 9) for k in range(10)]
    segment = Segment([Slave.from_image(image, dc={"drift_ppm": d}) for d in drifts])
    name = segment.attach()
    try:
        master = velmora.Master()
        master.open(name)
        try:
            master.config_init()
            master.config_dc()
            start = time.perf_counter()
            result = compensate_drift(master, max_distributions=50_000)
            took = (time.perf_counter() - start) * 1000
            slave = master.slaves[0]
            start = time.perf_counter()
            for _ in range(result.distributions):
                slave._fprd(0x0910, 8)
            baseline = (time.perf_counter() - start) * 1000
            return result.distributions, result.worst_difference_ns, took, baseline
        finally:
            master.close()
    finally:
        segment.detach()


def cycling(image: str, seconds: float) -> dict:
    """Worst |0x092C| over the run and the phase errors of the frames (ns)."""
    drifts = [(-50 + 100 * k / 9) for k in range(10)]
    segment = Segment([Slave.from_image(image, dc={"drift_ppm": d}) for d in drifts])
    name = segment.attach()
    cycle_ns = 1_000_000
    try:
        master = velmora.Master()
        master.open(name)
        try:
            master.config_init()
            master.config_map()
            master.config_dc()
            compensation = compensate_drift(master, max_distributions=50_000)
            for slave in master.slaves:
                slave.dc_sync(True, cycle_ns)
            aligner = SyncAligner(cycle_ns, offset_ns=-200_000)
            worst, phases, lost = 0, [], 0
            end = time.monotonic_ns() + int(seconds * 1e9)
            deadline = next_sample = time.monotonic_ns()
            while (now := time.monotonic_ns()) < end:
                master.send_processdata()
                if master.receive_processdata(2000) <= 0:
                    lost += 1
                correction = aligner.update(master.dc_time)
                phases.append(abs(aligner.error_ns))
                if now >= next_sample:
                    next_sample = now + 100_000_000
                    differences = velmora.velmora._dc.differences(master)
                    worst = max([worst] + [abs(d) for d in differences.values()])
                deadline += cycle_ns + correction
                time.sleep(max(0, deadline - time.monotonic_ns()) / 1e9)
            settled = phases[len(phases) // 10:]  # after the aligner has pulled in
            settled.sort()
            return {"compensation": compensation.worst_difference_ns, "worst": worst, "cycles": len(phases),
                    "lost": lost, "p50": settled[len(settled) // 2], "p99": settled[int(len(settled) * 0.99)],
                    "max": settled[-1]}
        finally:
            master.close()
    finally:
        segment.detach()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=7, help="timed runs per figure (median reported)")
    parser.add_argument("--image", default="el2262", help="device image of every slave (default el2262)")
    parser.add_argument("--cycle-seconds", type=float, default=10.0, help="length of the real-time cycle run")
    args = parser.parse_args()

    local = {n: in_process(args.image, n, args.repeats) for n in SIZES}
    veth = on_veth(args.image, args.repeats)

    print(f"config_dc of N x {args.image}; median of {args.repeats} runs (ms)")
    print("datagrams: sent over the link; ratio: against the least the method needs (1 + 7N - 1)")
    print(f"  {'slaves':>6}  {'datagrams':>9}  {'ratio':>5}  {'in-process':>10}  {'veth':>8}")
    for n in SIZES:
        ms, datagrams = local[n]
        row = f"  {n:>6}  {datagrams:>9}  {datagrams / minimum_datagrams(n):>5.2f}  {ms:>10.2f}"
        if isinstance(veth, dict):
            row += f"  {veth[n]:>8.2f}"
        print(row)
    if not isinstance(veth, dict):
        print(f"  veth column skipped: {veth}")

    sent, worst, took, baseline = settling(args.image)
    print()
    print("drift compensation, 10 DC slaves from -50 to +50 ppm, in-process:")
    print(f"  {sent} distributions to a worst difference of {worst} ns in {took:.1f} ms;"
          f" {sent} FPRD round trips take {baseline:.1f} ms (ratio {took / baseline:.2f})")

    run = cycling(args.image, args.cycle_seconds)
    print()
    print(f"1 ms cycle for {args.cycle_seconds:g} s in real time after compensation (worst {run['compensation']} ns),"
          f" SYNC0 every 1 ms, frames aimed 200 us before it:")
    print(f"  worst system time difference read every 100 ms: {run['worst']} ns (goal below 100)")
    print(f"  frame phase error after the first tenth, {run['cycles']} cycles: median {run['p50'] / 1000:.1f} us,"
          f" p99 {run['p99'] / 1000:.1f} us, max {run['max'] / 1000:.1f} us (goal within 20 us); {run['lost']} lost")
    return 0


if __name__ == "__main__":
    sys.exit(main())
