"""End to end over a veth pair: `python -m velmora.sim serve` answers on one
end in its own process; the test talks to the other end through a raw packet
socket with hand-built frames."""
from __future__ import annotations

import os
import select
import socket
import subprocess
import sys
import time

import pytest

from velmora.sim import NETWORKS_DIR
from velmora.sim.frames import APRD, BRD, ETHERTYPE, Datagram, build, parse

pytestmark = pytest.mark.veth

SOL_PACKET = 263
PACKET_OUTGOING = 4
PACKET_IGNORE_OUTGOING = 23


@pytest.fixture
def veth_pair():
    master_end = f"vmm{os.getpid() % 100000}"
    segment_end = f"vms{os.getpid() % 100000}"
    add = subprocess.run(
        ["ip", "link", "add", master_end, "type", "veth", "peer", "name", segment_end],
        capture_output=True, text=True,
    )
    if add.returncode != 0:
        pytest.skip(f"the kernel refused a veth pair: {add.stderr.strip()}")
    try:
        for name in (master_end, segment_end):
            subprocess.run(["ip", "link", "set", name, "up"], check=True)
        yield master_end, segment_end
    finally:
        subprocess.run(["ip", "link", "del", master_end], capture_output=True)


@pytest.fixture
def served(veth_pair):
    master_end, segment_end = veth_pair
    server = subprocess.Popen(
        [sys.executable, "-m", "velmora.sim", "serve", "--iface", segment_end,
         str(NETWORKS_DIR / "line.toml")],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETHERTYPE))
    try:
        sock.setsockopt(SOL_PACKET, PACKET_IGNORE_OUTGOING, 1)
        sock.bind((master_end, ETHERTYPE))
        yield sock, server
    finally:
        sock.close()
        server.terminate()
        try:
            server.wait(timeout=5)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def exchange(sock: socket.socket, frame: bytes, timeout: float = 0.5) -> bytes | None:
    sock.send(frame)
    deadline = time.monotonic() + timeout
    while (left := deadline - time.monotonic()) > 0:
        if not select.select([sock], [], [], left)[0]:
            break
        data, address = sock.recvfrom(2048)
        if address[2] != PACKET_OUTGOING:
            return data
    return None


def first_answer(sock, server, frame):
    """Retries until the server has bound its socket (it starts in its own time)."""
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        if server.poll() is not None:
            pytest.fail(f"server ended: {server.stderr.read()}")
        answer = exchange(sock, frame, 0.2)
        if answer is not None:
            return answer
    pytest.fail("no answer from the served segment")


def test_served_segment_answers_broadcast_and_auto_increment_reads(served):
    sock, server = served
    brd = parse(first_answer(sock, server, build(Datagram(BRD, 0, 0x0000, b"\x00\x00"))))[0]
    assert brd.wkc == 4, "EK1100, EL2004, EL2828, EL2889"
    assert brd.adp == 4

    aprd = parse(exchange(sock, build(Datagram(APRD, 0xFFFF, 0x0000, b"\x00"))))[0]
    assert (aprd.wkc, aprd.data) == (1, b"\x11"), "type register of the second slave"

    # A frame whose datagram runs past its end is destroyed, not answered.
    broken = bytearray(build(Datagram(BRD, 0, 0, b"\x00\x00")))
    broken[22] = 0xF0  # length low byte: far beyond the frame
    assert exchange(sock, bytes(broken), 0.2) is None
    assert parse(exchange(sock, build(Datagram(BRD))))[0].wkc == 4
