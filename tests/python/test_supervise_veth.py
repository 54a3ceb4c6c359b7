"""Supervision end to end over a veth pair: a served segment of ten slaves
cycles at 1 ms, one of them is power-cycled by an event of its network
file, and velmora.supervise brings it back while the others keep cycling."""
from __future__ import annotations

import time

import pytest

import velmora
from velmora.supervise import Supervisor

pytestmark = pytest.mark.veth

DEVICES = ["ek1100", "el2004", "di4", "el2004", "di4", "el2004", "di4", "el2889", "el2004", "di4"]
RESTARTED = 3  # the fourth slave, an EL2004: outputs only, 2 of the working counter
POWER_CYCLE_MS = 3000
# The served segment is a process of its own: on a loaded machine it may
# answer late, which is not what this test is about.
RECEIVE_US = 20_000


def network_text() -> str:
    slaves = "".join(f'[[slave]]\ndevice = "{d}"\nname = "s{k}"\n\n' for k, d in enumerate(DEVICES))
    return slaves + f'[[event]]\nat_ms = {POWER_CYCLE_MS}\nslave = "s{RESTARTED}"\naction = "power_cycle"\n'


@pytest.fixture
def served_line(tmp_path, served_segment):
    network = tmp_path / "line.toml"
    network.write_text(network_text())
    return served_segment(network, prefix="vs")


def test_a_restarted_slave_comes_back_to_op_and_the_others_lose_no_cycle(served_line, bring_to_op):
    iface, server = served_line
    m = velmora.Master()
    m.open(iface)
    try:
        deadline = time.monotonic() + 15
        while m.config_init() != len(DEVICES):  # the server binds its socket in its own time
            assert server.poll() is None, server.stderr.read()
            assert time.monotonic() < deadline, "the served segment does not answer"
            time.sleep(0.1)
        m.config_map()
        assert bring_to_op(m, receive_us=RECEIVE_US) == velmora.OP_STATE
        full = m.expected_wkc

        events = []
        supervisor = Supervisor(m, on_event=events.append)
        wkcs = []
        next_cycle = time.monotonic()
        end = time.monotonic() + 10
        while time.monotonic() < end and not any(e.kind == "recovered" for e in events):
            m.send_processdata()
            wkc = m.receive_processdata(RECEIVE_US)
            wkcs.append(wkc)
            supervisor.check(wkc)
            next_cycle += 0.001
            time.sleep(max(0.0, next_cycle - time.monotonic()))
        for _ in range(200):  # and it stays there
            m.send_processdata()
            wkcs.append(m.receive_processdata(RECEIVE_US))
            supervisor.check(wkcs[-1])
            time.sleep(0.001)
    finally:
        m.close()

    assert [(e.kind, e.position) for e in events] == [
        ("lost", RESTARTED), ("found", RESTARTED), ("recovered", RESTARTED)]
    short = [w for w in wkcs if w != full]
    assert short, "the power cycle showed in the working counter"
    # A frame lost on the veth pair now and then gives -1; every answered
    # cycle counts all slaves but the restarted one.
    assert set(short) <= {full - 2, -1}
    assert short.count(-1) <= max(3, len(wkcs) // 200)
    assert wkcs[-200:] == [full] * 200
