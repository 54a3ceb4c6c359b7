"""Shared by the benchmarks that run a segment served on a veth pair."""
from __future__ import annotations

import select
import socket
import subprocess
import time

from velmora.sim.frames import BRD, Datagram, build, parse

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4


def wait_answering(iface: str, server: subprocess.Popen, timeout: float = 30.0) -> None:
    """BRD probes from the master end until the served segment answers."""
    probe = build(Datagram(BRD, 0, 0x0000, b"\x00\x00"))
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    try:
        sock.bind((iface, ETH_P_ALL))
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if server.poll() is not None:
                raise RuntimeError("the served segment ended")
            sock.send(probe)
            until = time.monotonic() + 0.2
            while (left := until - time.monotonic()) > 0 and select.select([sock], [], [], left)[0]:
                data, address = sock.recvfrom(2048)
                if address[2] != PACKET_OUTGOING and data[12:14] == b"\x88\xa4" and parse(data)[0].wkc:
                    while select.select([sock], [], [], 0.2)[0]:  # let late answers pass
                        sock.recvfrom(2048)
                    return
        raise RuntimeError("the served segment does not answer")
    finally:
        sock.close()
