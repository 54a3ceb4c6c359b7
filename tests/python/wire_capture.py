"""Capturing a master's EtherCAT traffic on a veth pair, twice over.

One end of the pair (``master_iface``) is where a master opens; a segment
served by ``python -m velmora.sim serve`` answers on the other end
(``segment_iface``). Two independent observers watch the traffic:

* a raw packet socket on the segment end records every EtherCAT frame with
  its direction (arriving there = sent by the master; leaving = the answer);
* tshark captures on the master end into a pcapng file, which is then decoded
  with Wireshark's EtherCAT dissectors (``ecatf``, ``ecat``, ``ecat_mailbox``)
  into `DecodedFrame` objects.

Typical use::

    with WireSession(NETWORKS_DIR / "branch.toml", workdir) as session:
        master = velmora.Master()
        master.open(session.master_iface)
        master.config_init()
        master.close()
    session.sent        # frames the master sent, bytes, in order
    session.answers     # frames the segment sent back
    session.decoded     # tshark's view of both, in capture order

Needs root (veth, raw sockets). `Unavailable` says why a session cannot be
set up (no tshark, the kernel refuses a veth pair), for the caller to skip.
"""
from __future__ import annotations

import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET
from dataclasses import dataclass, field
from pathlib import Path

from velmora.sim.frames import BRD, ETHERTYPE, Datagram, build, parse

SOL_PACKET = 263
PACKET_STATISTICS = 6
PACKET_OUTGOING = 4
SO_RCVBUFFORCE = 33
ETH_P_ALL = 0x0003

# Expert severities as tshark prints them (_ws.expert.severity).
SEVERITY_WARN = 0x00600000
SEVERITY_ERROR = 0x00800000


class Unavailable(Exception):
    """The machine cannot give a capture session (reason in the message)."""


# ---------------------------------------------------------------- veth pair
class VethPair:
    """A veth pair that exists while the `with` block runs."""

    def __init__(self, prefix: str = "vwc"):
        tag = os.getpid() % 100000
        self.a = f"{prefix}a{tag}"
        self.b = f"{prefix}b{tag}"

    def __enter__(self) -> "VethPair":
        if shutil.which("ip") is None:
            raise Unavailable("the ip command (iproute2) is missing")
        add = subprocess.run(["ip", "link", "add", self.a, "type", "veth", "peer", "name", self.b],
                             capture_output=True, text=True)
        if add.returncode != 0:
            raise Unavailable(f"the kernel refused a veth pair: {add.stderr.strip()}")
        try:
            for name in (self.a, self.b):
                # No IPv6 chatter on the pair: only EtherCAT should be seen.
                subprocess.run(["sysctl", "-q", "-w", f"net.ipv6.conf.{name}.disable_ipv6=1"],
                               capture_output=True)
                subprocess.run(["ip", "link", "set", name, "up"], check=True, capture_output=True)
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc) -> None:
        subprocess.run(["ip", "link", "del", self.a], capture_output=True)


# ---------------------------------------------------------- served segment
class ServedSegment:
    """`python -m velmora.sim serve --iface IFACE NETWORK` in its own process."""

    def __init__(self, iface: str, network: str | os.PathLike):
        self.iface = iface
        self.network = Path(network)
        self.process: subprocess.Popen | None = None

    def __enter__(self) -> "ServedSegment":
        self.process = subprocess.Popen(
            [sys.executable, "-m", "velmora.sim", "serve", "--quiet", "--iface", self.iface,
             str(self.network)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
        )
        return self

    def wait_answering(self, master_iface: str, timeout: float = 15.0) -> None:
        """Sends BRD probes from the master end until the segment answers
        (the server binds its socket in its own time)."""
        probe = build(Datagram(BRD, 0, 0x0000, b"\x00\x00"))
        sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, 0)  # see FrameRecorder
        try:
            sock.bind((master_iface, ETH_P_ALL))
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                if self.process.poll() is not None:
                    raise RuntimeError(f"the served segment ended: {self.process.stderr.read()}")
                sock.send(probe)
                until = time.monotonic() + 0.2
                while (left := until - time.monotonic()) > 0 and select.select([sock], [], [], left)[0]:
                    data, address = sock.recvfrom(2048)
                    if address[2] != PACKET_OUTGOING and _is_ecat(data) and parse(data)[0].wkc > 0:
                        # A late answer to an earlier probe must not reach
                        # what is captured next: wait for silence.
                        while select.select([sock], [], [], 0.2)[0]:
                            sock.recvfrom(2048)
                        return
            raise RuntimeError(f"the served segment does not answer on {self.iface}")
        finally:
            sock.close()

    def __exit__(self, *exc) -> None:
        if self.process is None:
            return
        self.process.terminate()
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


# ---------------------------------------------------------------- recorder
def _is_ecat(frame: bytes) -> bool:
    return len(frame) >= 16 and struct.unpack_from(">H", frame, 12)[0] == ETHERTYPE


class FrameRecorder:
    """Records every EtherCAT frame that passes an interface, with its
    direction as the kernel reports it (a thread drains the socket)."""

    def __init__(self, iface: str):
        self.iface = iface
        self.incoming: list[bytes] = []
        self.outgoing: list[bytes] = []
        self.last_frame = time.monotonic()
        self.drops = 0
        self._stop = threading.Event()
        # Protocol 0 until bound: a socket opened for ETH_P_ALL takes the
        # frames of every interface (other tests' segments among them) until
        # bind() narrows it to one, and keeps them queued.
        self._sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, 0)
        try:
            self._sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 32 << 20)
        except OSError:
            self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 << 20)
        # ETH_P_ALL: a socket bound to one protocol does not see outgoing frames.
        self._sock.bind((iface, ETH_P_ALL))
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self) -> "FrameRecorder":
        self._thread.start()
        return self

    def _run(self) -> None:
        while not self._stop.is_set():
            if not select.select([self._sock], [], [], 0.05)[0]:
                continue
            data, address = self._sock.recvfrom(4096)
            if not _is_ecat(data):
                continue
            (self.outgoing if address[2] == PACKET_OUTGOING else self.incoming).append(data)
            self.last_frame = time.monotonic()

    def wait_quiet(self, quiet: float = 0.3, timeout: float = 5.0) -> None:
        """Returns once no frame has passed for `quiet` seconds."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and time.monotonic() - self.last_frame < quiet:
            time.sleep(0.05)

    def __exit__(self, *exc) -> None:
        self._stop.set()
        self._thread.join()
        _, self.drops = struct.unpack("II", self._sock.getsockopt(SOL_PACKET, PACKET_STATISTICS, 8))
        self._sock.close()


# ------------------------------------------------------------------ tshark
class TsharkCapture:
    """tshark capturing the EtherCAT frames of an interface into a file."""

    def __init__(self, iface: str, path: str | os.PathLike):
        self.iface = iface
        self.path = Path(path)
        self.process: subprocess.Popen | None = None
        self.report = ""

    def __enter__(self) -> "TsharkCapture":
        if shutil.which("tshark") is None:
            raise Unavailable("tshark is not installed")
        # "Capturing on" comes before the capture is active; "Capture started"
        # once it is, logged at the main domain's info level (which newer
        # tshark versions no longer show by default).
        self.process = subprocess.Popen(
            ["tshark", "--log-level", "info", "--log-domains", "main", "-i", self.iface,
             "-f", f"ether proto 0x{ETHERTYPE:04x}", "-w", str(self.path), "-q"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
        )
        # Read the raw pipe with a deadline: a tshark that never says it
        # started must fail the test, not hang it.
        fd = self.process.stderr.fileno()
        seen = ""
        deadline = time.monotonic() + 20
        while "Capture started" not in seen:
            left = deadline - time.monotonic()
            chunk = os.read(fd, 4096) if left > 0 and select.select([fd], [], [], left)[0] else b""
            if not chunk:
                break
            seen += chunk.decode(errors="replace")
        else:
            return self
        self.process.kill()
        self.process.wait()
        raise RuntimeError("tshark did not start capturing:\n" + seen)

    def __exit__(self, *exc) -> None:
        if self.process is None:
            return
        self.process.send_signal(signal.SIGINT)
        try:
            self.report = self.process.communicate(timeout=10)[1]
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.report = self.process.communicate()[1]


# ---------------------------------------------------------- decoded frames
@dataclass
class Expert:
    severity: int
    message: str
    names: list[str]  # the expert field names, e.g. "eth.src_not_group"


@dataclass
class DecodedDatagram:
    """One datagram as Wireshark shows it."""

    command: int
    index: int
    adp: int
    ado: int
    length: int
    wkc: int
    raw: bytes  # header, data and working counter, as the dissector delimited them
    fields: dict[str, list[str]] = field(default_factory=dict)  # every field below it, e.g. ecat_mailbox.coe.sdoidx

    def key(self) -> tuple:
        return (self.command, self.index, self.adp, self.ado, self.length, self.wkc, self.raw)

    def values(self, name: str) -> list[str]:
        return self.fields.get(name, [])


@dataclass
class DecodedFrame:
    number: int
    length: int
    source: bytes
    protocols: list[str]
    datagrams: list[DecodedDatagram]
    experts: list[Expert]
    fields: dict[str, list[str]]

    @property
    def malformed(self) -> bool:
        return "_ws.malformed" in self.protocols or "_ws.malformed" in self.fields

    def errors(self) -> list[Expert]:
        return [e for e in self.experts if e.severity >= SEVERITY_ERROR]


def recorded_datagrams(frame: bytes) -> list[tuple[Datagram, bytes]]:
    """The datagrams of a raw frame (parsed by velmora.sim.frames), each
    with its own bytes: header, data and working counter."""
    out, at = [], 16
    for d in parse(frame):
        size = 10 + len(d.data) + 2
        out.append((d, frame[at:at + size]))
        at += size
    return out


def datagram_key(d: Datagram, raw: bytes) -> tuple:
    """What `DecodedDatagram.key` gives for the same datagram."""
    return (d.command, d.index, d.adp, d.ado, len(d.data), d.wkc, raw)


def _int(text: str) -> int:
    return int(text, 0)


def _collect(element: ET.Element, into: dict[str, list[str]]) -> None:
    for child in element.iter():
        name = child.get("name")
        if name:
            into.setdefault(name, []).append(child.get("show", ""))


def _experts(packet: ET.Element) -> list[Expert]:
    out = []
    for item in packet.iter("field"):
        if item.get("name") != "_ws.expert":
            continue
        severity, message, names = 0, item.get("showname", ""), []
        for child in item:
            name = child.get("name", "")
            if name == "_ws.expert.severity":
                severity = int(child.get("show", "0"))
            elif name == "_ws.expert.message":
                message = child.get("show", message)
            elif not name.startswith("_ws.expert"):
                names.append(name)
        out.append(Expert(severity, message, names))
    return out


def _datagram(tree: ET.Element) -> DecodedDatagram:
    fields: dict[str, list[str]] = {}
    _collect(tree, fields)

    def first(name: str) -> int:
        return _int(fields[name][0])

    if "ecat.lad" in fields:
        lad = first("ecat.lad")
        adp, ado = lad & 0xFFFF, lad >> 16
    else:
        adp, ado = first("ecat.adp"), first("ecat.ado")
    return DecodedDatagram(
        command=first("ecat.cmd"),
        index=first("ecat.idx"),
        adp=adp,
        ado=ado,
        length=first("ecat.subframe.length"),
        wkc=first("ecat.cnt"),
        raw=bytes.fromhex(tree.get("value", "")),
        fields=fields,
    )


def decode(path: str | os.PathLike, display_filter: str = f"eth.type == 0x{ETHERTYPE:04x}") -> list[DecodedFrame]:
    """Every frame of a capture file as Wireshark dissects it.

    The default filter keeps every EtherCAT frame by its Ethernet type rather
    than `-Y ecat`: a frame the datagram dissector gives up on has no `ecat`
    layer, and `-Y ecat` would hide exactly the frames a check looks for.
    """
    run = subprocess.run(["tshark", "-r", str(path), "-Y", display_filter, "-T", "pdml"],
                         capture_output=True, text=True)
    if run.returncode != 0:
        raise RuntimeError(f"tshark could not read {path}: {run.stderr}")
    frames = []
    for packet in ET.fromstring(run.stdout).iter("packet"):
        fields: dict[str, list[str]] = {}
        _collect(packet, fields)
        protocols = [p.get("name", "") for p in packet.iter("proto")]
        datagrams = []
        for proto in packet.iter("proto"):
            if proto.get("name") == "ecat":
                datagrams += [_datagram(t) for t in proto
                              if t.tag == "field" and t.get("show", "").startswith("EtherCAT datagram")]
        source = fields.get("eth.src", ["00:00:00:00:00:00"])[0]
        frames.append(DecodedFrame(
            number=int(fields.get("frame.number", ["0"])[0]),
            length=int(fields.get("frame.len", ["0"])[0]),
            source=bytes.fromhex(source.replace(":", "")),
            protocols=protocols,
            datagrams=datagrams,
            experts=_experts(packet),
            fields=fields,
        ))
    return frames


def write_pcap(path: str | os.PathLike, frames: list[bytes]) -> None:
    """A classic pcap file of Ethernet frames (for decoding hand-built frames)."""
    with open(path, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for number, frame in enumerate(frames):
            out.write(struct.pack("<IIII", number, 0, len(frame), len(frame)) + frame)


# ----------------------------------------------------------------- session
class WireSession:
    """A veth pair, a segment served on one end, a recorder on that end and
    tshark on the other: the `with` block runs a master on `master_iface`.

    After the block: `sent` and `answers` (raw frames the segment end saw
    arrive and leave, in order), `decoded` (tshark's frames on the master
    end, in capture order), `requests_decoded` / `answers_decoded` (split by
    Ethernet source address: the first slave marks answers by setting bit 1
    of the source address), `tshark_report` and `recorder_drops`.
    """

    def __init__(self, network: str | os.PathLike, workdir: str | os.PathLike, prefix: str = "vwc"):
        self.network = Path(network)
        self.pcap = Path(workdir) / "capture.pcapng"
        self.prefix = prefix
        self.master_iface = ""
        self.sent: list[bytes] = []
        self.answers: list[bytes] = []
        self.decoded: list[DecodedFrame] = []
        self.tshark_report = ""
        self.recorder_drops = 0
        self._stack: list = []

    def __enter__(self) -> "WireSession":
        if shutil.which("tshark") is None:
            raise Unavailable("tshark is not installed")
        try:
            pair = self._push(VethPair(self.prefix))
            served = self._push(ServedSegment(pair.b, self.network))
            served.wait_answering(pair.a)
            self._recorder = self._push(FrameRecorder(pair.b))
            self._tshark = self._push(TsharkCapture(pair.a, self.pcap))
        except BaseException:
            self._unwind()
            raise
        self.master_iface = pair.a
        return self

    def _push(self, context):
        entered = context.__enter__()
        self._stack.append(context)
        return entered

    def _unwind(self) -> None:
        while self._stack:
            self._stack.pop().__exit__(None, None, None)

    def __exit__(self, *exc) -> None:
        try:
            if exc[0] is None:
                self._recorder.wait_quiet()
                # tshark reads its kernel buffer in blocks; give it time to
                # take the last frames before it is stopped.
                time.sleep(0.3)
        finally:
            self._unwind()
        self.sent = list(self._recorder.incoming)
        self.answers = list(self._recorder.outgoing)
        self.recorder_drops = self._recorder.drops
        self.tshark_report = self._tshark.report
        if exc[0] is None:
            self.decoded = decode(self.pcap)

    @property
    def master_source(self) -> bytes:
        return self.sent[0][6:12] if self.sent else b""

    @property
    def requests_decoded(self) -> list[DecodedFrame]:
        return [f for f in self.decoded if f.source == self.master_source]

    @property
    def answers_decoded(self) -> list[DecodedFrame]:
        return [f for f in self.decoded if f.source != self.master_source]
