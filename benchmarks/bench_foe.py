"""FoE throughput: a 1 MiB foe_write and foe_read against the bound that the
mailbox size and the datagram round trip set; then a 3 MB foe_read over
veth beside two busy loops, run after run.

One emulated slave with a file server: a ClipX (128-byte mailboxes, 116
data bytes per packet) and an AKD (1024-byte mailboxes, 1012 bytes). Two
links: the in-process virtual link and a veth pair with the segment served
by `python -m velmora.sim serve` in its own process (needs root; the rows
are skipped with a note otherwise).

Bound: each packet of (L - 12) bytes is one data message one way and its
acknowledge the other way. The master writes a message at once (one FPWR of
the write mailbox) and takes the answer with one frame holding two FPRD, the
read mailbox's status and the read mailbox itself, so a packet costs two
round trips. bound = 2 round trips per packet of one datagram of the mailbox
size (an FPRD of that many bytes of process memory, sampled after each
transfer in the same run); ratio = bound / time (1.0 = the bound), for the
median and for the slowest transfer.

Counted in a run of its own before the timed ones (one write and one read):
on the in-process link the frames (the segment counts frames, not the
datagrams in them); over veth the frames and the datagrams (a packet socket
on the segment's end of the pair parses every frame the master sent). A
packet at the minimum is 2 frames and 3 datagrams: the write, then the
status and the mailbox read together.

Loaded runs (needs root; --loaded-runs N, 20 by default, 0 skips them):
each device serves a file of 3,000,000 bytes over a veth pair while two
shell loops spin (`while :; do :; done`, as many as the machine's two
cores; the served segment keeps its ordinary priority beside them), and N
foe_read calls with foe_read's default timeout read it. Each run counts as
whole (the file byte for byte), raised (a velmora exception: the runs, the
message and the bytes that had arrived are listed) or truncated-and-silent
(bytes returned that are not the file; must stay 0). The loops are killed
when the runs end, and by the kernel should this process die first.

Run: .venv/bin/python benchmarks/bench_foe.py [--repeats 7] [--mib 1] [--loaded-runs 20] [--only-loaded]
"""
from __future__ import annotations

import argparse
import collections
import contextlib
import statistics
import sys
import tempfile
import time
from pathlib import Path

import velmora
from velmora.sim import Segment, Slave
from served import Recorder, VethUnavailable, busy_loops, served, veth_pair

DEVICES = {128: "hbm-clipx", 1024: "akd"}
RAM = 0x2000  # process memory outside every sync manager: a read of it is a plain round trip
LOADED_BYTES = 3_000_000


def blob(n: int) -> bytes:
    return bytes((7 * i + (i >> 9)) & 0xFF for i in range(n))


def transfer(ifname: str, mailbox: int, size: int, repeats: int, counting) -> dict:
    """Seconds of each timed write and read of `size` bytes, median datagram
    RTT (s), and what `counting()` (a context manager yielding a dict it
    fills) counted over one untimed write and read before them."""
    master = velmora.Master()
    master.open(ifname)
    try:
        if master.config_init() != 1:
            raise RuntimeError("config_init did not find the slave")
        slave = master.slaves[0]
        data = blob(size)
        # The counted run also warms caches up. The GIL is released so that
        # a recorder thread keeps up with the frames.
        with counting() as counted:
            if slave.foe_write("bench.bin", 0, data, 2_000_000, release_gil=True) <= 0:
                raise RuntimeError("foe_write failed")
            if slave.foe_read("bench.bin", 0, size, 2_000_000, release_gil=True) != data:
                raise RuntimeError("foe_read did not give the file back")
        writes, reads, rtts = [], [], []
        for _ in range(repeats):
            start = time.perf_counter()
            if slave.foe_write("bench.bin", 0, data, 2_000_000) <= 0:
                raise RuntimeError("foe_write failed")
            middle = time.perf_counter()
            if slave.foe_read("bench.bin", 0, size, 2_000_000) != data:
                raise RuntimeError("foe_read did not give the file back")
            end = time.perf_counter()
            writes.append(middle - start)
            reads.append(end - middle)
            for _ in range(200):
                t = time.perf_counter()
                try:
                    slave._fprd(RAM, mailbox, 20000)
                except velmora.WkcError:
                    continue  # a lost answer is no round trip
                rtts.append(time.perf_counter() - t)
        return {"write": writes, "read": reads, "rtt": statistics.median(rtts), "counted": counted}
    finally:
        master.close()


def in_process(mailbox: int, size: int, repeats: int) -> dict:
    segment = Segment([Slave.from_image(DEVICES[mailbox], foe=True)])
    name = segment.attach()

    @contextlib.contextmanager
    def counting():
        counted: dict = {}
        before = segment.stats()["frames_in"]
        yield counted
        counted["frames"] = segment.stats()["frames_in"] - before

    try:
        return transfer(name, mailbox, size, repeats, counting)
    finally:
        segment.detach()


def on_veth(size: int, repeats: int) -> dict | str:
    try:
        with veth_pair("vf") as (a, b), tempfile.TemporaryDirectory() as tmp:

            @contextlib.contextmanager
            def counting():
                counted: dict = {}
                recorder = Recorder(b)
                try:
                    recorder.take(0.1)
                    yield counted
                    frames = recorder.take(0.3)
                finally:
                    recorder.close()
                counted["frames"] = len(frames)
                counted["datagrams"] = sum(len(f) for f in frames)

            results = {}
            for mailbox, device in DEVICES.items():
                network = Path(tmp) / f"foe{mailbox}.toml"
                network.write_text(f'[[slave]]\ndevice = "{device}"\nfoe = true\n')
                with served(network, b, a):
                    results[mailbox] = transfer(a, mailbox, size, repeats, counting)
            return results
    except VethUnavailable as reason:
        return str(reason)


def loaded(runs: int, busy: int) -> dict | str:
    """Per mailbox size: foe_read of LOADED_BYTES over veth beside `busy`
    spinning loops, `runs` times, with the outcome of each run and its time."""
    data = blob(LOADED_BYTES)
    try:
        with veth_pair("vl") as (a, b), tempfile.TemporaryDirectory() as tmp:
            (Path(tmp) / "big.bin").write_bytes(data)
            return {mailbox: loaded_runs(a, b, Path(tmp), device, data, runs, busy)
                    for mailbox, device in DEVICES.items()}
    except VethUnavailable as reason:
        return str(reason)


def loaded_runs(a: str, b: str, tmp: Path, device: str, data: bytes, runs: int, busy: int) -> dict:
    network = tmp / f"loaded-{device}.toml"
    network.write_text(f'[[slave]]\ndevice = "{device}"\n[slave.foe]\nfiles = {{ "big.bin" = "big.bin" }}\n')
    with served(network, b, a):
        master = velmora.Master()
        master.open(a)
        try:
            if master.config_init() != 1:
                raise RuntimeError("config_init did not find the slave")
            slave = master.slaves[0]
            if slave.foe_read("big.bin", 0, LOADED_BYTES) != data:  # unloaded: the file is right
                raise RuntimeError("foe_read did not give the file back on an idle machine")
            outcome: collections.Counter = collections.Counter()
            raised: dict[str, list[int]] = collections.defaultdict(list)  # what was raised: the runs
            silent: list[str] = []
            times = []
            with busy_loops(busy):
                for run in range(1, runs + 1):
                    start = time.perf_counter()
                    try:
                        got = slave.foe_read("big.bin", 0, LOADED_BYTES)
                    except Exception as e:  # a velmora exception is an outcome, others end the run
                        if not type(e).__module__.startswith("velmora"):
                            raise
                        outcome["raised"] += 1
                        arrived = len(getattr(e, "data", b"") or b"")
                        raised[f"{type(e).__name__}({e}), {arrived} bytes arrived"].append(run)
                    else:
                        if got == data:
                            outcome["whole"] += 1
                        else:
                            outcome["silent"] += 1
                            same = next((i for i, (x, y) in enumerate(zip(got, data)) if x != y),
                                        min(len(got), len(data)))
                            silent.append(f"run {run}: {len(got)} bytes, equal up to byte {same}")
                    times.append(time.perf_counter() - start)
            return {"outcome": outcome, "raised": raised, "silent": silent, "times": times}
        finally:
            master.close()


def print_throughput(size: int, repeats: int, local: dict, veth: dict | str) -> None:
    print(f"FoE, {size} bytes each way, {repeats} timed transfers")
    print("bound = 2 round trips of one mailbox-sized datagram per packet of (mailbox - 12) bytes;")
    print("ratio = bound / time: of the median transfer, and of the slowest")
    print(f"  {'mailbox':>7}  {'link':>10}  {'dir':>5}  {'packets':>7}  {'KiB/s':>8}  {'RTT us':>7}"
          f"  {'bound KiB/s':>11}  {'ratio':>5}  {'slowest':>7}")
    rows = [(mb, "in-process", local[mb]) for mb in DEVICES]
    if isinstance(veth, dict):
        rows += [(mb, "veth", veth[mb]) for mb in DEVICES]
    for mb, link, r in rows:
        packets = size // (mb - 12) + 1  # the last one short (or empty)
        bound = packets * 2 * r["rtt"]
        for direction in ("write", "read"):
            seconds = statistics.median(r[direction])
            print(f"  {mb:>7}  {link:>10}  {direction:>5}  {packets:>7}  {size / seconds / 1024:>8.0f}"
                  f"  {r['rtt'] * 1e6:>7.1f}  {size / bound / 1024:>11.0f}  {bound / seconds:>5.2f}"
                  f"  {bound / max(r[direction]):>7.2f}")
    print("  counted over one write and one read (the minimum: 2 frames, 3 datagrams per packet):")
    for mb, link, r in rows:
        packets = 2 * (size // (mb - 12) + 1)
        c = r["counted"]
        line = f"    {link}, {mb}-byte mailbox: {c['frames']} frames"
        if "datagrams" in c:
            line += (f", {c['datagrams']} datagrams for {packets} packets: {c['frames'] / packets:.2f} frames"
                     f" and {c['datagrams'] / packets:.2f} datagrams per packet")
        else:
            line += f" for {packets} packets: {c['frames'] / packets:.2f} frames per packet (datagrams not counted)"
        print(line)
    if not isinstance(veth, dict):
        print(f"  veth rows skipped: {veth}")


def print_loaded(runs: int, busy: int, results: dict | str) -> None:
    print(f"FoE read of {LOADED_BYTES} bytes over veth beside {busy} busy loops, {runs} runs per mailbox size,"
          f" foe_read's default timeout")
    if isinstance(results, str):
        print(f"  skipped: {results}")
        return
    print(f"  {'mailbox':>7}  {'whole':>5}  {'raised':>6}  {'truncated and silent (must be 0)':>32}"
          f"  {'s per run: median':>17}  {'slowest':>7}")
    for mailbox, r in results.items():
        o, times = r["outcome"], sorted(r["times"])
        print(f"  {mailbox:>7}  {o['whole']:>5}  {o['raised']:>6}  {o['silent']:>32}"
              f"  {statistics.median(times):>17.2f}  {times[-1]:>7.2f}")
        if r["raised"]:
            for what, numbers in r["raised"].items():
                print(f"    {mailbox}-byte, run {', '.join(map(str, numbers))} raised {what}")
        for line in r["silent"]:
            print(f"    {mailbox}-byte silent: {line}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=7, help="timed transfers per figure (median reported)")
    parser.add_argument("--mib", type=float, default=1.0, help="file size in MiB")
    parser.add_argument("--loaded-runs", type=int, default=20,
                        help=f"foe_read runs of {LOADED_BYTES} bytes over veth beside busy loops (0: none)")
    parser.add_argument("--busy", type=int, default=2, help="busy loops beside the loaded runs (default 2)")
    parser.add_argument("--only-loaded", action="store_true", help="skip the throughput figures")
    args = parser.parse_args()
    size = int(args.mib * (1 << 20))
    if not args.only_loaded:
        local = {mb: in_process(mb, size, args.repeats) for mb in DEVICES}
        veth = on_veth(size, args.repeats)
        print_throughput(size, args.repeats, local, veth)
    if args.loaded_runs > 0:
        print_loaded(args.loaded_runs, args.busy, loaded(args.loaded_runs, args.busy))
    return 0


if __name__ == "__main__":
    sys.exit(main())
