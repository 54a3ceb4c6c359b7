"""FoE throughput: a 1 MiB foe_write and foe_read against the bound that the
mailbox size and the datagram round trip set.

One emulated slave with a file server: a ClipX (128-byte mailboxes, 116
data bytes per packet) and an AKD (1024-byte mailboxes, 1012 bytes). Two
links: the in-process virtual link and a veth pair with the segment served
by `python -m velmora.sim serve` in its own process (needs root; the column
is skipped with a note otherwise).

Bound: each packet of (L - 12) bytes is one data message one way and its
acknowledge the other way, so at best two datagrams, two round trips of one
datagram of the mailbox size (an FPRD of that many bytes of process memory,
measured in the same run). The ratio is
that bound divided by the time taken (1.0 = the bound). The mailbox
handshake the master runs costs more than that per message: a status read
before each write (the write mailbox must be free) and status reads until
the reply is there before each read, so four datagrams per message pair
(datagrams per packet, counted on the in-process link, show it), and a
status read that finds no reply yet adds a 200 us pause. The second ratio
is against that handshake's own minimum: four round trips per packet.

Run: .venv/bin/python benchmarks/bench_foe.py [--repeats 3] [--mib 1]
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

DEVICES = {128: "hbm-clipx", 1024: "akd"}
RAM = 0x2000  # process memory outside every sync manager: a read of it is a plain round trip


def blob(n: int) -> bytes:
    return bytes((7 * i + (i >> 9)) & 0xFF for i in range(n))


def transfer(ifname: str, mailbox: int, size: int, repeats: int, frames=None) -> dict:
    """Median seconds of a write and a read of `size` bytes, median datagram
    RTT (s); with `frames` (a frame counter) also the frames of the first
    write and read."""
    master = velmora.Master()
    master.open(ifname)
    try:
        if master.config_init() != 1:
            raise RuntimeError("config_init did not find the slave")
        slave = master.slaves[0]
        data = blob(size)
        writes, reads, rtts = [], [], []
        counted = None
        for run in range(repeats + 1):
            before = frames() if frames else 0
            start = time.perf_counter()
            if slave.foe_write("bench.bin", 0, data, 2_000_000) <= 0:
                raise RuntimeError("foe_write failed")
            middle = time.perf_counter()
            if slave.foe_read("bench.bin", 0, size, 2_000_000) != data:
                raise RuntimeError("foe_read did not give the file back")
            end = time.perf_counter()
            if frames and counted is None:
                counted = frames() - before
            if run:  # the first run warms caches up
                writes.append(middle - start)
                reads.append(end - middle)
            for _ in range(200):
                t = time.perf_counter()
                try:
                    slave._fprd(RAM, mailbox, 20000)
                except velmora.WkcError:
                    continue  # a lost answer is no round trip
                rtts.append(time.perf_counter() - t)
        return {"write": statistics.median(writes), "read": statistics.median(reads),
                "rtt": statistics.median(rtts), "frames_once": counted}
    finally:
        master.close()


def in_process(mailbox: int, size: int, repeats: int) -> dict:
    segment = Segment([Slave.from_image(DEVICES[mailbox], foe=True)])
    name = segment.attach()
    try:
        return transfer(name, mailbox, size, repeats, lambda: segment.stats()["frames_in"])
    finally:
        segment.detach()


def on_veth(size: int, repeats: int) -> dict | str:
    try:
        with veth_pair("vf") as (a, b), tempfile.TemporaryDirectory() as tmp:
            results = {}
            for mailbox, device in DEVICES.items():
                network = Path(tmp) / f"foe{mailbox}.toml"
                network.write_text(f'[[slave]]\ndevice = "{device}"\nfoe = true\n')
                with served(network, b, a):
                    results[mailbox] = transfer(a, mailbox, size, repeats)
            return results
    except VethUnavailable as reason:
        return str(reason)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=3, help="timed transfers per figure (median reported)")
    parser.add_argument("--mib", type=float, default=1.0, help="file size in MiB")
    args = parser.parse_args()
    size = int(args.mib * (1 << 20))
    local = {mb: in_process(mb, size, args.repeats) for mb in DEVICES}
    veth = on_veth(size, args.repeats)
    print(f"FoE, {size} bytes each way, median of {args.repeats} transfers")
    print("bound = 2 datagram round trips per packet of (mailbox - 12) bytes; ratio = bound / time;")
    print("handshake ratio = 4 round trips per packet / time")
    print(f"  {'mailbox':>7}  {'link':>10}  {'dir':>5}  {'packets':>7}  {'KiB/s':>8}  {'RTT us':>7}"
          f"  {'bound KiB/s':>11}  {'ratio':>5}  {'handshake':>9}")
    rows = [(mb, "in-process", local[mb]) for mb in DEVICES]
    if isinstance(veth, dict):
        rows += [(mb, "veth", veth[mb]) for mb in DEVICES]
    for mb, link, r in rows:
        packets = size // (mb - 12) + 1  # the last one short (or empty)
        bound = packets * 2 * r["rtt"]
        for direction in ("write", "read"):
            seconds = r[direction]
            print(f"  {mb:>7}  {link:>10}  {direction:>5}  {packets:>7}  {size / seconds / 1024:>8.0f}"
                  f"  {r['rtt'] * 1e6:>7.1f}  {size / bound / 1024:>11.0f}  {bound / seconds:>5.2f}"
                  f"  {2 * bound / seconds:>9.2f}")
    for mb in DEVICES:
        packets = size // (mb - 12) + 1
        print(f"  in-process, {mb}-byte mailbox: {local[mb]['frames_once']} frames for one write and one read"
              f" of {packets} packets each: {local[mb]['frames_once'] / (2 * packets):.2f} datagrams per packet")
    if not isinstance(veth, dict):
        print(f"  veth rows skipped: {veth}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
