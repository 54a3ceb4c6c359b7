"""Slaves that misbehave as in a plant, from Python: lost power, a device
swapped for another, a cable pulled, the process data watchdog, and each of
them scheduled from a network file or Segment.schedule."""
from __future__ import annotations

import re

import pytest

import velmora
from velmora import velmora as vm
from velmora.sim import Segment, Slave
from velmora.sim.frames import BRD, Datagram, build, parse
from velmora.sim.network import parse_network

START_NS = 1_000_000_000
# Firmware and EEPROM answer at once, so that a manual clock needs no moving
# while the master configures the slaves.
QUICK = {"state_transition_us": 0, "eeprom_busy_us": 0}


def wkc(seg: Segment) -> int | None:
    back = seg.process(build(Datagram(BRD)))
    return None if back is None else parse(back)[0].wkc


@pytest.fixture
def drive():
    """An AKD whose output sync manager has the watchdog trigger enabled (as
    most drives' SII ask), in OP under a master, on a manual clock."""
    sync_managers = [
        dict(start=0x1800, length=1024, control=0x26, enable=1, type=1),
        dict(start=0x1C00, length=1024, control=0x22, enable=1, type=2),
        dict(start=0x1100, length=0, control=0x64, enable=1, type=3),
        dict(start=0x1140, length=0, control=0x20, enable=1, type=4),
    ]
    seg = Segment([Slave.from_image("akd", sii={"sync_managers": sync_managers}, **QUICK)], clock_ns=START_NS)
    master = velmora.Master()
    master.open(seg.attach())
    try:
        assert master.config_init() == 1
        master.config_map()
        yield master, seg
    finally:
        master.close()
        seg.detach()


def to_op(master):
    for state in (vm.SAFEOP_STATE, vm.OP_STATE):
        master.state = state
        master.write_state()
        assert master.state_check(state, 200_000) == state
        master.send_processdata()
        assert master.receive_processdata(20_000) == master.expected_wkc


def raw_watchdog(value):
    return lambda master, seg: seg.slaves[0].write(0x0420, value.to_bytes(2, "little"))


@pytest.mark.parametrize(
    "set_watchdog, expiry_ms",
    [
        (None, 100),
        (raw_watchdog(0x0064), 10),
        # The master's own method: 50 ms at the reset divider (100 us steps).
        (lambda master, seg: master.slaves[0].set_watchdog("processdata", 50), 50),
        (raw_watchdog(0x0000), None),
    ],
    ids=["reset value 100 ms", "set to 10 ms", "set_watchdog 50 ms", "disabled"],
)
def test_drive_leaves_op_with_a_watchdog_error_when_the_outputs_stop(drive, set_watchdog, expiry_ms):
    master, seg = drive
    if set_watchdog is not None:
        set_watchdog(master, seg)
    to_op(master)
    period_ns = 9_000_000 if expiry_ms is None else expiry_ms * 900_000
    outputs = bytes(range(1, len(master.slaves[0].output) + 1))
    master.slaves[0].output = outputs
    for _ in range(5):  # the cycle keeps it in OP
        seg.advance_ns(period_ns)
        master.send_processdata()
        assert master.receive_processdata(20_000) == master.expected_wkc
    assert seg.slaves[0].outputs(2) == outputs
    seg.advance_ns(period_ns)
    assert master.read_state() == vm.OP_STATE
    if expiry_ms is None:
        seg.advance_ns(60_000_000_000)
        assert master.read_state() == vm.OP_STATE
        return
    seg.advance_ns(expiry_ms * 1_000_000 - period_ns)
    assert master.read_state() == vm.SAFEOP_STATE
    slave = master.slaves[0]
    assert slave.state == vm.SAFEOP_STATE | vm.STATE_ERROR
    assert (slave.al_status, vm.al_status_code_to_string(slave.al_status)) == (0x001B, "Sync manager watchdog")
    assert seg.slaves[0].outputs(2) == bytes(len(outputs)), "outputs in their safe state"
    # Acknowledged, with the outputs coming again, it goes back to OP.
    slave.state = vm.OP_STATE | vm.STATE_ACK
    slave.write_state()
    master.send_processdata()
    master.receive_processdata(20_000)
    assert slave.state_check(vm.OP_STATE, 200_000) == vm.OP_STATE


def test_master_finds_a_replaced_device_at_the_same_place(segment_factory):
    seg = segment_factory("ek1100", "el2004", "el2828")
    master = velmora.Master()
    master.open(seg.adapter_name())
    try:
        assert master.config_init() == 3
        seg.slaves[1].silent = True  # a broken device, which the technician swaps
        seg.slaves[1].replace("el2889", alias=0x0042)
        assert not seg.slaves[1].silent
        assert master.config_init() == 3
        assert (master.slaves[1].name, master.slaves[1].id) == ("EL2889", 0x0B493052)
        assert (seg.slaves[1].alias, seg.slaves[1].name) == (0x0042, "el2004"), "the place keeps its name"
        seg.slaves[1].power_off()
        assert master.config_init() == 1, "the slaves behind a powered-off one are cut off"
        assert (seg.slaves[1].state, seg.slaves[1].station_address) == (0, 0), "its memory reads 0"
    finally:
        master.close()


def test_replacement_is_refused_when_the_device_lacks_a_port_in_use():
    seg = Segment([Slave.from_image(n) for n in ("ek1100", "el2004", "el2828")])
    one_port = {"ports": ["ebus", "none", "none", "none"]}
    with pytest.raises(ValueError, match="lacks a port"):
        seg.slaves[1].replace("el2889", esc=one_port)
    assert seg.slaves[1].info()["product_code"] == 0x07D43052, "still the EL2004"
    seg.slaves[2].replace(Slave.from_image("el2889", esc=one_port))
    assert wkc(seg) == 3


NETWORK = """
[segment]
clock_ns = 1_000_000_000

[[slave]]
device = "ek1100"
name = "coupler"

[[slave]]
device = "el2004"
name = "io"

[[slave]]
device = "el2828"
name = "last"

[[event]]
at_ms = 30
slave = "io"
action = "replace"
device = "el2889"
alias = 9

[[event]]
at_ms = 10
slave = "io"
action = "power_off"

[[event]]
at_ms = 20
slave = 1
action = "power_on"

[[event]]
at_ms = 40.5
slave = "coupler"
action = "pull_cable"
port = 1

[[event]]
at_ms = 50
slave = "coupler"
action = "plug_cable"
port = 1

[[event]]
at_ms = 60
slave = "last"
action = "power_cycle"
"""


def test_network_file_events_run_in_time_order_from_the_start():
    seg = parse_network(NETWORK)
    assert [(e["at_ms"], e["slave"].name, e["action"]) for e in seg.pending_events()] == [
        (10, "io", "power_off"), (20, "io", "power_on"), (30, "io", "replace"),
        (40.5, "coupler", "pull_cable"), (50, "coupler", "plug_cable"), (60, "last", "power_cycle")]
    assert seg.pending_events()[3]["port"] == 1
    seg.advance_ns(100_000_000)
    assert seg.started_ns is None
    assert len(seg.pending_events()) == 6, "not started: time does not count"
    assert wkc(seg) == 3
    assert seg.started_ns == seg.time_ns
    io, last = seg.slave("io"), seg.slave("last")
    last.write(0x0010, b"\x03\x10")
    # (ms after the start, working counter of a BRD, io's product code, last's station address)
    steps = [
        (9.9, 3, 0x07D43052, 0x1003),
        (10, 1, None, 0x1003),
        (20, 3, 0x07D43052, 0x1003),
        (30, 3, 0x0B493052, 0x1003),
        (40.5, 1, 0x0B493052, 0x1003),
        (50, 3, 0x0B493052, 0x1003),
        (60, 3, 0x0B493052, 0x0000),
    ]
    for at_ms, count, product, station in steps:
        seg.advance_ns(seg.started_ns + round(at_ms * 1e6) - seg.time_ns)
        assert wkc(seg) == count, at_ms
        if product is not None:
            assert io.info()["product_code"] == product, at_ms
        assert last.station_address == station, at_ms
    assert io.alias == 9 and io.name == "io"
    assert seg.pending_events() == []


@pytest.mark.parametrize(
    "event, message",
    [
        ('at_ms = 1\nslave = "io"', "missing keys action"),
        ('at_ms = 1\nslave = "io"\naction = "explode"', "unknown action 'explode'"),
        ('at_ms = 1\nslave = "io"\naction = "power_off"\nport = 1', "unknown keys port"),
        ('at_ms = 1\nslave = "io"\naction = "replace"\ndevice = "el2004"\nparent = "coupler"', "unknown keys parent"),
        ('at_ms = 1\nslave = "io"\naction = "replace"', "give either 'device' or 'image'"),
        ('at_ms = 1\nslave = "io"\naction = "pull_cable"', "pull_cable needs a port"),
        ('at_ms = 1\nslave = "last"\naction = "pull_cable"\nport = 1', "no cable at port 1"),
        ('at_ms = -1\nslave = "io"\naction = "power_on"', "not below 0"),
        ('at_ms = "soon"\nslave = "io"\naction = "power_on"', "a time in ms"),
        ('at_ms = 1\nslave = "nobody"\naction = "power_on"', "unknown slave 'nobody'"),
        ('at_ms = 1\nslave = 7\naction = "power_on"', "no slave 7"),
        ('at_ms = 1\nslave = "io"\naction = "replace"\ndevice = "el2004"\nesc = { ports = ["ebus", "none", "none", "none"] }',
         "lacks a port"),
    ],
)
def test_network_file_event_errors_name_the_event(event, message):
    text = NETWORK.split("[[event]]")[0] + "[[event]]\nat_ms = 5\nslave = 0\naction = \"power_on\"\n[[event]]\n" + event
    with pytest.raises(ValueError, match=f"event 2: .*{re.escape(message)}"):
        parse_network(text)


@pytest.mark.parametrize(
    "args, message",
    [
        (("io", "power_cycle", {"port": 1}), "takes no further arguments"),
        (("io", "plug_cable", {}), "takes port= only"),
        (("io", "replace", {}), "takes device="),
        (("io", "replace", {"device": Slave.from_image("el2004"), "alias": 3}), "overrides to the Slave"),
        (("io", "reboot", {}), "action: one of"),
    ],
)
def test_schedule_checks_its_arguments(args, message):
    seg = parse_network(NETWORK.split("[[event]]")[0])
    slave, action, extra = args
    with pytest.raises(ValueError, match=re.escape(message)):
        seg.schedule(1, slave, action, **extra)
    assert seg.pending_events() == []
