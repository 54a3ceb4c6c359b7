"""Distributed clocks from Python: config_dc, dc_sync, dc_time and the tools of velmora.dc."""
import random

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
