"""foe_read and foe_write: argument conversion and refusals before any
traffic, then files both ways against the virtual segment's FoE server."""
import time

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


def test_encode_may_give_a_bytearray_but_nothing_else(mailbox_slave):
    _, slave, _ = mailbox_slave("akd", foe=False)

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


# ---- against the virtual segment's FoE server ----

MAILBOXES = {"akd": 1024, "hbm-clipx": 128}


def blob(n, seed=1):
    return bytes((seed + 7 * i + (i >> 8)) & 0xFF for i in range(n))


@pytest.fixture
def foe_slave(mailbox_slave):
    def factory(device="akd", **foe):
        m, s, esc = mailbox_slave(device, foe=foe or True)
        return m, s, esc
    return factory


@pytest.mark.parametrize("device", MAILBOXES)
def test_files_go_both_ways_byte_for_byte_at_every_packet_boundary(foe_slave, device):
    _, s, esc = foe_slave(device)
    packet = MAILBOXES[device] - 12
    for n in (0, 1, packet - 1, packet, packet + 1, 3 * packet):
        data = blob(n, n)
        assert s.foe_write(f"f{n}.bin", 0, data) > 0, n
        assert esc.foe_file(f"f{n}.bin") == data, n
        assert s.foe_read(f"f{n}.bin", 0, n + 10) == data, n
        assert s.foe_read(f"f{n}.bin", 0, n + 10, release_gil=True) == data, n


@pytest.mark.parametrize("device", MAILBOXES)
def test_a_firmware_sized_file_arrives_whole(foe_slave, device):
    _, s, esc = foe_slave(device)
    data = blob((1 << 20) + 3, 9)
    assert s.foe_write("firmware.efw", 0x1234, data, release_gil=True) > 0
    assert esc.foe_file("firmware.efw") == data
    assert s.foe_read("firmware.efw", 0x1234, len(data)) == data


@pytest.mark.parametrize(
    "name, password, size, code, desc, data",
    [
        ("config.txt", 1, 1000, 0x800A, "No rights", b""),
        ("missing.txt", 0xCAFE, 1000, 0x8001, "Not found", b""),
        # A buffer smaller than the first packet: nothing arrives whole.
        ("config.txt", 0xCAFE, 100, 0, "a data packet out of order, or a file larger than the buffer", b""),
        # What arrived before the buffer filled is kept on the exception, not returned.
        ("config.txt", 0xCAFE, 200, 0, "a data packet out of order, or a file larger than the buffer", blob(116)),
    ],
)
def test_a_read_that_does_not_complete_raises_with_the_slaves_reason(foe_slave, name, password, size, code,
                                                                      desc, data):
    _, s, esc = foe_slave("hbm-clipx", password=0xCAFE)
    esc.set_foe_file("config.txt", blob(300))
    assert s.foe_read("config.txt", 0xCAFE, 1000) == blob(300)
    assert s.foe_error is None
    with pytest.raises(vm.FoeError) as raised:
        s.foe_read(name, password, size)
    error = raised.value
    assert (error.slave_pos, error.error_code, error.desc, error.data) == (1, code, desc, data)
    assert error.result <= 0 and error.transferred == len(data)
    if code:
        assert error.text == desc, "the slave's own text"
        assert str(error) == f"FoE error 0x{code:04X} {desc.lower()}"
    assert s.foe_error.error_code == code, "the last transfer's failure stays readable"


def test_a_write_refused_returns_its_result_and_names_the_reason(foe_slave):
    _, s, esc = foe_slave("hbm-clipx", password=0xCAFE, refuse={"locked.bin": 0x8002})
    assert s.foe_write("config.txt", 1, b"x") == -5
    assert (s.foe_error.error_code, s.foe_error.desc, s.foe_error.result) == (0x800A, "No rights", -5)
    assert s.foe_write("locked.bin", 0xCAFE, b"x") == -5
    assert str(s.foe_error) == "FoE error 0x8002 access denied"
    assert s.foe_write("config.txt", 0xCAFE, blob(300)) > 0
    assert s.foe_error is None


def test_a_read_whose_first_answer_never_comes_has_no_data(foe_slave):
    _, s, esc = foe_slave("hbm-clipx")
    esc.set_foe_file("log.bin", blob(300))
    esc.foe_faults(lose_data_reply=1)
    with pytest.raises(vm.FoeError) as raised:
        s.foe_read("log.bin", 0, 1000, 20_000)
    assert raised.value.data == b"" and raised.value.transferred == 0
    assert raised.value.error_code == 0 and raised.value.result < 0


@pytest.mark.parametrize("busy", [{"busy_first": True}, {"busy_every": 3}, {"busy_us": 3000}])
def test_a_busy_slave_gets_the_packet_again_and_the_file_stays_whole(foe_slave, busy):
    _, s, esc = foe_slave("hbm-clipx", **busy)
    data = blob(1000, 4)
    assert s.foe_write("fw.bin", 0, data) > 0
    assert esc.foe_file("fw.bin") == data
    assert esc.foe_stats()["busy_sent"] >= 1


@pytest.mark.parametrize(
    "fault",
    [
        {"lose_data_reply": 3},
        {"stop_after": 2},
        {"wrong_packet_number": 2},
        {"endless": True},
    ],
)
def test_a_hostile_read_ends_in_time_and_raises_with_what_arrived_in_order(foe_slave, fault):
    _, s, esc = foe_slave("hbm-clipx")
    data = blob(1000, 5)
    esc.set_foe_file("log.bin", data)
    esc.foe_faults(**fault)
    start = time.monotonic()
    with pytest.raises(vm.FoeError) as raised:
        s.foe_read("log.bin", 0, 2000, 50_000)
    assert time.monotonic() - start < 2
    got = raised.value.data
    if fault.get("endless"):
        assert got.startswith(data) and len(got) <= 2000, "cut off where the buffer ends"
    else:
        assert len(got) < len(data) and data.startswith(got)


def test_a_write_whose_acknowledge_is_lost_ends_in_time(foe_slave):
    _, s, esc = foe_slave("hbm-clipx")
    esc.foe_faults(lose_ack=2)
    start = time.monotonic()
    assert s.foe_write("fw.bin", 0, blob(1000), 50_000) <= 0
    assert time.monotonic() - start < 2


@pytest.mark.parametrize("release", [False, True])
@pytest.mark.parametrize("direction", ["read", "write"])
def test_ctrl_c_ends_a_long_transfer_at_once_and_tells_the_slave(mailbox_slave, sigint_after, direction, release):
    # A device that takes 300 us per message: 10 MB take many seconds.
    _, s, esc = mailbox_slave("akd", foe=True, mailbox={"delay_us": 300})
    big = bytes(range(256)) * 40_000
    esc.set_foe_file("big.bin", big)
    esc.set_foe_file("small.bin", blob(10))
    sigint_after(0.3)
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        if direction == "read":
            s.foe_read("big.bin", 0, len(big), release_gil=release)
        else:
            s.foe_write("new.bin", 0, big, release_gil=release)
    elapsed = time.monotonic() - start
    # The whole transfer takes several seconds; the signal comes after 0.3 s
    # (and the time a new process takes to send it on a loaded machine).
    assert elapsed < 2.5
    assert s.foe_read("small.bin", 0, 100) == blob(10), "the next transfer works"
    assert ("master", "error", 0x8000, 0) in esc.foe_packets(), "the slave was told"


def test_close_from_another_thread_ends_a_read_in_flight_with_foe_error(mailbox_slave):
    import threading

    m, s, esc = mailbox_slave("akd", foe=True, mailbox={"delay_us": 300})
    big = bytes(range(256)) * 40_000
    esc.set_foe_file("big.bin", big)
    closer = threading.Timer(0.3, m.close)
    closer.start()
    start = time.monotonic()
    with pytest.raises(vm.FoeError) as raised:
        s.foe_read("big.bin", 0, len(big), release_gil=True)
    closer.join()
    assert time.monotonic() - start < 2.5, "not the several seconds the whole file takes"
    assert raised.value.desc == "the master was closed during the transfer"
    assert 0 < len(raised.value.data) < len(big) and big.startswith(raised.value.data)


def test_firmware_goes_in_through_boot(mailbox_slave):
    import struct

    from velmora.sim import Slave

    image = Slave.from_image("hbm-clipx").image
    rx_offset, rx_size, tx_offset, tx_size = struct.unpack_from("<4H", image, 0x18 * 2)
    # A device whose bootstrap mailbox lies where its standard one does: the
    # sync managers written at configuration serve BOOT as they are.
    m, s, esc = mailbox_slave(
        "hbm-clipx",
        sii={"boot_rx_mailbox": (rx_offset, rx_size), "boot_tx_mailbox": (tx_offset, tx_size)},
        foe={"boot_only": ["*.efw"], "boot_strict": True},
    )
    firmware = blob(200_000, 3)
    assert s.foe_write("app.efw", 0, firmware) == -5, "firmware is refused outside BOOT"
    for state in (vm.INIT_STATE, vm.BOOT_STATE):
        s.state = state
        s.write_state()
        assert s.state_check(state, 1_000_000) == state
    assert s.foe_write("app.efw", 0, firmware, release_gil=True) > 0
    assert esc.foe_file("app.efw") == firmware
    assert s.foe_read("app.efw", 0, len(firmware)) == firmware
