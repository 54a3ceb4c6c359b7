"""Shared by the benchmarks that run a segment served on a veth pair."""
from __future__ import annotations

import contextlib
import os
import select
import socket
import subprocess
import sys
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


class VethUnavailable(Exception):
    """Why a benchmark's veth column is skipped."""


@contextlib.contextmanager
def veth_pair(prefix: str):
    """A veth pair (master end, segment end), up, removed afterwards.
    Raises VethUnavailable without root or when the kernel refuses."""
    if os.geteuid() != 0:
        raise VethUnavailable("needs root (veth pair, raw sockets)")
    a, b = f"{prefix}m{os.getpid() % 100000}", f"{prefix}s{os.getpid() % 100000}"
    add = subprocess.run(["ip", "link", "add", a, "type", "veth", "peer", "name", b], capture_output=True, text=True)
    if add.returncode != 0:
        raise VethUnavailable(f"the kernel refused a veth pair: {add.stderr.strip()}")
    try:
        for name in (a, b):
            subprocess.run(["ip", "link", "set", name, "up"], check=True)
        yield a, b
    finally:
        subprocess.run(["ip", "link", "del", a], capture_output=True)


@contextlib.contextmanager
def served(network, segment_iface: str, master_iface: str):
    """`python -m velmora.sim serve` of a network file on `segment_iface`,
    answering on `master_iface` when the block starts; stopped afterwards."""
    server = subprocess.Popen(
        [sys.executable, "-m", "velmora.sim", "serve", "--quiet", "--iface", segment_iface, str(network)])
    try:
        wait_answering(master_iface, server)
        yield server
    finally:
        server.terminate()
        server.wait(timeout=5)
