"""Hand-built EtherCAT frames, for driving a segment without a master
(tests, diagnostics): build() and parse() of frames with any datagrams."""
from __future__ import annotations

import struct
from dataclasses import dataclass

ETHERTYPE = 0x88A4
NOP, APRD, APWR, APRW, FPRD, FPWR, FPRW, BRD, BWR, BRW, LRD, LWR, LRW, ARMW, FRMW = range(15)
MORE_FOLLOWS = 0x8000
MASTER_MAC = bytes.fromhex("020000000001")


@dataclass
class Datagram:
    command: int
    adp: int = 0
    ado: int = 0
    data: bytes = b""
    wkc: int = 0
    index: int = 0
    irq: int = 0


def build(*datagrams: Datagram, source: bytes = MASTER_MAC) -> bytes:
    body = b""
    for i, d in enumerate(datagrams):
        length = len(d.data) | (MORE_FOLLOWS if i + 1 < len(datagrams) else 0)
        body += struct.pack("<BBHHHH", d.command, d.index or i, d.adp & 0xFFFF, d.ado, length, d.irq)
        body += d.data + struct.pack("<H", d.wkc)
    header = struct.pack("<H", len(body) | 0x1000)
    frame = b"\xff" * 6 + source + struct.pack(">H", ETHERTYPE) + header + body
    return frame.ljust(60, b"\x00")


def parse(frame: bytes) -> list[Datagram]:
    out = []
    at = 16
    while True:
        command, index, adp, ado, length, irq = struct.unpack_from("<BBHHHH", frame, at)
        n = length & 0x07FF
        data = frame[at + 10 : at + 10 + n]
        (wkc,) = struct.unpack_from("<H", frame, at + 10 + n)
        out.append(Datagram(command, adp, ado, data, wkc, index, irq))
        at += 12 + n
        if not length & MORE_FOLLOWS:
            return out
