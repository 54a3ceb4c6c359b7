"""Latency of one expedited sdo_read and throughput of a 64 KiB segmented
upload, against the round trip of one datagram measured in the same run.

Two links: the in-process virtual link (segment attached in this process) and
a veth pair with the segment served by `python -m velmora.sim serve` in its
own process (needs root; the row is skipped with a note otherwise). The
segment holds two emulated AKD drives, each with a 64 KiB octet string at
0x2000: the first with the image's 1024-byte mailboxes, the second with its
mailboxes cut to 128 bytes.

Figures (all from Python, each call timed on its own):

* datagram RTT: `slave._fprd(0x0130, 2)`, one FPRD exchange (AL status);
* sdo_read: `slave.sdo_read(0x1018, 1)`, an expedited upload, timed in
  alternation with the RTT samples so both see the same load; ratio =
  median sdo_read / median RTT;
* frames (round trips) per sdo_read: counted by the segment in-process
  (frames in; it does not count datagrams) and by a packet socket on the
  segment's end of the veth pair, which also parses every frame into its
  datagrams; outside the timed loops. An expedited read at the minimum is 2
  frames: the read mailbox's status (a stale message) with the request's
  FPWR, then the status with the read mailbox's FPRD, 4 datagrams;
* 64 KiB upload: `sdo_read(0x2000, 0, size=65536)`, each run preceded by a
  block of RTT samples of an FPRD of the mailbox's length (process RAM, no
  side effects). Bound: a segment carries at most (mailbox length - 9) bytes
  and costs two round trips (the request written, then the status and the
  reply read in one frame), so bound = (L - 9) / (2 x median RTT);
* a note line: the RTT of a 1024-byte FPRD, sampled in the same alternation,
  and sdo_read against 2 of them (both frames of a read carry a
  mailbox-sized datagram);
* a note line: an AKD whose application answers 20 us after the request
  (in-process), to show what a reply that is not there at the first look
  into the read mailbox costs.

Run: .venv/bin/python benchmarks/bench_sdo.py [--samples 5000] [--uploads 9] [--no-wait]
Before timing, the script waits (at most --wait-s, 2 minutes) for the 1-minute load
average to drop below 0.8 and says whether it did.
"""
from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

import velmora
from velmora.sim import Segment, Slave
from served import Recorder, wait_answering
from velmora.sim.frames import Datagram

BLOB_INDEX = 0x2000
BLOB_SIZE = 65536
# A repeating pattern of letters and digits (a plain TOML string), so the
# upload can be checked byte for byte.
_PATTERN = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
BLOB = (_PATTERN * (BLOB_SIZE // len(_PATTERN) + 1))[:BLOB_SIZE]
SMALL_MAILBOX = 128
# (name in the table, mailbox length, SII changes)
DEVICES = (
    ("akd", 1024, None),
    ("akd-mbx128", SMALL_MAILBOX, {
        # Another revision: the master takes the SII of a slave with the same
        # identity from the slave before it instead of reading it again.
        "revision": 0x128,
        "rx_mailbox": [0x1800, SMALL_MAILBOX], "tx_mailbox": [0x1C00, SMALL_MAILBOX],
        # The image's sync manager category with the mailbox lengths cut to match.
        "sync_managers": [
            {"start": 0x1800, "length": SMALL_MAILBOX, "control": 0x26, "type": 1},
            {"start": 0x1C00, "length": SMALL_MAILBOX, "control": 0x22, "type": 2},
            {"start": 0x1100, "length": 0, "control": 0x24, "type": 3},
            {"start": 0x1140, "length": 0, "control": 0x20, "type": 4},
        ]}),
)
COMMAND_NAMES = {4: "FPRD", 5: "FPWR"}
# Process RAM outside every sync manager of the AKD: a mailbox-sized datagram
# without side effects, to show what the mailbox write and read cost.
BIG_ADDRESS = 0x1000
# The device's reply delay of the extra in-process line (see slow_device).
SLOW_DEVICE_US = 20


# ------------------------------------------------------------------ helpers
def pct(values: list[float], q: float) -> float:
    """The q-quantile (nearest rank) of the values."""
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, round(q * (len(ordered) - 1))))]


def loadavg() -> float:
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def wait_for_quiet_machine(limit: float, most_s: float) -> str:
    """Waits until the 1-minute load average is below `limit` (at most `most_s` s)."""
    start = time.monotonic()
    while (load := loadavg()) >= limit and time.monotonic() - start < most_s:
        time.sleep(5)
    waited = time.monotonic() - start
    if load < limit:
        return f"load average {load:.2f} (< {limit}) after waiting {waited:.0f} s"
    return f"load average still {load:.2f} after {waited:.0f} s: ran anyway, figures are noisier"


def blob_object() -> dict:
    return {"index": BLOB_INDEX, "name": "Blob", "type": "octets", "size": BLOB_SIZE, "access": "rw",
            "value": BLOB.decode("ascii")}


def network_toml() -> str:
    """The same two devices as a network file for `velmora.sim serve`."""
    out = []
    for name, _, sii in DEVICES:
        out.append(f'[[slave]]\ndevice = "akd"\nname = "{name}"\n')
        if sii:
            out.append(f"[slave.sii]\nrevision = {sii['revision']}\nrx_mailbox = {list(sii['rx_mailbox'])}\n"
                       f"tx_mailbox = {list(sii['tx_mailbox'])}\n")
            for sm in sii["sync_managers"]:
                out.append("[[slave.sii.sync_managers]]\n" + "".join(f"{k} = {v}\n" for k, v in sm.items()))
        o = blob_object()
        out.append(f'[[slave.object]]\nindex = 0x{o["index"]:04X}\nname = "{o["name"]}"\ntype = "{o["type"]}"\n'
                   f'size = {o["size"]}\naccess = "{o["access"]}"\nvalue = "{o["value"]}"\n\n')
    return "".join(out)


def in_process_segment() -> Segment:
    return Segment([Slave.from_image("akd", name=name, sii=sii, objects=[blob_object()])
                    for name, _, sii in DEVICES])


def minimum_upload(mailbox: int) -> tuple[int, int]:
    """Frames and datagrams of a 64 KiB upload at the transport's minimum:
    the initiate (2 frames, 4 datagrams: the stale check rides with the
    request) carries L - 16 bytes, each segment (2 frames, 3 datagrams) L - 9."""
    first = mailbox - 16
    segments = -(-(BLOB_SIZE - first) // (mailbox - 9))
    return 2 + 2 * segments, 4 + 3 * segments


# --------------------------------------------------------------- measuring
@dataclass
class Figures:
    rtt_us: list[float] = field(default_factory=list)
    big_us: list[float] = field(default_factory=list)  # RTT of a 1024-byte FPRD (process RAM, no side effects)
    sdo_us: list[float] = field(default_factory=list)
    per_sdo: list[int] = field(default_factory=list)   # frames per sdo_read (counting pass)
    dgrams_per_sdo: list[int] = field(default_factory=list)  # datagrams per sdo_read (veth only)
    sequence: list[str] = field(default_factory=list)  # the frames of one sdo_read (veth only)
    upload_s: dict[int, list[float]] = field(default_factory=dict)
    upload_rtt_us: dict[int, list[float]] = field(default_factory=dict)  # mailbox-sized FPRD
    upload_frames: dict[int, int] = field(default_factory=dict)
    upload_datagrams: dict[int, int] = field(default_factory=dict)  # veth only


def open_master(ifname: str, expected: int = len(DEVICES)) -> tuple[velmora.Master, list]:
    master = velmora.Master()
    master.open(ifname)
    found = master.config_init()
    if found != expected:
        master.close()
        raise RuntimeError(f"config_init found {found} of {expected} slaves")
    if master.state_check(velmora.PREOP_STATE, 200000) != velmora.PREOP_STATE:
        master.close()
        raise RuntimeError("the slaves did not reach PRE-OP")
    return master, master.slaves


def check_upload(slave) -> None:
    data = slave.sdo_read(BLOB_INDEX, 0, size=BLOB_SIZE)
    if data != BLOB:
        raise RuntimeError(f"64 KiB upload returned {len(data)} bytes that differ from the object")


def timed(slaves, samples: int, uploads: int, rtt_block: int, fig: Figures) -> None:
    """The timed part: RTT and sdo_read in alternation, then the uploads,
    each after a block of RTT samples of a mailbox-sized FPRD."""
    s0 = slaves[0]
    clock = time.perf_counter_ns
    for _ in range(200):  # warm-up
        s0._fprd(0x0130, 2)
        s0.sdo_read(0x1018, 1)
        s0._fprd(BIG_ADDRESS, DEVICES[0][1])
    for _ in range(samples):
        t0 = clock()
        s0._fprd(0x0130, 2)
        t1 = clock()
        s0.sdo_read(0x1018, 1)
        t2 = clock()
        s0._fprd(BIG_ADDRESS, DEVICES[0][1])
        t3 = clock()
        fig.rtt_us.append((t1 - t0) / 1e3)
        fig.sdo_us.append((t2 - t1) / 1e3)
        fig.big_us.append((t3 - t2) / 1e3)
    for (_, mailbox, _), slave in zip(DEVICES, slaves):
        check_upload(slave)  # warm-up and content check
        times, rtts = [], []
        for _ in range(uploads):
            for _ in range(rtt_block):
                t0 = clock()
                s0._fprd(BIG_ADDRESS, mailbox)
                rtts.append((clock() - t0) / 1e3)
            t0 = clock()
            slave.sdo_read(BLOB_INDEX, 0, size=BLOB_SIZE)
            times.append((clock() - t0) / 1e9)
        fig.upload_s[mailbox] = times
        fig.upload_rtt_us[mailbox] = rtts


def in_process(args) -> Figures:
    fig = Figures()
    segment = in_process_segment()
    name = segment.attach()
    try:
        master, slaves = open_master(name)
        try:
            # Counting pass (untimed).
            for _ in range(5):
                slaves[0].sdo_read(0x1018, 1)
            for _ in range(50):
                before = segment.stats()["frames_in"]
                slaves[0].sdo_read(0x1018, 1)
                fig.per_sdo.append(segment.stats()["frames_in"] - before)
            for (_, mailbox, _), slave in zip(DEVICES, slaves):
                before = segment.stats()["frames_in"]
                check_upload(slave)
                fig.upload_frames[mailbox] = segment.stats()["frames_in"] - before
            timed(slaves, args.samples, args.uploads, args.rtt_block, fig)
        finally:
            master.close()
    finally:
        segment.detach()
    return fig


def slow_device(samples: int) -> tuple[float, float, float]:
    """An AKD whose application takes SLOW_DEVICE_US to answer (in-process):
    (median sdo_read us, median frames, median RTT us), RTT in alternation."""
    segment = Segment([Slave.from_image("akd", mailbox={"delay_us": SLOW_DEVICE_US})])
    name = segment.attach()
    try:
        master, slaves = open_master(name, 1)
        try:
            s0, clock = slaves[0], time.perf_counter_ns
            for _ in range(20):
                s0.sdo_read(0x1018, 1)
            sdo, rtt, frames = [], [], []
            for _ in range(samples):
                t0 = clock()
                s0._fprd(0x0130, 2)
                t1 = clock()
                before = segment.stats()["frames_in"]
                t2 = clock()
                s0.sdo_read(0x1018, 1)
                t3 = clock()
                frames.append(segment.stats()["frames_in"] - before)
                rtt.append((t1 - t0) / 1e3)
                sdo.append((t3 - t2) / 1e3)
            return statistics.median(sdo), statistics.median(frames), statistics.median(rtt)
        finally:
            master.close()
    finally:
        segment.detach()


# -------------------------------------------------------------------- veth
def describe(frame: list[Datagram]) -> str:
    return " + ".join(f"{COMMAND_NAMES.get(d.command, d.command)} 0x{d.ado:04X} {len(d.data)} B" for d in frame)


def on_veth(args) -> Figures | str:
    if os.geteuid() != 0:
        return "needs root (veth pair, raw sockets)"
    tag = os.getpid() % 100000
    a, b = f"vsdm{tag}", f"vsds{tag}"
    add = subprocess.run(["ip", "link", "add", a, "type", "veth", "peer", "name", b],
                         capture_output=True, text=True)
    if add.returncode != 0:
        return f"the kernel refused a veth pair: {add.stderr.strip()}"
    fig = Figures()
    try:
        for name in (a, b):
            subprocess.run(["sysctl", "-q", "-w", f"net.ipv6.conf.{name}.disable_ipv6=1"], capture_output=True)
            subprocess.run(["ip", "link", "set", name, "up"], check=True)
        with tempfile.TemporaryDirectory() as tmp:
            network = Path(tmp) / "sdo.toml"
            network.write_text(network_toml())
            server = subprocess.Popen([sys.executable, "-m", "velmora.sim", "serve", "--quiet", "--iface", b,
                                       str(network)])
            try:
                wait_answering(a, server)
                master, slaves = open_master(a)
                try:
                    for _ in range(5):
                        slaves[0].sdo_read(0x1018, 1)
                    recorder = Recorder(b)
                    try:
                        recorder.take(0.2)
                        for i in range(50):
                            slaves[0].sdo_read(0x1018, 1)
                            got = recorder.take(0.02)
                            fig.per_sdo.append(len(got))
                            fig.dgrams_per_sdo.append(sum(len(f) for f in got))
                            if i == 0:
                                fig.sequence = [describe(f) for f in got]
                        for (_, mailbox, _), slave in zip(DEVICES, slaves):
                            check_upload(slave)
                            got = recorder.take(0.2)
                            fig.upload_frames[mailbox] = len(got)
                            fig.upload_datagrams[mailbox] = sum(len(f) for f in got)
                    finally:
                        recorder.close()
                    timed(slaves, args.samples, args.uploads, args.rtt_block, fig)
                finally:
                    master.close()
            finally:
                server.terminate()
                server.wait(timeout=5)
    finally:
        subprocess.run(["ip", "link", "del", a], capture_output=True)
    return fig


# ------------------------------------------------------------------ output
def spread(counts: list[int]) -> str:
    """"n" when every count was n, else "least-most"."""
    if not counts:
        return "-"
    return str(counts[0]) if min(counts) == max(counts) else f"{min(counts)}-{max(counts)}"


def row(link: str, fig: Figures) -> tuple[str, list[str]]:
    rtt, sdo = statistics.median(fig.rtt_us), statistics.median(fig.sdo_us)
    big = statistics.median(fig.big_us)
    cells = [f"{link:<10}", f"{rtt:>7.1f}/{pct(fig.rtt_us, 0.99):<7.1f}",
             f"{sdo:>7.1f}/{pct(fig.sdo_us, 0.99):<7.1f}", f"{sdo / rtt:>5.1f}",
             f"{spread(fig.per_sdo):>6}", f"{spread(fig.dgrams_per_sdo):>6}"]
    notes = [f"    {link}: {DEVICES[0][1]}-byte datagram RTT median/p99 {big:.1f}/{pct(fig.big_us, 0.99):.1f} us; "
             f"sdo_read / (2 x {DEVICES[0][1]}-byte RTT) = {sdo / (2 * big):.2f}"]
    for _, mailbox, _ in DEVICES:
        times = fig.upload_s[mailbox]
        rate = BLOB_SIZE / statistics.median(times)
        slowest = BLOB_SIZE / max(times)
        upload_rtt = statistics.median(fig.upload_rtt_us[mailbox]) / 1e6
        bound = (mailbox - 9) / (2 * upload_rtt)
        frames, datagrams = minimum_upload(mailbox)
        counted = f"{fig.upload_frames[mailbox]} frames"
        if mailbox in fig.upload_datagrams:
            counted += f", {fig.upload_datagrams[mailbox]} datagrams"
        cells.append(f"{rate / 1e3:>8.0f} ({rate / bound:4.2f})")
        notes.append(f"    {link} {mailbox}-byte mailbox: {counted} per upload "
                     f"(minimum {frames} frames, {datagrams} datagrams), median {mailbox}-byte RTT beside the "
                     f"uploads {upload_rtt * 1e6:.1f} us, bound {bound / 1e3:.0f} kB/s, "
                     f"slowest of {len(times)} runs {slowest / 1e3:.0f} kB/s")
    return "  ".join(cells), notes


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=5000, help="RTT/sdo_read pairs per link")
    parser.add_argument("--uploads", type=int, default=9, help="timed 64 KiB uploads per mailbox size and link")
    parser.add_argument("--rtt-block", type=int, default=200, help="RTT samples before each upload")
    parser.add_argument("--no-wait", action="store_true", help="do not wait for the load average to drop")
    parser.add_argument("--wait-s", type=float, default=120, help="longest wait for a quiet machine (s)")
    args = parser.parse_args()

    load_note = (f"load average {loadavg():.2f}, not waited (--no-wait)" if args.no_wait
                 else wait_for_quiet_machine(0.8, args.wait_s))
    local = in_process(args)
    slow = slow_device(max(50, args.samples // 10))
    veth = on_veth(args)
    load_after = loadavg()

    print(f"sdo_read from Python: {args.samples} alternating RTT/sdo_read samples, {args.uploads} uploads "
          f"of {BLOB_SIZE // 1024} KiB per mailbox size; times in us, median/p99")
    print(f"{load_note}; {load_after:.2f} at the end")
    print("ratio = median sdo_read / median 2-byte datagram RTT; frames and datagrams per sdo_read (in-process:"
          " frames only);")
    print("upload in kB/s (ratio to (L - 9) / (2 x RTT of an L-byte FPRD))")
    head = ["link      ", "  datagram RTT ", "   sdo_read    ", "ratio", "frames", "dgrams"]
    head += [f"{m}-B mailbox kB/s" for _, m, _ in DEVICES]
    print("  ".join(head))
    notes = []
    for link, fig in (("in-process", local), ("veth", veth)):
        if isinstance(fig, str):
            notes.append(f"    veth row skipped: {fig}")
            continue
        line, extra = row(link, fig)
        print(line)
        notes += extra
    print("\n".join(notes))
    if not isinstance(veth, str) and veth.sequence:
        print("    frames of one expedited sdo_read (veth capture): "
              + "; ".join(f"[{f}]" for f in veth.sequence))
    print(f"    in-process, device answering {SLOW_DEVICE_US} us after the request: sdo_read median "
          f"{slow[0]:.1f} us, {slow[1]:.0f} frames, {slow[0] / slow[2]:.1f} x RTT "
          f"(an empty read mailbox makes the master pause 200 us before it looks again)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
