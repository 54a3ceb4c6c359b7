"""foe_read and foe_write: argument conversion and refusals before any traffic."""
import pytest

from velmora import velmora as vm


@pytest.fixture
def slave(mailbox_slave):
    _, s, _ = mailbox_slave("akd")
    return s


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda s: s.foe_write(b"fw", 0, b"", release_gil=True), TypeError, "Expected str, got bytes"),
        (lambda s: s.foe_read(b"fw", 0, 10, release_gil=True), TypeError, "Expected str, got bytes"),
        (lambda s: s.foe_write(b"fw", 0, b""), AttributeError, "encode"),
        (lambda s: s.foe_write("fw", 0, None), TypeError, "object of type 'NoneType' has no len()"),
        (lambda s: s.foe_write("fw", 0, "text"), TypeError, "expected bytes, got str"),
        (lambda s: s.foe_write("fw", -1, b""), OverflowError, "negative"),
        (lambda s: s.foe_write("fw", 2**32, b""), OverflowError, None),
        (lambda s: s.foe_read("fw", 0, -1), OverflowError, "can't convert negative value to size_t"),
        (lambda s: s.foe_read("fw", 0, 2**31), OverflowError, None),
        (lambda s: s.foe_read("fw", 0, 10, "x"), TypeError, "an integer is required"),
        # A zero byte would make the slave see a shorter name than the one given.
        (lambda s: s.foe_write("fw\0.bin", 0, b""), ValueError, "null"),
        (lambda s: s.foe_read("fw\0.bin", 0, 10, release_gil=True), ValueError, "null"),
    ],
)
def test_arguments_are_refused_with_the_conversion_messages(slave, call, error, message):
    with pytest.raises(error, match=message):
        call(slave)


def test_encode_may_give_a_bytearray_but_nothing_else(slave):
    class Name:
        def __init__(self, value):
            self.value = value

        def encode(self, codec):
            assert codec == "utf8"
            return self.value

    # The request goes out; this slave has no FoE and says so with a mailbox error.
    with pytest.raises(vm.MailboxError):
        slave.foe_write(Name(bytearray(b"fw")), 0, b"x", 20000)
    with pytest.raises(TypeError):
        slave.foe_write(Name("fw"), 0, b"x", 20000)


def test_closed_master_refuses(mailbox_slave):
    m, s, _ = mailbox_slave("akd")
    m.close()
    with pytest.raises(vm.NetworkInterfaceNotOpenError):
        s.foe_read("fw", 0, 10)
    with pytest.raises(vm.NetworkInterfaceNotOpenError):
        s.foe_write("fw", 0, b"")
