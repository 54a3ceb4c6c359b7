"""Time of config_init + config_map for 1, 10 and 100 CoE devices whose
mailbox answers 1 ms after a request.

Every slave is built from one real image ("akd" by default; "hbm-clipx" as
well unless --images says otherwise) with the Slave option
mailbox={"delay_us": 1000}: the device's application takes 1 ms to take a
request out of its write mailbox. config_init sets up the mailboxes and
reads the devices' SII; config_map reads each device's PDO assignment and
mapping through CoE (one SDO upload after another, each at least 1 ms) and
writes the sync managers and FMMUs. Two links: the in-process virtual link
and a veth pair with the segment served by `python -m velmora.sim serve` in
its own process (network file entries with `mailbox = { delay_us = 1000 }`;
needs root, the column is skipped with a note otherwise).

One master and segment per size, all open at once; after a warm-up run each,
every round configures 1, 10 and 100 devices in turn, so that the sizes are
compared on the same machine state. Each run is config_init (which puts the
slaves back to INIT) and config_map. Figures: medians over the rounds, the
frames one run exchanges in-process (the segment counts them), ratio =
time(N) / time(1) (goal: at most 3 for 100 devices, the devices configured
side by side) and, for reference, N x time(1): what configuring them one
after the other would take.

Run: .venv/bin/python benchmarks/bench_config_map.py [--repeats 9] [--delay-us 1000] [--images akd,hbm-clipx]
"""
from __future__ import annotations

import argparse
import contextlib
import statistics
import sys
import tempfile
import time
from pathlib import Path

import velmora
from velmora.sim import Segment, Slave
from served import VethUnavailable, served, veth_pair

SIZES = (1, 10, 100)


def configure(master: velmora.Master, slaves: int) -> tuple[float, float]:
    """config_init + config_map: (total ms, of which config_map ms)."""
    start = time.perf_counter()
    found = master.config_init()
    middle = time.perf_counter()
    master.config_map()
    end = time.perf_counter()
    if found != slaves:
        raise RuntimeError(f"config_init found {found} of {slaves} slaves")
    return (end - start) * 1000, (end - middle) * 1000


def interleaved(ifnames: dict[int, str], repeats: int, after_run=None) -> dict[int, dict]:
    """One master per size, opened on its link; one warm-up run each, then
    `repeats` rounds that configure every size in turn, so that all sizes
    see the same machine. Per size: median and slowest total ms, median
    config_map ms."""
    masters = {}
    try:
        for n, ifname in ifnames.items():
            masters[n] = velmora.Master()
            masters[n].open(ifname)
        runs: dict[int, list[tuple[float, float]]] = {n: [] for n in ifnames}
        for run in range(repeats + 1):
            for n, master in masters.items():
                figures = configure(master, n)
                if run:
                    runs[n].append(figures)
                if after_run:
                    after_run(n)
        return {n: {"ms": statistics.median(t for t, _ in r), "slowest": max(t for t, _ in r),
                    "map": statistics.median(m for _, m in r)} for n, r in runs.items()}
    finally:
        for master in masters.values():
            master.close()


def in_process(image: str, delay_us: int, repeats: int) -> dict[int, dict]:
    segments = {n: Segment([Slave.from_image(image, mailbox={"delay_us": delay_us}) for _ in range(n)])
                for n in SIZES}
    names = {}
    try:
        for n, segment in segments.items():
            names[n] = segment.attach()
        frames: dict[int, int] = {}
        last = {n: 0 for n in SIZES}

        def count(n: int) -> None:  # the frames of one run
            now = segments[n].stats()["frames_in"]
            frames[n], last[n] = now - last[n], now

        results = interleaved(names, repeats, count)
        for n in SIZES:
            results[n]["frames"] = frames[n]
        return results
    finally:
        for n in names:
            segments[n].detach()


def on_veth(image: str, delay_us: int, repeats: int) -> dict[int, dict] | str:
    """One veth pair and served segment per size, all at once (a served
    segment waits in poll() between frames)."""
    try:
        with contextlib.ExitStack() as stack:
            tmp = Path(stack.enter_context(tempfile.TemporaryDirectory()))
            ends = {}
            for i, n in enumerate(SIZES):
                a, b = stack.enter_context(veth_pair(f"vm{'abc'[i]}"))
                network = tmp / f"n{n}.toml"
                network.write_text(f'[[slave]]\ndevice = "{image}"\nmailbox = {{ delay_us = {delay_us} }}\n' * n)
                stack.enter_context(served(network, b, a))
                ends[n] = a
            return interleaved(ends, repeats)
    except VethUnavailable as reason:
        return str(reason)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=9, help="rounds of timed runs (median reported)")
    parser.add_argument("--delay-us", type=int, default=1000, help="mailbox response time of every device (us)")
    parser.add_argument("--images", default="akd,hbm-clipx", help="device images, comma-separated")
    parser.add_argument("--no-veth", action="store_true", help="in-process only")
    args = parser.parse_args()

    results = []
    for image in args.images.split(","):
        local = in_process(image, args.delay_us, args.repeats)
        veth = "not asked for (--no-veth)" if args.no_veth else on_veth(image, args.delay_us, args.repeats)
        results.append((image, local, veth))

    print(f"config_init + config_map of N CoE devices answering {args.delay_us} us after each mailbox request;"
          f" median of {args.repeats} rounds (ms)")
    print("ratio = time(N) / time(1), goal <= 3 at N = 100; N x time(1): the devices one after the other;")
    print("map: of which config_map; slowest: the slowest run")
    for image, local, veth in results:
        print(f"  {image}")
        head = f"    {'N':>4}  {'frames':>6}  {'in-process':>10}  {'map':>7}  {'slowest':>7}  {'ratio':>6}  {'N x t(1)':>8}"
        if isinstance(veth, dict):
            head += f"  {'veth':>8}  {'map':>7}  {'slowest':>7}  {'ratio':>6}  {'N x t(1)':>8}"
        print(head)
        for n in SIZES:
            r = local[n]
            line = (f"    {n:>4}  {r['frames']:>6}  {r['ms']:>10.1f}  {r['map']:>7.1f}  {r['slowest']:>7.1f}"
                    f"  {r['ms'] / local[1]['ms']:>6.2f}  {n * local[1]['ms']:>8.0f}")
            if isinstance(veth, dict):
                v = veth[n]
                line += (f"  {v['ms']:>8.1f}  {v['map']:>7.1f}  {v['slowest']:>7.1f}  {v['ms'] / veth[1]['ms']:>6.2f}"
                         f"  {n * veth[1]['ms']:>8.0f}")
            print(line)
        if not isinstance(veth, dict):
            print(f"    veth column skipped: {veth}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
