"""Distributed clocks of velmora.sim from Python: clocks and delays given to
Slave and in network files, the DcInfo records, and a master's DC steps done
with hand-built frames on a manual clock."""
from __future__ import annotations

import pytest

from velmora.sim import Segment, Slave
from velmora.sim.frames import BWR, FPRD, FPWR, FRMW, APWR, Datagram, build, parse
from velmora.sim.network import parse_network

START = 1_000_000_000  # the manual clock when the slaves are added


def send(seg: Segment, *datagrams: Datagram) -> list[Datagram]:
    back = seg.process(build(*datagrams))
    assert back is not None, "frame lost"
    return parse(back)


def u64(value: int) -> bytes:
    return (value % (1 << 64)).to_bytes(8, "little")


def number(seg: Segment) -> None:
    for i in range(len(seg)):
        send(seg, Datagram(APWR, -i, 0x0010, (0x1001 + i).to_bytes(2, "little")))


def test_clock_and_delays_given_to_slaves_show_in_their_records():
    seg = Segment([
        Slave.from_image("el2004", dc={"drift_ppm": 12.5, "uptime_ns": 7_000_000_000},
                         delays={"processing_ns": 410, "forward_ns": 280, "cable_ns": 25}),
        Slave.from_image("el2004", delays={"cable_ns": 40}),
        Slave.from_image("el2004", esc={"dc": False}),
        Slave.from_image("el2004", dc={"uptime_ns": 0}),
    ], clock_ns=START)
    seg.advance_ns(2_000_000)
    first, second, plain, fourth = (s.dc() for s in seg.slaves)
    assert (first.drift_ppm, first.reference, first.propagation_delay_ns) == (12.5, True, 0)
    assert first.local_time_ns == pytest.approx(7_000_000_000 + 2_000_000 * (1 + 12.5e-6), abs=1)
    assert second.propagation_delay_ns == 410 + 40
    assert (plain.dc, plain.propagation_delay_ns, plain.local_time_ns) == (False, None, 0)
    assert fourth.propagation_delay_ns == 410 + 40 + 300 + 10 + 300 + 10
    assert fourth.local_time_ns == pytest.approx(2_000_000 * (1 + fourth.drift_ppm * 1e-6), abs=1)


def test_slaves_left_to_the_defaults_have_clocks_apart():
    seg = Segment([Slave.from_image("el2004") for _ in range(4)], clock_ns=START)
    clocks = seg.dc()
    assert [c.drift_ppm for c in clocks] == [-5, 2, -2, 5]
    assert [c.local_time_ns for c in clocks] == [1_000_000_000 + i * 123_456_789 for i in range(4)]
    assert [c.propagation_delay_ns for c in clocks] == [i * 310 for i in range(4)]


NETWORK = """
[[slave]]
device = "ek1100"
dc = { drift_ppm = -20, uptime_ns = 5_000_000_000 }
delays = { processing_ns = 500, cable_ns = 30 }

[[slave]]
device = "el2004"
delays = { cable_ns = 3 }

[[slave]]
device = "ek1100"
parent = 0
port = 2
delays = { cable_ns = 60 }
"""


def test_network_file_sets_clocks_and_cable_delays():
    seg = parse_network(NETWORK)
    coupler, terminal, branch = (s.dc() for s in seg.slaves)
    assert (coupler.drift_ppm, coupler.reference) == (-20, True)
    assert terminal.propagation_delay_ns == 500 + 3
    # The branch sees the frame after the E-bus round trip: back through the
    # terminal (processing 300 + cable 3 twice) and the coupler's port 1 -> 2.
    assert branch.propagation_delay_ns == 500 + 3 + 300 + 3 + 300 + 60


@pytest.mark.parametrize("entry, message", [
    ('dc = { drift = 3 }', "unknown dc settings: drift"),
    ('delays = { wire_ns = 3 }', "unknown delays: wire_ns"),
    ('dc = { drift_ppm = 20000 }', "drift_ppm must lie within"),
    ('delays = { cable_ns = -1 }', "must not be negative"),
])
def test_network_file_refuses_unknown_or_impossible_timing(entry, message):
    with pytest.raises(ValueError, match=message):
        parse_network(f'[[slave]]\ndevice = "el2004"\n{entry}\n')


RING = """
[segment]
clock_ns = 1_000_000_000
secondary = { slave = "last", port = 1, cable_ns = 77 }

[[slave]]
device = "el2004"

[[slave]]
device = "el2004"
dc = { uptime_ns = 0, drift_ppm = 0 }
"""


def test_secondary_end_cable_times_a_frame_that_comes_round_the_other_way():
    seg = parse_network(RING)
    last = seg.slaves[1]
    last.pull_cable(0)  # the ring is broken: frames from the secondary end are processed
    back = seg.process(build(Datagram(BWR, 0, 0x0900, bytes(4))), end=1)
    assert back is not None and parse(back)[0].wkc == 1
    # In through port 1, 77 ns after it left; port 0 closed, so the
    # processing unit sees it then too. Nothing came in on port 0.
    assert [int.from_bytes(last.read(0x0900 + 4 * p, 4), "little") for p in range(4)] == [0, 77, 0, 0]
    assert int.from_bytes(last.read(0x0918, 8), "little") == 77


def test_run_time_changes_and_the_clock_they_need():
    seg = Segment([Slave.from_image("el2004"), Slave.from_image("el2004")], clock_ns=START)
    seg.slaves[1].set_drift_ppm(-33)
    seg.slaves[1].set_cable_delay(0, 90)
    assert seg.slaves[1].dc().drift_ppm == -33
    assert seg.slaves[1].dc().propagation_delay_ns == 300 + 90
    with pytest.raises(ValueError, match="within"):
        seg.slaves[0].set_drift_ppm(1e6)
    with pytest.raises(ValueError, match="no cable at port 2"):
        seg.slaves[0].set_cable_delay(2, 10)
    with pytest.raises(ValueError, match="forward"):
        seg.advance_ns(-1)
    steady = Segment([Slave.from_image("el2004")])
    with pytest.raises(ValueError, match="not manual"):
        steady.advance_ns(1000)
    before = steady.slaves[0].dc().local_time_ns
    assert steady.slaves[0].dc().local_time_ns > before, "a steady clock runs by itself"


def test_master_steps_align_the_system_times_and_distributions_keep_them_together():
    drifts = [40, -45, 10, -20, 50]
    seg = Segment([Slave.from_image("el2004", dc={"drift_ppm": d}) for d in drifts], clock_ns=START)
    number(seg)
    # Latch the receive times; the system time of the processing unit's
    # time plus the offset is what a read gives in the same frame.
    back = send(seg, Datagram(BWR, 0, 0x0900, bytes(4)), Datagram(FPRD, 0x1002, 0x0910, bytes(8)))
    pu = [int.from_bytes(s.read(0x0918, 8), "little") for s in seg.slaves]
    assert int.from_bytes(back[1].data, "little") == pu[1]
    # Offsets and delays as a master computes them (delays from the truth).
    truth = seg.dc()
    for k in range(1, len(seg)):
        delay = truth[k].propagation_delay_ns
        send(seg, Datagram(FPWR, 0x1001 + k, 0x0928, delay.to_bytes(4, "little")),
             Datagram(FPWR, 0x1001 + k, 0x0920, u64(pu[0] - pu[k] + delay)))
    times = [c.system_time_ns for c in seg.dc()]
    assert max(times) - min(times) <= 2
    # The reference's time, every 1 ms: the loop takes up the drifts.
    for _ in range(3000):
        seg.advance_ns(1_000_000)
        send(seg, Datagram(FRMW, 0x1001, 0x0910, bytes(8)))
    clocks = seg.dc()
    times = [c.system_time_ns for c in clocks]
    assert max(times) - min(times) < 100
    assert [c.distributions for c in clocks] == [0] + [3000] * 4
    for c in clocks[1:]:
        assert c.correction_ppm == pytest.approx(drifts[0] - c.drift_ppm, abs=0.5)
        assert abs(c.difference_ns) < 20


def test_sync_pulses_show_in_the_record():
    seg = Segment([Slave.from_image("el2004", dc={"drift_ppm": 0})], clock_ns=START)
    number(seg)
    now = int.from_bytes(seg.slaves[0].read(0x0910, 8), "little")
    start = now + 500_000
    send(seg, Datagram(FPWR, 0x1001, 0x0990, u64(start)),
         Datagram(FPWR, 0x1001, 0x09A0, (1_000_000).to_bytes(4, "little") + (250_000).to_bytes(4, "little")),
         Datagram(FPWR, 0x1001, 0x0981, b"\x07"))
    seg.advance_ns(500_000 + 4_300_000)
    dc = seg.slaves[0].dc()
    assert dc.cyclic
    assert (dc.sync0.count, dc.sync0.first_ns, dc.sync0.last_ns) == (5, start, start + 4_000_000)
    assert (dc.sync1.count, dc.sync1.first_ns, dc.sync1.last_ns) == (5, start + 250_000, start + 4_250_000)
    assert int.from_bytes(seg.slaves[0].read(0x0990, 8), "little") == start + 5_000_000
