"""Slave maintenance: recover and reconfig after a power cycle, amend_mbx,
and the watchdog times, against emulated slaves."""
import warnings

import pytest

from velmora import velmora as vm

WD_DIVIDER, WD_PDI, WD_PROCESSDATA = 0x0400, 0x0410, 0x0420
SM0, SM1 = 0x0800, 0x0808


def u16(value):
    return value.to_bytes(2, "little")


@pytest.fixture
def fpwr_calls(monkeypatch):
    """The _fpwr calls the slave methods make by method lookup: (address, data, timeout or None)."""
    calls = []
    original = vm.CdefSlave._fpwr

    def recording(self, address, data, timeout_us=None):
        calls.append((address, data, timeout_us))
        if timeout_us is None:
            return original(self, address, data)
        return original(self, address, data, timeout_us)

    monkeypatch.setattr(vm.CdefSlave, "_fpwr", recording)
    return calls


def cycle(m):
    m.send_processdata()
    return m.receive_processdata(20000)


# ---------------------------------------------------------------- recover and reconfig

@pytest.fixture
def running_line(open_master, bring_to_op):
    """A coupler and two output terminals mapped and cycling in OP; slave 1
    (the first terminal, 0x1002) is the one that loses power."""
    m, seg = open_master("ek1100", "el2004", "el2004")
    assert m.config_init() == 3
    m.config_map()
    assert bring_to_op(m, receive_us=20000) == vm.OP_STATE
    assert cycle(m) == m.expected_wkc
    return m, seg


@pytest.mark.parametrize("callback, argument", [
    ("config_func", lambda m: 1),
    ("setup_func", lambda m: m.slaves[1]),
])
def test_power_cycled_slave_is_recovered_and_reconfigured_into_the_cycle(running_line, callback, argument):
    m, seg = running_line
    slave, esc = m.slaves[1], seg.slaves[1]
    esc.power_cycle()
    assert esc.station_address == 0 and esc.state == vm.INIT_STATE
    assert cycle(m) < m.expected_wkc
    seen = []
    setattr(slave, callback, lambda arg: seen.append((arg, esc.state)))

    assert slave.recover() > 0
    assert esc.station_address == 0x1002
    assert slave.reconfig() == vm.SAFEOP_STATE
    assert seen == [(argument(m), vm.PREOP_STATE)], "the callback ran once, in PRE-OP"
    assert esc.state == vm.SAFEOP_STATE

    slave.state = vm.OP_STATE
    slave.write_state()
    assert slave.state_check(vm.OP_STATE, 200000) == vm.OP_STATE
    slave.output = b"\x05"
    assert cycle(m) == m.expected_wkc
    assert cycle(m) == m.expected_wkc
    assert esc.outputs(0)[0] & 0x0F == 0x05


def test_recover_of_a_slave_in_its_place_and_of_a_missing_one(running_line):
    m, seg = running_line
    assert m.slaves[2].recover() == 1
    seg.slaves[2].power_off()
    assert m.slaves[2].recover() == 0
    assert m.slaves[2].reconfig(timeout=500) == 0, "the INIT request reached nobody"


def test_reconfig_returns_the_state_when_the_callback_raises(running_line):
    m, seg = running_line
    seg.slaves[1].power_cycle()
    slave = m.slaves[1]

    def broken(pos):
        raise ValueError("callback failed")

    slave.config_func = broken
    assert slave.recover() > 0
    assert slave.reconfig() == vm.SAFEOP_STATE


@pytest.mark.parametrize("method", ["recover", "reconfig"])
def test_recover_and_reconfig_convert_the_timeout(running_line, method):
    m, seg = running_line
    call = getattr(m.slaves[1], method)
    with pytest.raises(TypeError):
        call("500")
    with pytest.raises(OverflowError):
        call(timeout=2**31)
    with pytest.raises(TypeError):
        call(500, 1)


# ---------------------------------------------------------------- amend_mbx

@pytest.mark.parametrize("mailbox, register", [("out", SM0), ("in", SM1)])
def test_amend_mbx_moves_a_mailbox_and_the_master_follows(mailbox_slave, fpwr_calls, mailbox, register):
    m, slave, esc = mailbox_slave("akd")
    start, length = 0x2C00, 128
    before = esc.read(register, 8)
    assert slave.amend_mbx(mailbox, start, length) is None
    assert fpwr_calls == [
        (register, bytes(8), None),
        (register, u16(start) + u16(length) + before[4:5] + b"\x00" + before[6:7] + b"\x00", 4000),
    ]
    now = esc.read(register, 8)
    assert (int.from_bytes(now[0:2], "little"), int.from_bytes(now[2:4], "little")) == (start, length)
    assert now[6] & 0x01, "switched on again"
    # The master's mailbox transfers use the new place: the device takes
    # requests and leaves replies only there.
    assert slave.sdo_read(0x1018, 1) == esc.od_value(0x1018, 1)


def test_amend_mbx_refuses_other_names_before_writing(mailbox_slave, fpwr_calls):
    m, slave, esc = mailbox_slave("akd")
    for name in ("OUT", "input", None, 0):
        with pytest.raises(AttributeError) as info:
            slave.amend_mbx(name, 0x1000, 128)
        assert info.value.args == ()
    assert fpwr_calls == []


def test_amend_mbx_size_out_of_range_leaves_the_mailbox_switched_off(mailbox_slave, fpwr_calls):
    m, slave, esc = mailbox_slave("akd")
    with pytest.raises(OverflowError):
        slave.amend_mbx("out", 0x1000, 0x10000)
    assert fpwr_calls == [(SM0, bytes(8), None)]
    assert not esc.read(SM0, 8)[6] & 0x01


# ---------------------------------------------------------------- watchdogs

@pytest.fixture
def terminal(open_master):
    """One output terminal after config_init, with the watchdog divider of 100 us."""
    m, seg = open_master("el2004")
    assert m.config_init() == 1
    esc = seg.slaves[0]
    esc.write(WD_DIVIDER, u16(2498))
    return m, m.slaves[0], esc


def test_watchdog_divider_and_maximum(terminal):
    m, slave, esc = terminal
    assert slave._get_watchdog_divider_ns() == 100000
    assert slave.get_max_watchdog_time() == 6553.5
    esc.write(WD_DIVIDER, u16(0))
    assert slave._get_watchdog_divider_ns() == 80
    assert slave.get_max_watchdog_time() == 65535 * 80 / 1000000.0


@pytest.mark.parametrize("wd_type, register", [("pdi", WD_PDI), ("processdata", WD_PROCESSDATA)])
@pytest.mark.parametrize("requested, written, actual", [
    (100.0, 1000, 100.0),
    (0.1, 1, 0.1),
    (6553.5, 65535, 6553.5),
    (100.05, 1000, 100.0),   # truncated to the 0.1 ms step below
    (0.05, 0, 0.0),
])
def test_set_watchdog_writes_the_truncated_steps(terminal, wd_type, register, requested, written, actual):
    m, slave, esc = terminal
    esc.write(register, u16(12345))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert slave.set_watchdog(wd_type, requested) is None
    assert esc.read_u16(register) == written
    assert slave.get_watchdog(wd_type) == actual
    if actual == requested:
        assert caught == []
    else:
        assert [(w.category, str(w.message)) for w in caught] == [(
            UserWarning,
            f"The actual set watchdog time ({actual} ms) differs from the requested watchdog "
            f"time ({requested} ms) due to resolution limits of the hardware!")]


def test_set_watchdog_refusals_write_nothing(terminal):
    m, slave, esc = terminal
    esc.write(WD_PDI, u16(777))
    with pytest.raises(AttributeError) as info:
        slave.set_watchdog("pdi", 7000)
    assert str(info.value) == "wd_time_ms is limited to 6553.5 ms"
    with pytest.raises(OverflowError):
        slave.set_watchdog("pdi", -1.0)
    for call in (lambda: slave.set_watchdog("PDI", 1.0), lambda: slave.get_watchdog("sync")):
        with pytest.raises(AttributeError) as info:
            call()
        assert info.value.args == ()
    with pytest.raises(TypeError):
        slave.get_watchdog(["pdi"])
    assert esc.read_u16(WD_PDI) == 777


def test_watchdog_of_a_slave_that_does_not_answer(terminal):
    m, slave, esc = terminal
    esc.power_off()
    for call in (slave._get_watchdog_divider_ns, slave.get_max_watchdog_time,
                 lambda: slave.get_watchdog("pdi"), lambda: slave.set_watchdog("pdi", 1.0)):
        with pytest.raises(vm.WkcError):
            call()


# ---------------------------------------------------------------- closed master

@pytest.mark.parametrize("call, raised", [
    (lambda s: s.recover(), vm.NetworkInterfaceNotOpenError),
    (lambda s: s.reconfig(), vm.NetworkInterfaceNotOpenError),
    (lambda s: s.amend_mbx("out", 0x1000, 128), vm.NetworkInterfaceNotOpenError),
    (lambda s: s.amend_mbx("nowhere", 0x1000, 128), vm.NetworkInterfaceNotOpenError),
    (lambda s: s.set_watchdog("pdi", 100.0), vm.NetworkInterfaceNotOpenError),
    (lambda s: s.set_watchdog("nowhere", 100.0), vm.NetworkInterfaceNotOpenError),
    # These do not ask whether the master is open; the closed port does not answer.
    (lambda s: s.get_watchdog("pdi"), vm.WkcError),
    (lambda s: s._get_watchdog_divider_ns(), vm.WkcError),
    (lambda s: s.get_max_watchdog_time(), vm.WkcError),
])
def test_closed_master(terminal, call, raised):
    m, slave, esc = terminal
    m.close()
    with pytest.raises(raised):
        call(slave)


def test_docstrings_state_the_contract():
    s = vm.CdefSlave
    assert s.reconfig.__doc__.startswith("Reconfigure slave.")
    assert s.recover.__doc__.startswith("Recover slave.")
    assert s.amend_mbx.__doc__.startswith("Change the start address and size of a mailbox.")
    assert "Note that the slave must me in INIT state to do that." in s.amend_mbx.__doc__
    assert "'out'" in s.amend_mbx.__doc__ and "'in'" in s.amend_mbx.__doc__
    assert s.set_watchdog.__doc__.startswith("Change the watchdog time of the PDI or Process Data watchdog.")
    assert "This is experimental." in s.set_watchdog.__doc__
    assert "At the default watchdog time divider the precision is 0.1 ms." in s.set_watchdog.__doc__
    assert s.get_watchdog.__doc__.startswith("Get the watchdog time of the PDI or Process Data watchdog.")
    assert s.get_max_watchdog_time.__doc__.startswith("Get the maximum watchdog timeout.")
