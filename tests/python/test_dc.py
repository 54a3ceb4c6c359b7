"""Distributed clocks from Python: config_dc, dc_sync, dc_time and the tools of velmora.dc."""
import random
import time

import pytest

import velmora
from velmora import velmora as vm
from velmora.dc import SyncAligner, compensate_drift


def test_closed_master_refuses_before_any_traffic():
    m = velmora.Master()
    with pytest.raises(vm.NetworkInterfaceNotOpenError):
        m.config_dc()
    with pytest.raises(vm.NetworkInterfaceNotOpenError):
        compensate_drift(m)


@pytest.mark.parametrize(
    "args, activation, cycle0, cycle1",
    [
        ((True, 1_000_000), 0x03, 1_000_000, None),
        ((True, 1_000_000, 250_000), 0x03, 1_000_000, None),
        ((True, 1_000_000, 0, 0), 0x07, 1_000_000, 0),  # an explicit SYNC1 of 0 still selects SYNC1
        ((1, 2_000_000, -100, 500_000), 0x07, 2_000_000, 500_000),
        ((False, 1_000_000), 0x00, 1_000_000, None),
    ],
)
def test_dc_sync_programs_activation_and_cycles(open_master, args, activation, cycle0, cycle1):
    m, seg = open_master("el2004")
    assert m.config_init() == 1
    assert m.config_dc() == 1
    esc = seg.slaves[0]
    esc.write(0x09A4, (123).to_bytes(4, "little"))
    assert m.slaves[0].dc_sync(*args) is None
    assert esc.peek(0x0981, 1)[0] == activation
    assert int.from_bytes(esc.peek(0x09A0, 4), "little") == cycle0
    assert int.from_bytes(esc.peek(0x09A4, 4), "little") == (123 if cycle1 is None else cycle1)


def test_dc_sync_converts_its_arguments_like_the_other_methods(open_master):
    m, _ = open_master("el2004")
    assert m.config_init() == 1
    s = m.slaves[0]
    with pytest.raises(TypeError):
        s.dc_sync("yes", 1000)
    with pytest.raises(OverflowError):
        s.dc_sync(True, -1)
    with pytest.raises(OverflowError):
        s.dc_sync(True, 1000, 0, 2**32)
    with pytest.raises(TypeError):
        s.dc_sync(True)
    m.close()
    with pytest.raises(vm.NetworkInterfaceNotOpenError):
        s.dc_sync(True, 1000)


def test_compensation_without_reference_says_what_to_do(open_master):
    m, _ = open_master("el2004")
    assert m.config_init() == 1
    with pytest.raises(RuntimeError, match="config_dc"):
        compensate_drift(m, batch=10)
    with pytest.raises(TypeError):
        compensate_drift(object())


class _Plant:
    """A master cycling against a reference clock: its sleep has jitter and
    its clock runs `drift_ppm` off the reference. Returns dc_time per cycle."""

    def __init__(self, cycle, drift_ppm, jitter_ns, start_phase, seed=7):
        self.cycle = cycle
        self.rate = 1 + drift_ppm * 1e-6
        self.jitter = jitter_ns
        self.t = 10**12 + start_phase  # reference time of the frame
        self.random = random.Random(seed)

    def next(self, correction):
        period = (self.cycle + correction) * self.rate + self.random.uniform(-self.jitter, self.jitter)
        self.t += int(period)
        return self.t


@pytest.mark.parametrize("drift_ppm", [-80, 0, 50])
@pytest.mark.parametrize("offset", [-200_000, 0, 300_000])
def test_aligner_holds_the_frames_at_the_chosen_offset_to_sync0(drift_ppm, offset):
    cycle, shift = 1_000_000, 50_000
    aligner = SyncAligner(cycle, offset_ns=offset, shift_ns=shift)
    plant = _Plant(cycle, drift_ppm, jitter_ns=5_000, start_phase=470_000)
    correction, errors = 0, []
    for n in range(60_000):  # one minute at 1 ms
        dc_time = plant.next(correction)
        correction = aligner.update(dc_time)
        if n >= 500:
            errors.append(aligner.error_ns)
    assert max(abs(e) for e in errors) < 20_000
    # The frame's phase within the cycle is what was asked for.
    assert abs((dc_time - shift - offset + cycle // 2) % cycle - cycle // 2) < 20_000


def test_aligner_wraps_the_phase_and_limits_its_correction():
    a = SyncAligner(1_000_000, offset_ns=0)
    assert a.phase_error(10_000_000 + 999_000) == -1_000
    assert a.phase_error(10_000_000 + 1_000) == 1_000
    assert a.phase_error(10_000_000 + 500_000) == 500_000
    limited = SyncAligner(1_000_000, limit_ns=50_000)
    for _ in range(100):
        assert limited.update(10_000_000 + 400_000) == -50_000
    # No wind-up: once the frames are on time, the correction is small.
    assert abs(limited.update(10_000_000)) < 1_000
    with pytest.raises(ValueError):
        SyncAligner(0)


# ---- against the virtual segment's clocks ----

from velmora.sim import Segment, Slave  # noqa: E402


def _slave(device, **options):
    # No EEPROM or state-change waits: manual clocks move only when a test moves them.
    return Slave.from_image(device, eeprom_busy_us=0, state_transition_us=0, **options)


NO_DC = {"esc": {"dc": False}}

# Topologies from real device images: (devices with options, expected DC flags).
TOPOLOGIES = {
    "line": [("el2262", {}), ("el2262", {}), ("el2004", {}), ("el2262", {})],
    "junction with a branch": [
        ("ek1100", {"name": "coupler"}), ("el2262", {}), ("el2004", {}),
        ("ek1100", {"name": "coupler2", "parent": "coupler", "port": 2}), ("el2262", {}), ("akd", {}),
    ],
    "a slave without DC in the middle": [("el2262", {}), ("el2004", NO_DC), ("el2262", {}), ("el2262", {})],
    # The E-bus branch ends in a slave without DC; the branch on port 2 follows it.
    "a branch whose end has no DC": [
        ("ek1100", {"name": "coupler"}), ("el2262", {}), ("el2004", NO_DC),
        ("ek1100", {"name": "coupler2", "parent": "coupler", "port": 2}), ("el2262", {}),
    ],
}


def _ns_since_2000():
    return time.time_ns() - 946684800 * 10**9


@pytest.mark.parametrize("topology", TOPOLOGIES)
def test_config_dc_finds_the_delays_the_segment_has_and_aligns_every_clock(topology):
    seg = Segment([_slave(d, **o) for d, o in TOPOLOGIES[topology]])
    m = velmora.Master()
    m.open(seg.attach())
    try:
        assert m.config_init() == len(seg)
        before = _ns_since_2000()
        assert m.config_dc() == 1
        clocks = seg.dc()  # every slave at one instant
        after = _ns_since_2000()
        dc_slaves = [k for k, c in enumerate(clocks) if c.propagation_delay_ns is not None]
        (reference,) = [k for k, c in enumerate(clocks) if c.reference]
        for k in dc_slaves:
            written = int.from_bytes(seg.slaves[k].peek(0x0928, 4), "little", signed=True)
            if k == reference:
                continue
            assert abs(written - clocks[k].propagation_delay_ns) <= 5, f"slave {k}"
        # Each offset comes from the moment the latch frame passed that slave:
        # a slave's system time trails the reference's by its delay, until
        # the time control loop, told the delay, takes it up.
        for k in dc_slaves:
            trail = clocks[reference].system_time_ns - clocks[k].system_time_ns
            assert abs(trail - (clocks[k].propagation_delay_ns or 0)) < 200, f"slave {k}"
        assert before - 1_000_000 <= clocks[reference].system_time_ns <= after + 1_000_000
    finally:
        m.close()
        seg.detach()


def test_sync0_fires_at_the_programmed_start_and_period():
    seg = Segment([_slave("el2262", dc={"drift_ppm": 0})], clock_ns=10**9)
    m = velmora.Master()
    m.open(seg.attach())
    try:
        assert m.config_init() == 1 and m.config_dc() == 1
        esc = seg.slaves[0]
        # The system time starts from the wall clock; in the middle of a
        # millisecond, the few nanoseconds the master's read of it takes
        # cannot carry it over the next cycle boundary.
        seg.advance_ns((500_000 - esc.dc().system_time_ns) % 1_000_000)
        now = esc.dc().system_time_ns
        m.slaves[0].dc_sync(True, 1_000_000, 250_000)
        start = int.from_bytes(esc.peek(0x0990, 8), "little")
        # 100 ms ahead, on a cycle boundary, then shifted.
        assert start == (now + 100_000_000) // 1_000_000 * 1_000_000 + 1_000_000 + 250_000
        seg.advance_ns(start - now + 4_500_000)
        sync0 = esc.dc().sync0
        assert (sync0.count, sync0.first_ns, sync0.last_ns) == (5, start, start + 4_000_000)
        m.slaves[0].dc_sync(False, 1_000_000)
        seg.advance_ns(10_000_000)
        assert esc.dc().sync0.count == 5, "deactivated: no more pulses"
    finally:
        m.close()
        seg.detach()


def test_a_minute_of_cycles_keeps_clocks_within_100_ns_and_frames_at_their_offset_to_sync0():
    """Ten slaves whose crystals run up to 50 ppm apart; the master's own
    clock is 30 ppm off and its sleep has +-5 us of jitter. The cycle's
    distribution holds the clocks together; SyncAligner holds the frames
    200 us before SYNC0."""
    drifts = [-50 + 100 * k / 9 for k in range(10)]
    seg = Segment([_slave("el2262", dc={"drift_ppm": d}) for d in drifts], clock_ns=10**9)
    m = velmora.Master()
    m.open(seg.attach())
    try:
        assert m.config_init() == 10
        m.config_map()
        assert m.config_dc() == 1
        cycle, offset = 1_000_000, -200_000
        for s in m.slaves:
            s.dc_sync(True, cycle)
        aligner = SyncAligner(cycle, offset_ns=offset)
        jitter = random.Random(3)
        correction, worst_difference, worst_error = 0, 0, 0
        for n in range(60_000):
            period = (cycle + correction) * (1 + 30e-6) + jitter.uniform(-5_000, 5_000)
            seg.advance_ns(int(period))
            m.send_processdata()
            assert m.receive_processdata(2000) > 0
            correction = aligner.update(m.dc_time)
            if n >= 5_000:  # after settling
                worst_error = max(worst_error, abs(aligner.error_ns))
                if n % 100 == 0:
                    times = [c.system_time_ns for c in seg.dc()]
                    worst_difference = max(worst_difference, max(times) - min(times))
        assert worst_difference < 100
        assert worst_error < 20_000
        # SYNC0 fires on the slaves' common time: the last pulses agree.
        last = {c.sync0.last_ns for c in seg.dc()}
        assert len(last) == 1
    finally:
        m.close()
        seg.detach()


def test_drift_compensation_settles_a_line_and_the_cycle_keeps_it_settled():
    drifts = [-50 + 100 * k / 9 for k in range(10)]
    seg = Segment([Slave.from_image("el2262", dc={"drift_ppm": d}) for d in drifts])
    m = velmora.Master()
    m.open(seg.attach())
    try:
        assert m.config_init() == 10
        m.config_map()
        assert m.config_dc() == 1
        seen = []
        result = compensate_drift(m, progress=lambda sent, worst: seen.append((sent, worst)))
        assert result.settled and 0 <= result.worst_difference_ns <= 100
        assert seen and seen[-1] == (result.distributions, result.worst_difference_ns)
        assert sorted(result.differences_ns) == list(range(1, 11)), "every DC slave, the reference too"
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline:
            m.send_processdata()
            m.receive_processdata(2000)
            time.sleep(0.001)
        times = [c.system_time_ns for c in seg.dc()]
        assert max(times) - min(times) < 100
    finally:
        m.close()
        seg.detach()
