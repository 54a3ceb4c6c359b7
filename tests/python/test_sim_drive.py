"""The simulated CiA 402 drive driven through the real master: its objects
over SDO, the state machine from the controlword, faults and their
emergencies, the CiA 301 PDO mapping procedure, cyclic position mode over
process data sampled at frames or at SYNC0, leaving OP, and the network
file's drives."""
import struct
import time

import pytest

import velmora
from velmora import sim
from velmora import velmora as vm

# The default PDOs: 0x1600 and 0x1A00.
OUTPUTS = struct.Struct("<HiihBx")     # controlword, target position, velocity, torque, mode
INPUTS = struct.Struct("<HiihbxiIH")  # statusword, position, velocity, torque, mode, following error, inputs, error

SHUTDOWN, SWITCH_ON, ENABLE, DISABLE_VOLTAGE, QUICK_STOP, FAULT_RESET = 0x06, 0x07, 0x0F, 0x00, 0x02, 0x80


def u16(value):
    return struct.pack("<H", value)


def read_u16(slave, index, subindex=0):
    return struct.unpack("<H", slave.sdo_read(index, subindex, size=2))[0]


def wait_statusword(slave, expected, mask=0xFFFF, seconds=2.0):
    """Reads 0x6041 until (statusword & mask) == expected; returns the last value."""
    end = time.monotonic() + seconds
    while True:
        sw = read_u16(slave, 0x6041)
        if sw & mask == expected or time.monotonic() > end:
            return sw
        time.sleep(0.002)


@pytest.fixture
def drive(open_master):
    """A master in PRE-OP with one drive, the drive ready (Switch on
    disabled): (master, its slave, the emulated slave; its drive is .drive)."""

    def factory(device="cia402", **options):
        m, seg = open_master(device, s0=options)
        assert m.config_init() == 1
        slave = m.slaves[0]
        slave.state_check(velmora.PREOP_STATE, 100000)
        assert wait_statusword(slave, 0x0250) == 0x0250
        return m, slave, seg.slaves[0]

    return factory


def to_op(m, slave, outputs):
    m.state = velmora.SAFEOP_STATE
    m.write_state()
    assert m.state_check(velmora.SAFEOP_STATE, 200000) == velmora.SAFEOP_STATE
    slave.output = outputs
    m.send_processdata()
    m.receive_processdata(20000)
    m.state = velmora.OP_STATE
    m.write_state()
    assert m.state_check(velmora.OP_STATE, 200000) == velmora.OP_STATE


def exchange(m, slave, controlword, target=0, mode=8, cycles=1, period=0.001):
    """Cycles with the default RxPDO; returns the last TxPDO, unpacked."""
    for _ in range(cycles):
        slave.output = OUTPUTS.pack(controlword, target, 0, 0, mode)
        m.send_processdata()
        m.receive_processdata(20000)
        time.sleep(period)
    return INPUTS.unpack(slave.input)


# ---------------------------------------------------------------------------
# Objects and state machine over SDO


@pytest.mark.parametrize(
    "index, subindex, fmt, value",
    [
        (0x6502, 0, "<I", 0x03AD),    # PP, PV, PT, HM, CSP, CSV, CST
        (0x6041, 0, "<H", 0x0250),    # Switch on disabled, voltage enabled, remote
        (0x6061, 0, "<b", 8),         # CSP at power-up
        (0x1C12, 1, "<H", 0x1600),
        (0x1C13, 1, "<H", 0x1A00),
        (0x1600, 1, "<I", 0x60400010),
        (0x1A00, 2, "<I", 0x60640020),
        (0x605A, 0, "<h", 2),
        (0x6098, 0, "<b", 0),
        (0x60C2, 2, "<b", -3),
        (0x1008, 0, None, b"Servo drive (CiA 402)"),
    ],
)
def test_the_drive_serves_its_profile_objects(drive, index, subindex, fmt, value):
    _, slave, _ = drive()
    data = slave.sdo_read(index, subindex)
    assert (data if fmt is None else struct.unpack(fmt, data)[0]) == value


@pytest.mark.parametrize(
    "index, data, abort",
    [
        (0x6060, b"\x0b", 0x06090030),          # no such mode
        (0x6098, b"\x15", 0x06090030),          # homing method 21 is not supported
        (0x605A, struct.pack("<h", 9), 0x06090031),
        (0x605D, struct.pack("<h", 0), 0x06090032),
        (0x6041, u16(0), 0x06010002),           # read only
        (0x6040, b"\x06", 0x06070010),          # a controlword is 16 bits
    ],
)
def test_values_the_drive_cannot_take_are_refused_with_their_abort_code(drive, index, data, abort):
    _, slave, _ = drive()
    with pytest.raises(vm.SdoError) as info:
        slave.sdo_write(index, 0, data)
    assert info.value.abort_code == abort


def test_controlword_over_sdo_walks_the_state_machine(drive):
    _, slave, esc = drive()
    sim_drive = esc.drive
    steps = [
        (SHUTDOWN, 0x0231, "ready to switch on"),
        (SWITCH_ON, 0x0233, "switched on"),
        (ENABLE, 0x1237, "operation enabled"),      # CSP: bit 12, the drive follows
        (SWITCH_ON, 0x0233, "switched on"),         # disable operation
        (SHUTDOWN, 0x0231, "ready to switch on"),
        (ENABLE, 0x1237, "operation enabled"),      # switch on + enable operation: 3 then 4
        (QUICK_STOP, 0x0250, "switch on disabled"),  # quick stop ramp at standstill, then 12
        (SHUTDOWN, 0x0231, "ready to switch on"),
        (DISABLE_VOLTAGE, 0x0250, "switch on disabled"),
    ]
    for controlword, statusword, state in steps:
        slave.sdo_write(0x6040, 0, u16(controlword))
        assert wait_statusword(slave, statusword) == statusword, hex(controlword)
        assert sim_drive.state == state


def test_mode_written_over_sdo_shows_in_the_display(drive):
    _, slave, esc = drive()
    sim_drive = esc.drive
    slave.sdo_write(0x6060, 0, b"\x01")
    end = time.monotonic() + 1
    while slave.sdo_read(0x6061, 0) != b"\x01" and time.monotonic() < end:
        time.sleep(0.002)
    assert slave.sdo_read(0x6061, 0) == b"\x01"
    assert sim_drive.mode == 1


@pytest.mark.parametrize(
    "fault, code, register",
    [("overcurrent", 0x2310, 0x03), ("encoder_loss", 0x7305, 0x21), ("following_error", 0x8611, 0x21)],
)
def test_injected_fault_sends_its_emergency_and_resets_only_once_cleared(drive, fault, code, register):
    _, slave, esc = drive()
    sim_drive = esc.drive
    emergencies = []
    slave.add_emergency_callback(emergencies.append)
    for controlword in (SHUTDOWN, SWITCH_ON, ENABLE):
        slave.sdo_write(0x6040, 0, u16(controlword))
    assert wait_statusword(slave, 0x0027, 0x006F) & 0x006F == 0x0027
    sim_drive.inject_fault(fault)
    assert wait_statusword(slave, 0x0008, 0x004F) & 0x004F == 0x0008
    assert read_u16(slave, 0x603F) == code
    assert slave.sdo_read(0x1001, 0) == bytes([register])
    assert [(e.error_code, e.error_reg) for e in emergencies] == [(code, register)]
    assert sim_drive.faults == [fault]
    # Reset on a rising edge of bit 7, refused while the cause is there.
    slave.sdo_write(0x6040, 0, u16(FAULT_RESET))
    slave.sdo_write(0x6040, 0, u16(0))
    time.sleep(0.01)
    assert sim_drive.state == "fault"
    sim_drive.clear_fault()
    slave.sdo_write(0x6040, 0, u16(FAULT_RESET))
    assert wait_statusword(slave, 0x0250) == 0x0250
    assert read_u16(slave, 0x603F) == 0
    assert [(e.error_code, e.error_reg) for e in emergencies][1:] == [(0x0000, 0x00)], "error reset"


@pytest.mark.parametrize(
    "act, index, fmt, mask, expected",
    [
        (lambda d: d.set_switches(home=-5), 0x60FD, "<I", 0x7, 0x4),             # at and above the home switch
        (lambda d: d.set_switches(negative=0, positive=10), 0x60FD, "<I", 0x7, 0x1),
        (lambda d: d.set_load(position=123456), 0x6064, "<i", -1, 123456),
        (lambda d: d.set_supply(main_power=False), 0x6041, "<H", 0x0010, 0x0000),  # voltage enabled off
        (lambda d: d.set_supply(warning=True), 0x6041, "<H", 0x0090, 0x0090),
    ],
)
def test_the_simulators_hands_show_in_the_drives_objects(drive, act, index, fmt, mask, expected):
    _, slave, esc = drive()
    act(esc.drive)
    time.sleep(0.002)
    slave.sdo_read(0x6041, 0)  # the drive runs on
    assert struct.unpack(fmt, slave.sdo_read(index, 0))[0] & mask == expected


# ---------------------------------------------------------------------------
# PDO mapping


def test_pdo_mapping_follows_the_cia301_procedure_and_the_layout_follows_it(drive):
    m, slave, esc = drive()
    sim_drive = esc.drive
    steps = [
        (0x1601, 1, struct.pack("<I", 0x60400010), 0x06010003),  # sub 0 must be 0 first
        (0x1601, 0, b"\x00", None),
        (0x1601, 1, struct.pack("<I", 0x60640020), 0x06040041),  # position actual is no RxPDO object
        (0x1601, 1, struct.pack("<I", 0x60400010), None),
        (0x1601, 2, struct.pack("<I", 0x60FF0020), None),
        (0x1601, 0, b"\x02", None),
        (0x1A01, 0, b"\x00", None),
        *[(0x1A01, n + 1, struct.pack("<I", 0x60640020), None) for n in range(8)],
        (0x1A01, 9, struct.pack("<I", 0x60410010), None),
        (0x1A01, 0, b"\x09", 0x06040042),                          # 34 bytes: too long for a PDO
        (0x1A01, 0, b"\x02", None),
        (0x1C12, 0, b"\x00", None),
        (0x1C12, 1, u16(0x1A01), 0x06090030),                      # a TxPDO on the outputs
        (0x1C12, 1, u16(0x1601), None),
        (0x1C12, 0, b"\x01", None),
        (0x1C13, 0, b"\x00", None),
        (0x1C13, 1, u16(0x1A01), None),
        (0x1C13, 0, b"\x01", None),
    ]
    for index, subindex, data, abort in steps:
        if abort is None:
            slave.sdo_write(index, subindex, data)
        else:
            with pytest.raises(vm.SdoError) as info:
                slave.sdo_write(index, subindex, data)
            assert info.value.abort_code == abort, (hex(index), subindex)
    m.config_map()
    assert (len(slave.output), len(slave.input)) == (6, 8)
    to_op(m, slave, struct.pack("<Hi", 0, 0))
    with pytest.raises(vm.SdoError) as info:
        slave.sdo_write(0x1C12, 0, b"\x00")
    assert info.value.abort_code == 0x08000022
    # The new layout carries the drive's values: enable in CSV and turn.
    slave.sdo_write(0x6060, 0, b"\x09")
    for controlword, velocity in [(SHUTDOWN, 0), (SWITCH_ON, 0), (ENABLE, 0), (ENABLE, 1 << 20)]:
        for _ in range(20):
            slave.output = struct.pack("<Hi", controlword, velocity)
            m.send_processdata()
            m.receive_processdata(20000)
            time.sleep(0.001)
    position, _ = struct.unpack("<ii", slave.input)
    assert position == pytest.approx(sim_drive.position, abs=(1 << 20) // 10)
    assert position > 0 and sim_drive.velocity > 0


# ---------------------------------------------------------------------------
# Cyclic position mode over process data


def enable_over_pdo(m, slave, target=0):
    exchange(m, slave, 0, target, cycles=3)
    for controlword in (SHUTDOWN, SWITCH_ON, ENABLE):
        sw, *_ = exchange(m, slave, controlword, target, cycles=5)
    return sw


def test_csp_follows_targets_sampled_when_the_frames_arrive(drive):
    m, slave, esc = drive()
    sim_drive = esc.drive
    m.config_map()
    assert (len(slave.output), len(slave.input)) == (14, 24)
    to_op(m, slave, OUTPUTS.pack(0, 0, 0, 0, 8))
    assert enable_over_pdo(m, slave) & 0x106F == 0x1027
    for k in range(200):  # a ramp of 50 counts a cycle
        exchange(m, slave, ENABLE, 50 * k)
    sw, position, velocity, _, mode, following, _, error = exchange(m, slave, ENABLE, 50 * 199, cycles=50)
    assert (sw & 0x306F, mode, error) == (0x1027, 8, 0)
    assert position == pytest.approx(50 * 199, abs=50)
    assert abs(following) < 1000
    facts = sim_drive.facts()
    assert facts["frame_samples"] >= 250 and facts["sync0_samples"] == 0


def test_csp_samples_at_sync0_when_the_slave_has_it(drive):
    m, slave, esc = drive()
    sim_drive = esc.drive
    m.config_map()
    assert m.config_dc() == 1
    slave.dc_sync(True, 1_000_000)
    to_op(m, slave, OUTPUTS.pack(0, 0, 0, 0, 8))
    enable_over_pdo(m, slave)
    for k in range(100):
        exchange(m, slave, ENABLE, 100 * k)
    _, position, *_ = exchange(m, slave, ENABLE, 100 * 99, cycles=30)
    assert position == pytest.approx(100 * 99, abs=100)
    facts, pulses = sim_drive.facts(), esc.dc().sync0.count
    assert pulses >= 50
    assert pulses - 1 <= facts["sync0_samples"] <= pulses, "one sample a pulse (the last may not be due yet)"
    assert facts["frame_samples"] == 0


@pytest.mark.parametrize(
    "option, state, error",
    [
        (0, "operation enabled", 0),         # nothing: the drive holds its last target
        (1, "fault", 0x8100),
        (2, "switch on disabled", 0),
        (3, "switch on disabled", 0),        # quick stop (0x605A = 2: ramp, then Switch on disabled)
    ],
)
def test_leaving_op_with_the_drive_enabled_does_what_0x6007_says(drive, option, state, error):
    m, slave, esc = drive()
    sim_drive = esc.drive
    emergencies = []
    slave.add_emergency_callback(emergencies.append)
    slave.sdo_write(0x6007, 0, struct.pack("<h", option))
    m.config_map()
    to_op(m, slave, OUTPUTS.pack(0, 0, 0, 0, 8))
    enable_over_pdo(m, slave)
    assert sim_drive.state == "operation enabled"
    m.state = velmora.SAFEOP_STATE
    m.write_state()
    assert m.state_check(velmora.SAFEOP_STATE, 200000) == velmora.SAFEOP_STATE
    read_u16(slave, 0x6041)  # time for the reaction
    time.sleep(0.01)
    assert sim_drive.state == state
    assert read_u16(slave, 0x603F) == error
    assert [e.error_code for e in emergencies] == ([error] if error else [])


# ---------------------------------------------------------------------------
# The network file's drives and the Python handle


def test_the_drives_network_runs_two_drives_with_their_own_settings(segment_factory):
    seg = sim.Segment.from_file(sim.NETWORKS_DIR / "drives.toml")
    seg.attach()
    try:
        m = velmora.Master()
        m.open(seg.adapter_name())
        try:
            assert m.config_init() == 3
            assert [s.name for s in m.slaves] == ["EK1100", "CIA402", "AKD"]
            assert [s.drive is not None for s in seg.slaves] == [False, True, True]
            axis = m.slaves[2]
            axis.state_check(velmora.PREOP_STATE, 100000)
            assert wait_statusword(axis, 0x0250) == 0x0250
            # Homing on the home switch (300000) with method 19, home offset 1000.
            for index, subindex, data in [
                (0x6098, 0, b"\x13"), (0x607C, 0, struct.pack("<i", 1000)),
                (0x6099, 1, struct.pack("<I", 10 * 131072)), (0x6099, 2, struct.pack("<I", 131072)),
                (0x609A, 0, struct.pack("<I", 100 * 131072)), (0x6060, 0, b"\x06"),
            ]:
                axis.sdo_write(index, subindex, data)
            # Homing starts on an edge of bit 4 in HM: wait for the mode to be in force.
            end = time.monotonic() + 1
            while axis.sdo_read(0x6061, 0) != b"\x06" and time.monotonic() < end:
                time.sleep(0.002)
            for controlword in (SHUTDOWN, SWITCH_ON, ENABLE, ENABLE | 0x10):
                axis.sdo_write(0x6040, 0, u16(controlword))
            assert wait_statusword(axis, 0x1400, 0x3400, seconds=5) & 0x3400 == 0x1400
            sim_axis = seg.slave("axis2").drive
            assert sim_axis.facts()["homed"]
            position = struct.unpack("<i", axis.sdo_read(0x6064, 0))[0]
            assert position == pytest.approx(1000 + sim_axis.load_position - 300000, abs=2)
            # The load pushed past the positive limit switch shows in 0x60FD.
            sim_axis.set_load(position=2_100_000)
            assert struct.unpack("<I", axis.sdo_read(0x60FD, 0))[0] & 0x7 == 0x6
        finally:
            m.close()
    finally:
        seg.detach()


def test_drive_settings_are_checked_and_slaves_without_a_drive_have_none():
    with pytest.raises(ValueError, match="unknown drive settings: speed"):
        sim.Slave.from_image("akd", drive={"speed": 1})
    with pytest.raises(ValueError, match="limits"):
        sim.Slave.from_image("akd", drive={"limits": [1]})
    for device, options in [("akd", {"coe": False}), ("el2004", {})]:
        with pytest.raises(ValueError, match="needs CoE"):
            sim.Segment([sim.Slave.from_image(device, drive=True, **options)])
    seg = sim.Segment([sim.Slave.from_image("akd"), sim.Slave.from_image("akd", drive={"modes": [8]})])
    assert seg.slaves[0].drive is None
    drive_handle = seg.slaves[1].drive
    assert drive_handle is not None and drive_handle.state == "not ready to switch on"
    with pytest.raises(ValueError, match="drive faults"):
        drive_handle.inject_fault("melted")
    assert seg.slaves[1].od_value(0x6502) == (0x80).to_bytes(4, "little")
