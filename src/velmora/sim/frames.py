"""Hand-built EtherCAT frames, for driving a segment without a master
(tests, diagnostics): build() and parse() of frames with any datagrams."""
from __future__ import annotations

from dataclasses import dataclass

from ..velmora import _sim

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
    """A frame with `datagrams` in order; a datagram's index defaults to its position."""
    records = [_sim.FrameDatagram(command=d.command, index=d.index or i, adp=d.adp & 0xFFFF,
                                  ado=d.ado, irq=d.irq, data=bytes(d.data), wkc=d.wkc)
               for i, d in enumerate(datagrams)]
    return _sim.build_frame(records, bytes(source))


def parse(frame: bytes) -> list[Datagram]:
    """The datagrams of `frame`; ValueError when the chain runs past its end."""
    return [Datagram(r.command, r.adp, r.ado, r.data, r.wkc, r.index, r.irq)
            for r in _sim.parse_frame(bytes(frame))]
