"""config_init, the slave objects it makes, and network states."""
import pickle
import time

import pytest

import velmora
from velmora import velmora as vm

LINE = ("ek1100", "el2004", "el2828", "el2889", "akd")
IDENTITY = {
    "ek1100": ("EK1100", 0x2, 0x044C2C52, 0x00120000),
    "el2004": ("EL2004", 0x2, 0x07D43052, 0x00100000),
    "el2828": ("EL2828", 0x2, 0x0B0C3052, 0x00110000),
    "el2889": ("EL2889", 0x2, 0x0B493052, 0x00110000),
    "akd": ("AKD", 0x6A, 0x00414B44, 0x2),
}


def test_config_init_builds_one_slave_object_per_device(open_master):
    m, _ = open_master(*LINE)
    assert m.config_init() == len(LINE)
    assert [type(s) for s in m.slaves] == [vm.CdefSlave] * len(LINE)
    for slave, device in zip(m.slaves, LINE):
        name, man, id_, rev = IDENTITY[device]
        assert (slave.name, slave.man, slave.id, slave.rev) == (name, man, id_, rev)
        assert slave._master is m
    # A second enumeration gives new objects.
    first = m.slaves
    assert m.config_init(True) == len(LINE)
    assert m.slaves is not first and len(m.slaves) == len(LINE)


def test_config_init_calls_an_overridden_get_slave(open_master):
    class Tagging(vm.Master):
        def _get_slave(self, pos):
            slave = super()._get_slave(pos)
            slave._emcy_callbacks = ["tag", pos]
            return slave

    _, seg = open_master("el2004", "el2004")
    m = Tagging()
    m.open(seg.adapter_name())
    assert m.config_init() == 2
    assert [s._emcy_callbacks for s in m.slaves] == [["tag", 0], ["tag", 1]]
    m.close()


def test_config_init_without_slaves_returns_the_count_and_an_empty_list(open_master):
    m, seg = open_master("el2004")
    seg.drop_fraction(1.0)
    assert m.config_init() <= 0
    assert m.slaves == []


def test_config_init_needs_an_open_master():
    m = vm.Master()
    with pytest.raises(vm.NetworkInterfaceNotOpenError):
        m.config_init()
    assert m.slaves is None


@pytest.mark.parametrize("usetable, exc, message", [
    (256, OverflowError, "value too large to convert to uint8_t"),
    (-1, OverflowError, "can't convert negative value to uint8_t"),
    ("yes", TypeError, "an integer is required"),
])
def test_config_init_usetable_conversion(open_master, usetable, exc, message):
    m, _ = open_master("el2004")
    with pytest.raises(exc) as info:
        m.config_init(usetable)
    assert str(info.value) == message


def test_get_slave_range(open_master):
    m, _ = open_master("el2004", "el2004")
    m.config_init()
    for pos in (-1, 2):
        with pytest.raises(IndexError, match="^requested slave device is not available$"):
            m._get_slave(pos)
    assert m._get_slave(1).name == "EL2004"


def test_network_states(open_master):
    m, seg = open_master("el2004", "akd")
    assert m.config_init() == 2
    assert m.state_check(vm.PREOP_STATE, 200000) == vm.PREOP_STATE
    assert m.read_state() == vm.PREOP_STATE
    assert m.state == vm.PREOP_STATE
    m.state = vm.INIT_STATE
    assert m.write_state() == 2
    # 65544 is 0x10008: only the low 16 bits count.
    assert m.state_check(65537, timeout=200000) == vm.INIT_STATE
    assert [s.state for s in seg.wire_order()] == [vm.INIT_STATE, vm.INIT_STATE]
    with pytest.raises(OverflowError, match="can't convert negative value to uint16_t"):
        m.state = -1


def test_manual_state_change_keeps_slaves_in_init(open_master):
    m, _ = open_master("akd")
    m.manual_state_change = 1
    assert m.manual_state_change == 1
    assert m.config_init() == 1
    assert m.state_check(vm.PREOP_STATE, 20000) == vm.INIT_STATE


def test_slave_state_requests_and_refusals(open_master):
    m, _ = open_master("akd")
    m.config_init()
    drive = m.slaves[0]
    assert drive.state_check(vm.PREOP_STATE, 200000) == vm.PREOP_STATE
    drive.state = vm.OP_STATE  # PRE-OP -> OP is refused
    assert drive.write_state() == 1
    found = drive.state_check(vm.OP_STATE, 20000)
    assert found == vm.PREOP_STATE
    assert drive.state == vm.PREOP_STATE | vm.STATE_ERROR
    assert drive.al_status == 0x11
    assert vm.al_status_code_to_string(drive.al_status) == "Invalid requested state change"
    drive.state = vm.PREOP_STATE | vm.STATE_ACK
    drive.write_state()
    time.sleep(0.01)  # the drive's firmware takes its time to acknowledge
    assert drive.state_check(vm.PREOP_STATE, 200000) == vm.PREOP_STATE
    assert drive.state == vm.PREOP_STATE


@pytest.mark.parametrize("value, ok", [(0x14, True), (-1, False), (0x10000, False)])
def test_slave_state_property_range(open_master, value, ok):
    m, _ = open_master("el2004")
    m.config_init()
    slave = m.slaves[0]
    if ok:
        slave.state = value
        assert slave.state == value
    else:
        with pytest.raises(OverflowError):
            slave.state = value


def test_slave_eeprom_access(open_master):
    m, _ = open_master("el2004")
    m.config_init()
    slave = m.slaves[0]
    assert slave.eeprom_read(0x0008) == b"\x02\x00\x00\x00"
    assert slave.eeprom_read(word_address=0x000A, timeout=20000) == bytes.fromhex("5230d407")
    assert slave.eeprom_write(0x0004, b"\x34\x12") is None
    assert slave.eeprom_read(0x0004)[:2] == b"\x34\x12"
    with pytest.raises(vm.EepromError) as info:
        slave.eeprom_write(0x7000, b"\x00\x00")  # beyond the image: not acknowledged
    assert info.value.message == "EEPROM write error"
    with pytest.raises(vm.EepromError) as info:
        slave.eeprom_read(0x7000)  # not acknowledged either: no data, not four zeros
    assert info.value.message == "EEPROM read error"


@pytest.mark.parametrize("data, exc", [
    (b"\x01", AttributeError),
    (None, TypeError),
    (bytearray(b"\x01\x02"), TypeError),
])
def test_slave_eeprom_write_data_checks(open_master, data, exc):
    m, _ = open_master("el2004")
    m.config_init()
    with pytest.raises(exc):
        m.slaves[0].eeprom_write(4, data)


def test_raw_register_access(open_master):
    m, seg = open_master("el2004")
    m.config_init()
    slave = m.slaves[0]
    assert slave._fprd(0x0010, 2) == b"\x01\x10"
    slave._fpwr(0x0200, b"\x55\x00")  # ECAT event mask
    assert slave._fprd(address=0x0200, size=2, timeout_us=2000) == b"\x55\x00"
    seg.slaves[0].silent = True
    with pytest.raises(vm.WkcError) as info:
        slave._fprd(0x0130, 2)
    assert info.value.wkc is None and info.value.message is None
    with pytest.raises(vm.WkcError):
        slave._fpwr(0x0200, b"\x00\x00")
    with pytest.raises(TypeError, match="has no len"):
        slave._fpwr(0x0200, None)


def test_slave_process_image_before_mapping(open_master):
    m, _ = open_master("ek1100", "el2004")
    m.config_init()
    coupler, terminal = m.slaves
    assert coupler.input == b"" and coupler.output == b""
    with pytest.raises(ValueError):
        terminal.output = b"\x01"  # nothing is mapped yet: refused, not written anywhere
    with pytest.raises(TypeError) as info:
        terminal.output = bytearray(b"\x01")
    assert str(info.value) == "Argument 'value' has incorrect type (expected bytes, got bytearray)"
    with pytest.raises(TypeError, match="^expected bytes, NoneType found$"):
        terminal.output = None


def test_is_lost_mark(open_master):
    m, _ = open_master("el2004")
    m.config_init()
    slave = m.slaves[0]
    slave.is_lost = True
    assert slave.is_lost == 1
    with pytest.raises(OverflowError, match="value too large to convert to int8_t"):
        slave.is_lost = 128


def test_binary_first_string_does_not_decode(open_master):
    m, _ = open_master("hbm-clipx")
    assert m.config_init() == 1
    with pytest.raises(UnicodeDecodeError):
        m.slaves[0].name


def test_hand_made_slave_object():
    slave = vm.CdefSlave(3)
    assert slave._master is None
    assert slave._emcy_callbacks == []
    assert isinstance(slave._cd, vm._CallbackData)
    with pytest.raises(AttributeError):
        slave.write_state()
    with pytest.raises(AttributeError):
        slave._master = 1
    with pytest.raises(TypeError) as info:
        slave._cd = 5
    assert str(info.value) == "Cannot convert int to velmora.velmora._CallbackData"
    del slave._cd
    assert slave._cd is None
    del slave._emcy_callbacks
    assert slave._emcy_callbacks is None
    with pytest.raises(TypeError) as info:
        pickle.dumps(slave)
    assert str(info.value) == ("self._ec_slave,self._ecx_contextt,self._ex_odlist,"
                               "self._the_masters_settings cannot be converted to a Python object for pickling")
    with pytest.raises(TypeError):
        vm.CdefSlave()
    with pytest.raises(OverflowError):
        vm.CdefSlave(2 ** 31)


def test_callback_data_pickles_only_without_a_slave():
    cd = vm._CallbackData()
    copy = pickle.loads(pickle.dumps(cd))
    assert type(copy) is vm._CallbackData
    with pytest.raises(TypeError):
        pickle.dumps(vm.CdefSlave(1)._cd)


def test_slave_docstrings():
    assert vm.CdefSlave.__doc__.startswith("Represents a slave device\n\n    Do not use this class")
    assert vm.CdefSlave.name.__doc__ == "Name of the slave, read out from the slaves SII during config_init."
    assert vm.CdefSlave.state.__doc__.startswith("Request a new state.")
    assert vm.CdefSlave._fprd.__doc__ == "Send and receive of the FPRD cmd primitive (Configured Address Physical Read)."
    assert vm.CdefMaster.state.__doc__.startswith("Can be used to check if all slaves are in Operational state")
    assert vm.CdefMaster._set_manual_state_change.__doc__.startswith("Set manualstatechange variable in context.")
    assert vm.CdefMaster.config_init.__doc__.startswith("Enumerate and init all slaves.")
