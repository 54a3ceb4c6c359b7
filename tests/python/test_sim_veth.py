"""End to end over a veth pair: `python -m velmora.sim serve` answers on one
end in its own process; the test talks to the other end through a raw packet
socket with hand-built frames."""
from __future__ import annotations

import select
import socket
import time

import pytest

from velmora.sim import NETWORKS_DIR
from velmora.sim.frames import APRD, BRD, ETHERTYPE, Datagram, build, parse

pytestmark = pytest.mark.veth

SOL_PACKET = 263
PACKET_OUTGOING = 4
PACKET_IGNORE_OUTGOING = 23


@pytest.fixture
def served(served_segment):
    master_end, server = served_segment(NETWORKS_DIR / "line.toml", prefix="vm")
    # Protocol 0 until bound, so that no frame of another interface is queued.
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, 0)
    try:
        sock.setsockopt(SOL_PACKET, PACKET_IGNORE_OUTGOING, 1)
        sock.bind((master_end, ETHERTYPE))
        yield sock, server
    finally:
        sock.close()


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
