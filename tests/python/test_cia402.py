"""velmora.cia402 against simulated CiA 402 drives: the state machine from
the statusword's bits, enabling and faults through the process data of a
running cycle, modes, the remapping and its fallback, and motion written by
the cycle thread (jerk-limited moves, coordinated axes, streams)."""
import array
import time

import pytest

import velmora
from velmora import cia402
from velmora.cia402 import DriveError, Mode, State
from velmora.velmora import _cycle


@pytest.mark.parametrize("statusword, state", [
    (0x0000, State.NOT_READY_TO_SWITCH_ON),
    (0x0250, State.SWITCH_ON_DISABLED),
    (0x0231, State.READY_TO_SWITCH_ON),
    (0x0233, State.SWITCHED_ON),
    (0x1637, State.OPERATION_ENABLED),  # with target reached and the mode's bit 12
    (0x0217, State.QUICK_STOP_ACTIVE),
    (0x021F, State.FAULT_REACTION_ACTIVE),
    (0x0218, State.FAULT),
    (0xFF40 & ~0x0030 | 0x0040, State.SWITCH_ON_DISABLED),  # manufacturer bits ignored
])
def test_the_statusword_names_the_state_by_its_bits_alone(statusword, state):
    assert State.from_statusword(statusword) is state


def test_a_statusword_of_no_state_is_refused():
    with pytest.raises(ValueError, match="0x0001 names no CiA 402 state"):
        State.from_statusword(0x0001)


@pytest.mark.parametrize("code, text", [
    (0x8611, "following error"),
    (0x2310, "continuous overcurrent"),
    (0x7305, "incremental sensor 1 fault"),
    (0x3211, "DC link over-voltage (0x3211)"),
    (0x4999, "temperature (0x4999)"),
    (0xFF12, "device specific"),
])
def test_error_codes_have_the_profiles_texts(code, text):
    assert cia402.error_text(code) == text


def to_op(m):
    m.config_map()
    assert m.state_check(velmora.SAFEOP_STATE, 500_000) == velmora.SAFEOP_STATE
    m.send_processdata()
    m.receive_processdata(2000)
    m.state = velmora.OP_STATE
    m.write_state()
    assert m.state_check(velmora.OP_STATE, 500_000) == velmora.OP_STATE


@pytest.fixture
def axes(open_master):
    """Two drives mapped by their axes, in OP, with a 1 ms cycle running:
    (master, segment, [axis, axis])."""
    made = []

    def factory(*options, period_us=1000):
        m, seg = open_master(*(["cia402"] * len(options)), **{f"s{i}": o for i, o in enumerate(options)})
        assert m.config_init() == len(options)
        axes = [cia402.Axis(m, i, velocity=400_000, acceleration=4e6, jerk=8e7) for i in range(len(options))]
        to_op(m)
        cycle = velmora.Cycle(m, period_us=period_us).start()
        made.append(cycle)
        return m, seg, axes

    yield factory
    for cycle in made:
        cycle.stop()


def test_enable_goes_through_the_states_and_disable_and_quick_stop_leave_operation(axes):
    m, seg, (a,) = axes({"drive": True})
    assert a.remapped
    assert a.state in (State.NOT_READY_TO_SWITCH_ON, State.SWITCH_ON_DISABLED)
    a.enable()
    assert a.state is State.OPERATION_ENABLED
    assert seg.slaves[0].drive.state == "operation enabled"
    a.disable()
    assert a.state is State.SWITCH_ON_DISABLED
    a.enable()
    assert a.quick_stop() in (State.QUICK_STOP_ACTIVE, State.SWITCH_ON_DISABLED)
    a.enable()  # from Quick stop active too
    assert a.state is State.OPERATION_ENABLED


@pytest.mark.parametrize("fault, code, text", [
    ("overcurrent", 0x2310, "continuous overcurrent"),
    ("following_error", 0x8611, "following error"),
])
def test_a_fault_is_never_silent_and_resets_once_its_cause_is_gone(axes, fault, code, text):
    m, seg, (a,) = axes({"drive": True})
    a.enable()
    a.mode = Mode.CSP
    drive = seg.slaves[0].drive
    drive.inject_fault(fault)
    with pytest.raises(DriveError) as raised:
        a.move_to(a.position_actual + 1000).wait(2)
    e = raised.value
    assert e.state in (State.FAULT_REACTION_ACTIVE, State.FAULT)
    assert (e.error_code, e.error_text) == (code, text)
    assert f"0x{code:04X} {text}" in str(e)
    with pytest.raises(DriveError, match="in Fault: call fault_reset"):
        a.enable()
    if fault == "overcurrent":
        with pytest.raises(DriveError, match="fault_reset.. did not reach SWITCH_ON_DISABLED"):
            a.fault_reset(timeout=0.2)  # the cause is still there
    drive.clear_fault()
    a.fault_reset()
    a.enable()
    assert a.state is State.OPERATION_ENABLED


def test_without_a_cycle_what_needs_cyclic_data_says_so(open_master):
    m, seg = open_master("cia402", s0={"drive": True})
    m.config_init()
    a = cia402.Axis(m, 0)
    to_op(m)
    assert isinstance(a.state, State)  # read by SDO
    for call in (a.enable, a.disable, a.fault_reset, lambda: a.stream(array.array("i", [1]))):
        with pytest.raises(DriveError, match="needs cyclic data: start a velmora.Cycle"):
            call()


def test_modes_are_confirmed_and_unsupported_ones_refused(axes):
    m, seg, (a,) = axes({"drive": {"modes": [1, 8, 9]}})
    assert a.supported_modes() == {Mode.PP, Mode.CSP, Mode.CSV}
    for mode in (Mode.CSV, Mode.PP, Mode.CSP):
        a.mode = mode
        assert a.mode is mode
        assert seg.slaves[0].drive.mode == mode
    with pytest.raises(DriveError, match="does not support CST"):
        a.mode = Mode.CST
    # The drive takes only the targets of its modes into the mapping.
    assert "target_torque" not in a.layout()


def test_a_drive_that_refuses_the_mapping_keeps_its_own_and_the_axis_uses_it(axes):
    # Room for two bytes per PDO: the controlword and statusword alone.
    m, seg, (a,) = axes({"drive": {"max_pdo_bytes": 2}})
    assert set(a.layout()) == {"controlword", "statusword"}
    a.enable()  # by the process data, and the rest by SDO
    assert a.state is State.OPERATION_ENABLED
    assert a.position_actual == seg.slaves[0].drive.position


def test_a_move_in_csp_is_jerk_limited_and_ends_at_its_target(axes):
    m, seg, (a,) = axes({"drive": True})
    a.enable()
    a.mode = Mode.CSP
    start = a.position_actual
    t0 = time.monotonic()
    a.move_to(start + 200_000).wait(10)
    took = time.monotonic() - t0
    # The minimum time for these limits is about 0.6 s (cruise at 400000 counts/s).
    assert 0.5 < took < 3
    assert a.target_position == start + 200_000
    time.sleep(0.05)
    assert abs(seg.slaves[0].drive.position - (start + 200_000)) < 200
    assert seg.slaves[0].drive.state == "operation enabled"


def test_a_coordinated_move_ends_on_both_axes_in_the_same_cycle(axes):
    m, seg, (a, b) = axes({"drive": True}, {"drive": True})
    for axis in (a, b):
        axis.enable()
        axis.mode = Mode.CSP
    motion = cia402.move_together({a: a.position_actual + 300_000, b: b.position_actual - 50_000})
    # Sampled while it runs: the two demands are at the same fraction of
    # their ways (one profile, stretched), and both end together.
    starts = (a.target_position, b.target_position)
    fractions = []
    while not motion.done:
        pa, pb = a.target_position, b.target_position
        fractions.append(((pa - starts[0]) / 300_000, (pb - starts[1]) / -50_000))
        time.sleep(0.02)
    motion.wait(1)
    assert (a.target_position - starts[0], b.target_position - starts[1]) == (300_000, -50_000)
    # The longer way sets the time: ramps of 0.15 s (jerk phases of 0.05 s)
    # covering 60000 counts, 0.6 s of cruise at 400000 counts/s: 900 cycles.
    assert motion.cycles == 900
    assert len(fractions) > 5
    assert all(abs(fa - fb) < 0.02 for fa, fb in fractions), fractions


def test_a_stream_of_velocities_reaches_the_drive_without_python_per_cycle(axes):
    m, seg, (a,) = axes({"drive": True})
    a.enable()
    a.mode = Mode.CSV
    ramp = array.array("i", [i * 200 for i in range(1000)])  # one second up to 199800 counts/s
    assert a.stream(ramp) == 1000
    time.sleep(0.3)  # Python does nothing for the cycle meanwhile
    assert 0 < a.target_velocity < 199_800
    deadline = time.monotonic() + 5
    while a.underruns == 0 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert a.target_velocity == 199_800  # the last setpoint holds
    assert abs(seg.slaves[0].drive.velocity - 199_800) < 20_000
    a.target_velocity = 0
    assert a.target_velocity == 0


def test_profile_position_runs_the_new_setpoint_handshake(axes):
    m, seg, (a,) = axes({"drive": True})
    a.enable()
    a.mode = Mode.PP
    start = a.position_actual
    a.move_to(start + 50_000, velocity=200_000, acceleration=2_000_000).wait(5)
    assert abs(a.position_actual - (start + 50_000)) < 500
    assert a.statusword & cia402.SW_TARGET_REACHED


def test_homing_on_the_current_position_sets_the_home_offset(axes):
    m, seg, (a,) = axes({"drive": True})
    a.enable()
    a.home(method=37, offset=1234, timeout=5)
    assert a.position_actual == 1234


def test_several_drives_are_enabled_side_by_side_and_a_faulty_one_is_named(axes):
    m, seg, (a, b) = axes({"drive": True}, {"drive": True})
    seg.slaves[1].drive.inject_fault("encoder_loss")
    with pytest.raises(DriveError) as raised:
        cia402.enable_all([a, b])
    assert raised.value.position == b.position
    assert raised.value.error_code == seg.slaves[1].drive.error_code != 0
    seg.slaves[1].drive.clear_fault()
    b.fault_reset()
    cia402.enable_all([a, b])
    assert [a.state, b.state] == [State.OPERATION_ENABLED] * 2


def test_the_outputs_keep_the_mode_the_drive_had_and_a_move_settles_in_its_window(axes):
    m, seg, (a,) = axes({"drive": {"mode": 8}})
    a.enable()
    assert a.mode is Mode.CSP, "the mode byte of the new map took the drive out of its mode"
    target = a.position_actual + 30_000
    a.move_to(target).wait(5, settle=True)
    assert abs(a.position_actual - target) <= a._position_window()


@pytest.mark.parametrize("device", ["el2004", "hbm-clipx"])
def test_a_slave_that_is_no_drive_is_refused_as_an_axis(open_master, device):
    m, seg = open_master(device)
    assert m.config_init() == 1
    m.slaves[0].state_check(velmora.PREOP_STATE, 500_000)
    with pytest.raises(DriveError, match="is not a CiA 402 drive"):
        cia402.Axis(m, 0)


def test_with_distributed_clocks_the_drives_take_the_cycles_setpoints_at_sync0(open_master):
    m, seg = open_master("cia402", "cia402", s0={"drive": True}, s1={"drive": True})
    assert m.config_init() == 2
    axes = [cia402.Axis(m, k, velocity=400_000, acceleration=4e6, jerk=8e7) for k in range(2)]
    m.config_map()
    assert m.config_dc()
    for axis in axes:
        axis.slave.dc_sync(True, 1_000_000)
    to_op(m)
    with velmora.Cycle(m, period_us=1000, dc=True):
        cia402.enable_all(axes)
        for axis in axes:
            axis.mode = Mode.CSP
        targets = {a: a.position_actual + 100_000 for a in axes}
        cia402.move_together(targets).wait(5, settle=True)
    for axis, esc in zip(axes, seg.slaves):
        facts = esc.drive.facts()
        assert facts["sync0_samples"] > 100 and facts["frame_samples"] == 0, facts
        assert abs(facts["position"] - targets[axis]) <= axis._position_window()
