"""The exception classes and AL status texts."""
import pytest

from velmora import velmora as vm


@pytest.mark.parametrize("cls, args, attrs", [
    (vm.SdoError, (2, 0x6040, 0, 0x06010002, "Attempt to write to a read only object"),
     dict(slave_pos=2, index=0x6040, subindex=0, abort_code=0x06010002, desc="Attempt to write to a read only object")),
    (vm.SdoInfoError, ("Sdo List Info read failed",), dict(message="Sdo List Info read failed")),
    (vm.MailboxError, (1, 2, "The mailbox protocol is not supported"),
     dict(slave_pos=1, error_code=2, desc="The mailbox protocol is not supported")),
    (vm.PacketError, (1, 3), dict(slave_pos=1, error_code=3, desc="Data container too small for type")),
    (vm.ConfigMapError, ([1, 2],), dict(error_list=[1, 2])),
    (vm.EepromError, ("EEPROM write error",), dict(message="EEPROM write error")),
    (vm.WkcError, (), dict(message=None, wkc=None)),
    (vm.Emergency, (1, 0x8130, 0x11, 1, 0x0302, 0x0504),
     dict(slave_pos=1, error_code=0x8130, error_reg=0x11, b1=1, w1=0x0302, w2=0x0504)),
])
def test_exception_attributes(cls, args, attrs):
    exc = cls(*args)
    assert isinstance(exc, Exception) and cls.__bases__ == (Exception,)
    assert cls.__module__ == "velmora.velmora"
    assert exc.args == args
    for name, value in attrs.items():
        assert getattr(exc, name) == value
    names = list(attrs)
    if cls is not vm.PacketError:  # PacketError.desc is derived
        assert cls(**dict(zip(names, args))).__dict__ == dict(zip(names, args)) or not args


@pytest.mark.parametrize("call, message", [
    (lambda: vm.SdoError(1, 2, 3, 4), "__init__() takes exactly 6 positional arguments (5 given)"),
    (lambda: vm.SdoInfoError(), "__init__() takes exactly 2 positional arguments (1 given)"),
    (lambda: vm.WkcError(1, 2, 3), "__init__() takes at most 3 positional arguments (4 given)"),
    (lambda: vm.PacketError(1, 2, 3), "__init__() takes exactly 3 positional arguments (4 given)"),
    (lambda: vm.EepromError(msg="x"), "__init__() got an unexpected keyword argument 'msg'"),
])
def test_argument_count_messages(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_wkc_error_keywords():
    e = vm.WkcError(wkc=0)
    assert e.wkc == 0 and e.message is None


def test_packet_error_desc_is_a_read_only_lookup():
    assert vm.PacketError._code_desc == {1: "Unexpected frame returned", 3: "Data container too small for type"}
    assert vm.PacketError(1, 1).desc == "Unexpected frame returned"
    with pytest.raises(KeyError):
        vm.PacketError(1, 4).desc
    with pytest.raises(AttributeError):
        vm.PacketError(1, 1).desc = "x"


def test_emergency_text():
    assert str(vm.Emergency(3, 0x8130, 0x11, 0xAB, 0x0201, 0x0403)) == "Slave 3:  8130, 11, (ab,01,02,03,04)"
    with pytest.raises(ValueError):
        str(vm.Emergency(3, 0, 0, 256, 0, 0))


def test_docstrings():
    assert vm.SdoError.__doc__ == ("Sdo read or write abort\n    \n    Attributes:\n"
                                   "        slave_pos (int): position of the slave\n"
                                   "        abort_code (int): specified sdo abort code\n"
                                   "        desc (str): error description\n    ")
    assert vm.PacketError.__doc__.startswith("Errors related to mailbox communication \n    \n")
    assert vm.WkcError.__doc__ == ("Working counter error.\n\n    Attributes:\n"
                                   "        message (str): error message\n"
                                   "        wkc (int): Working counter\n    ")
    assert vm.Emergency.__doc__.startswith("Emergency message.\n\n    Attributes:\n")
    assert vm.ConfigMapError.__doc__.endswith(
        "        error_list (str): a list of exceptions of type MailboxError or SdoError\n    ")


@pytest.mark.parametrize("code, text", [
    (0x001B, "Sync manager watchdog"), (0x0016, "Invalid mailbox configuration"),
    (0x1234, "Unknown"), (0x002F, "Unknown"), (0xFFFF, "Unknown"), (0x00F0, "Application controller available"),
])
def test_al_status_texts(code, text):
    assert vm.al_status_code_to_string(code) == text


def test_al_status_text_argument():
    assert vm.al_status_code_to_string(code=0) == "No error"
    for bad, exc in ((-1, OverflowError), (65536, OverflowError), ("1", TypeError)):
        with pytest.raises(exc):
            vm.al_status_code_to_string(bad)
    assert vm.al_status_code_to_string.__doc__.startswith("Look up text string that belongs to AL status code.")


def test_collecting_an_empty_error_list_gives_an_empty_list():
    assert vm.Master()._collect_mailbox_errors() == []
