"""Time of config_init for 1, 10 and 100 virtual slaves built from one real image.

Two links: the in-process virtual link (segment attached in this process) and
a veth pair with the segment served by `python -m velmora.sim serve` in its
own process (needs root; the column is skipped with a note otherwise). Every
slave keeps its EEPROM busy for a realistic time per command (Slave option
eeprom_busy_us). If the master read the slaves' identities one slave after
the other, time(N) would approach N x time(1); the ratio column shows how far
below that it stays (1.0 = no overlap at all).

Run: python benchmarks/bench_config_init.py [--repeats 7] [--busy-us 50] [--image el2004]
"""
from __future__ import annotations

import argparse
import statistics
import sys
import tempfile
import time
from pathlib import Path

import velmora
from velmora.sim import Segment, Slave
from served import VethUnavailable, served, veth_pair

SIZES = (1, 10, 100)


def timed_runs(ifname: str, slaves: int, repeats: int) -> list[float]:
    """config_init on a fresh master: one warm-up, then `repeats` timed runs (ms)."""
    master = velmora.Master()
    master.open(ifname)
    try:
        times = []
        for run in range(repeats + 1):
            start = time.perf_counter()
            found = master.config_init()
            elapsed = (time.perf_counter() - start) * 1000
            if found != slaves:
                raise RuntimeError(f"config_init found {found} of {slaves} slaves")
            if run:
                times.append(elapsed)
        return times
    finally:
        master.close()


def in_process(image: str, slaves: int, busy_us: float, repeats: int) -> tuple[float, int]:
    """Median ms, and the frames one config_init exchanges."""
    segment = Segment([Slave.from_image(image, eeprom_busy_us=busy_us) for _ in range(slaves)])
    name = segment.attach()
    try:
        before = segment.stats()["frames_in"]
        times = timed_runs(name, slaves, repeats)
        frames = (segment.stats()["frames_in"] - before) // (repeats + 1)
        return statistics.median(times), frames
    finally:
        segment.detach()


def on_veth(image: str, busy_us: float, repeats: int) -> dict[int, float] | str:
    """Median ms per size, or the reason the column is skipped."""
    try:
        with veth_pair("vc") as (a, b), tempfile.TemporaryDirectory() as tmp:
            results = {}
            for slaves in SIZES:
                network = Path(tmp) / f"n{slaves}.toml"
                entry = f'[[slave]]\ndevice = "{image}"\neeprom_busy_us = {busy_us}\n'
                network.write_text(entry * slaves)
                with served(network, b, a):
                    results[slaves] = statistics.median(timed_runs(a, slaves, repeats))
            return results
    except VethUnavailable as reason:
        return str(reason)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=7, help="timed runs per figure (median reported)")
    parser.add_argument("--busy-us", type=float, default=50.0,
                        help="EEPROM busy time per command of every virtual slave (default 50)")
    parser.add_argument("--image", default="el2004", help="device image of every slave (default el2004)")
    args = parser.parse_args()

    local = {n: in_process(args.image, n, args.busy_us, args.repeats) for n in SIZES}
    veth = on_veth(args.image, args.busy_us, args.repeats)

    print(f"config_init of N x {args.image}, EEPROM busy {args.busy_us:g} us per command; "
          f"median of {args.repeats} runs (ms)")
    print("ratio = time(N) / (N x time(1)); 1.0 would mean the slaves were read one after the other")
    print(f"  {'slaves':>6}  {'frames':>6}  {'in-process':>10}  {'ratio':>6}  {'veth':>8}  {'ratio':>6}")
    for n in SIZES:
        ms, frames = local[n]
        row = f"  {n:>6}  {frames:>6}  {ms:>10.2f}  {ms / (n * local[1][0]):>6.2f}"
        if isinstance(veth, dict):
            row += f"  {veth[n]:>8.2f}  {veth[n] / (n * veth[1]):>6.2f}"
        print(row)
    if not isinstance(veth, dict):
        print(f"  veth column skipped: {veth}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
