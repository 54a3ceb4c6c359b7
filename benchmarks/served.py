"""Shared by the benchmarks that run a segment served on a veth pair."""
from __future__ import annotations

import contextlib
import ctypes
import os
import select
import signal
import socket
import subprocess
import sys
import threading
import time

from velmora.sim.frames import BRD, ETHERTYPE, Datagram, build, parse

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4
SO_RCVBUFFORCE = 33
PR_SET_PDEATHSIG = 1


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


class Recorder:
    """The EtherCAT frames arriving at one end of a veth pair (those the far
    end sent), kept with a packet socket in a thread of their own."""

    def __init__(self, iface: str):
        self.frames: list[bytes] = []
        self._stop = threading.Event()
        self._sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        try:
            self._sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 64 << 20)
        except OSError:
            pass
        self._sock.bind((iface, ETH_P_ALL))
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._stop.is_set():
            if select.select([self._sock], [], [], 0.02)[0]:
                data, address = self._sock.recvfrom(4096)
                if address[2] != PACKET_OUTGOING and data[12:14] == ETHERTYPE.to_bytes(2, "big"):
                    self.frames.append(data)

    def take(self, quiet: float = 0.1) -> list[list[Datagram]]:
        """Every frame recorded so far (after `quiet` seconds), each as its
        datagrams, and forget them."""
        time.sleep(quiet)
        frames, self.frames = self.frames, []
        return [parse(f) for f in frames]

    def close(self) -> None:
        self._stop.set()
        self._thread.join()
        self._sock.close()


def _die_with_parent() -> None:
    """In a child before exec: the kernel kills it when this process ends,
    however it ends."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


@contextlib.contextmanager
def busy_loops(count: int = 2):
    """`count` shell loops spinning (`while :; do :; done`) for the length of
    the block. They are killed when the block ends, and by the kernel should
    this process end without reaching that (a signal it does not handle)."""
    loops = []
    try:
        for _ in range(count):
            loops.append(subprocess.Popen(["sh", "-c", "while :; do :; done"], preexec_fn=_die_with_parent))
        yield [p.pid for p in loops]
    finally:
        for p in loops:
            p.kill()
        for p in loops:
            p.wait()
