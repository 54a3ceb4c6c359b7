"""Browsing a 1100-object dictionary: the object list and every object's
description, against the datagram round trip times the datagrams it needs.

One emulated slave with 1100 generated objects beside its own, served with
SDO information: a ClipX (128-byte mailboxes) and an AKD (1024-byte
mailboxes). Two links: the in-process virtual link and a veth pair with the
segment served by `python -m velmora.sim serve` in its own process (needs
root; the column is skipped with a note otherwise).

Each mailbox exchange takes at least two round trips (the request written,
then the read mailbox's status and the reply read in one frame): the list
request and one reply per fragment, then one request and reply per
description. The bound is that many round trips of one datagram (an FPRD of
the AL status, measured in the same run); the ratio divides the time taken
by it.

Run: .venv/bin/python benchmarks/bench_od.py [--repeats 3]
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

OBJECTS = 1100
MAILBOXES = (128, 1024)
DEVICES = {128: "hbm-clipx", 1024: "akd"}


def slave_options(mailbox: int) -> dict:
    return {"coe": {"sdo_info": True, "generated_objects": OBJECTS}}


def network_text(mailbox: int) -> str:
    return (f'[[slave]]\ndevice = "{DEVICES[mailbox]}"\n'
            f"coe = {{ sdo_info = true, generated_objects = {OBJECTS} }}\n")


def browse(ifname: str, repeats: int) -> tuple[float, float, int]:
    """Median ms for the list and all descriptions, median datagram RTT (ms), exchanges."""
    master = velmora.Master()
    master.open(ifname)
    try:
        if master.config_init() != 1:
            raise RuntimeError("config_init did not find the slave")
        slave = master.slaves[0]
        times, rtts = [], []
        exchanges = 0
        for run in range(repeats + 1):
            start = time.perf_counter()
            objects = slave.od
            for o in objects:
                o.name
            elapsed = (time.perf_counter() - start) * 1000
            for _ in range(200):
                t = time.perf_counter()
                try:
                    slave._fprd(0x0130, 2, 20000)
                except velmora.WkcError:
                    continue  # a lost answer is no round trip
                rtts.append((time.perf_counter() - t) * 1000)
            if run:
                times.append(elapsed)
            exchanges = 1 + len(objects)
        return statistics.median(times), statistics.median(rtts), exchanges
    finally:
        master.close()


def in_process(mailbox: int, repeats: int) -> tuple[float, float, int, int]:
    segment = Segment([Slave.from_image(DEVICES[mailbox], **slave_options(mailbox))])
    name = segment.attach()
    try:
        before = segment.stats()["frames_in"]
        ms, rtt, exchanges = browse(name, repeats)
        return ms, rtt, exchanges, segment.stats()["frames_in"] - before
    finally:
        segment.detach()


def on_veth(repeats: int) -> dict[int, tuple[float, float, int]] | str:
    try:
        with veth_pair("vo") as (a, b), tempfile.TemporaryDirectory() as tmp:
            results = {}
            for mailbox in MAILBOXES:
                network = Path(tmp) / f"od{mailbox}.toml"
                network.write_text(network_text(mailbox))
                with served(network, b, a):
                    results[mailbox] = browse(a, repeats)
            return results
    except VethUnavailable as reason:
        return str(reason)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=3, help="timed runs per figure (median reported)")
    args = parser.parse_args()
    local = {mb: in_process(mb, args.repeats) for mb in MAILBOXES}
    veth = on_veth(args.repeats)
    print(f"object list and {OBJECTS}+ descriptions (the list stops at 1024 objects); median of {args.repeats} runs")
    print("bound = 2 round trips per mailbox exchange x datagram RTT; ratio = time / bound")
    print(f"  {'mailbox':>7}  {'link':>10}  {'exchanges':>9}  {'ms':>9}  {'RTT us':>7}  {'bound ms':>8}  {'ratio':>5}")
    rows = [(mb, "in-process", *local[mb][:3]) for mb in MAILBOXES]
    if isinstance(veth, dict):
        rows += [(mb, "veth", *veth[mb]) for mb in MAILBOXES]
    for mb, link, ms, rtt, exchanges in rows:
        bound = 2 * exchanges * rtt
        print(f"  {mb:>7}  {link:>10}  {exchanges:>9}  {ms:>9.1f}  {rtt * 1000:>7.1f}  {bound:>8.1f}  {ms / bound:>5.2f}")
    for mb in MAILBOXES:
        print(f"  in-process, {mb}-byte mailbox: {local[mb][3]} frames for {args.repeats + 1} browses and the RTT samples")
    if not isinstance(veth, dict):
        print(f"  veth rows skipped: {veth}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
