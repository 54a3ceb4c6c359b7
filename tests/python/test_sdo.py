"""SDO reads and writes, emergencies and mailbox errors through the slave
objects of the public API, against emulated devices."""
import struct
import threading
import time
import warnings

import pytest

from velmora import velmora as vm

BLOB = {"index": 0x2000, "name": "Blob", "type": "octets", "size": 4000, "access": "rw"}
WORD = {"index": 0x2004, "name": "Word", "type": "u32", "access": "rw", "value": 0x44434241}
OBJECTS = [BLOB, WORD]
EMERGENCY_WARNING = "This way of catching emergency messages is deprecated, use the add_emergency_callback() function!"
MBX_NO_MESSAGE = -5  # the core's result when the read mailbox holds nothing


def pattern(n, seed=1):
    return bytes((seed + 7 * i + (i >> 8)) & 0xFF for i in range(n))


def raw_message(coe: bytes, mtype=3) -> bytes:
    """A mailbox message: header (length, address, channel, type) and data."""
    return struct.pack("<HHBB", len(coe), 0, 0, mtype) + coe


def sdo_response(command, index, subindex, word=0) -> bytes:
    return raw_message(struct.pack("<HBHBI", 3 << 12, command, index, subindex, word))


@pytest.mark.parametrize("device", ["akd", "hbm-clipx"])  # mailboxes of 1024 and 128 bytes
@pytest.mark.parametrize("n", [1, 3, 4, 5, 115, 200, 4000])
def test_sdo_write_then_read_gives_the_bytes_back(mailbox_slave, device, n):
    _, slave, sim = mailbox_slave(device, objects=OBJECTS)
    data = pattern(n, seed=n)
    slave.sdo_write(0x2000, 0, data)
    assert sim.od_value(0x2000) == data
    sim.set_od_value(0x2000, 0, data[::-1])
    assert slave.sdo_read(0x2000, 0, size=4000) == data[::-1]


def test_sdo_read_default_buffer_is_256_bytes(mailbox_slave):
    _, slave, sim = mailbox_slave(objects=OBJECTS)
    sim.set_od_value(0x2000, 0, pattern(256))
    assert slave.sdo_read(0x2000, 0) == pattern(256)
    sim.set_od_value(0x2000, 0, pattern(257))
    with pytest.raises(vm.PacketError) as info:
        slave.sdo_read(0x2000, 0)
    assert info.value.error_code == 3


@pytest.mark.parametrize("device", ["akd", "hbm-clipx"])  # the first reply holds 1008 and 112 bytes
def test_a_segmented_upload_too_large_for_the_buffer_is_aborted_on_the_slave(mailbox_slave, device):
    _, slave, sim = mailbox_slave(device, objects=OBJECTS)
    sim.set_od_value(0x2000, 0, pattern(4000))
    with pytest.raises(vm.PacketError) as info:
        slave.sdo_read(0x2000, 0, size=3000)
    assert info.value.error_code == 3
    # The last message the slave took: an abort of 0x2000:00, "out of memory".
    last = sim.device_info()["last_request"]
    assert struct.unpack_from("<HBHBI", last, 6) == (2 << 12, 0x80, 0x2000, 0, 0x05040005)
    assert slave.sdo_read(0x2000, 0, size=4000) == pattern(4000)


@pytest.mark.parametrize("release", [False, True])
def test_ctrl_c_ends_a_segmented_upload_and_aborts_it_on_the_slave(mailbox_slave, sigint_after, release):
    # 16000 bytes through a 128-byte mailbox from a device that takes 15 ms
    # to take each request (within the wait for a free mailbox that the
    # abort gets): 133 segments, two seconds.
    big = {"index": 0x2008, "name": "Big", "type": "octets", "size": 16000, "access": "rw"}
    _, slave, sim = mailbox_slave("hbm-clipx", objects=[big], mailbox={"delay_us": 15_000})
    sim.set_od_value(0x2008, 0, pattern(16000))
    sigint_after(0.3)
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        slave.sdo_read(0x2008, 0, size=16000, release_gil=release)
    assert time.monotonic() - start < 1.2
    time.sleep(0.05)
    slave._fprd(0x0130, 2)  # a frame past the device, which takes the abort by now
    last = sim.device_info()["last_request"]
    assert struct.unpack_from("<HBHBI", last, 6) == (2 << 12, 0x80, 0x2008, 0, 0x08000000), "general error"


def test_sdo_read_into_a_too_small_buffer_raises_packet_error_3(mailbox_slave):
    _, slave, _ = mailbox_slave(objects=OBJECTS)
    with pytest.raises(vm.PacketError) as info:
        slave.sdo_read(0x2004, 0, size=2)
    assert (info.value.slave_pos, info.value.error_code) == (1, 3)
    assert info.value.desc == "Data container too small for type"
    assert slave.sdo_read(0x2004, 0, size=4) == b"ABCD"


@pytest.mark.parametrize("call, index, subindex, code", [
    (lambda s: s.sdo_read(0x5555, 3), 0x5555, 3, 0x06020000),
    (lambda s: s.sdo_write(0x1018, 1, b"\x00\x00\x00\x00"), 0x1018, 1, 0x06010002),
])
def test_abort_reply_raises_sdo_error_with_code_index_and_subindex(mailbox_slave, call, index, subindex, code):
    _, slave, _ = mailbox_slave(objects=OBJECTS)
    with pytest.raises(vm.SdoError) as info:
        call(slave)
    e = info.value
    assert (e.slave_pos, e.index, e.subindex, e.abort_code) == (1, index, subindex, code)
    assert e.desc


def test_download_reply_for_another_subindex_raises_packet_error_1(mailbox_slave):
    _, slave, sim = mailbox_slave(objects=OBJECTS)
    sim.inject_mailbox(sdo_response(0x60, 0x2004, 1))
    with pytest.raises(vm.PacketError) as info:
        slave.sdo_write(0x2004, 0, b"\x01\x02\x03\x04")
    assert info.value.error_code == 1
    slave.sdo_write(0x2004, 0, b"\x01\x02\x03\x04")
    assert sim.od_value(0x2004) == b"\x01\x02\x03\x04"


def test_emergency_before_the_reply_goes_to_the_callbacks_and_the_read_succeeds(mailbox_slave):
    _, slave, sim = mailbox_slave(objects=OBJECTS)
    first, second = [], []
    slave.add_emergency_callback(first.append)
    slave.add_emergency_callback(second.append)
    sim.emergency(0x8130, 0x11, b"\x01\x02\x03\x04\x05")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert slave.sdo_read(0x2004, 0) == b"ABCD"
    assert len(first) == 1 and second == first
    e = first[0]
    assert isinstance(e, vm.Emergency)
    assert (e.slave_pos, e.error_code, e.error_reg, e.b1, e.w1, e.w2) == (1, 0x8130, 0x11, 1, 0x0302, 0x0504)


class CallableTuple(tuple):
    """An emergency callback that happens to be a tuple."""

    def __call__(self, emergency):
        self[0].append(emergency)


def test_a_callback_that_is_a_tuple_is_registered_and_called_as_one_object(mailbox_slave):
    _, slave, sim = mailbox_slave(objects=OBJECTS)
    got = []
    callback = CallableTuple((got,))
    slave.add_emergency_callback(callback)
    assert list(slave._emcy_callbacks) == [callback]
    sim.emergency(0x8130, 0x11, b"")
    assert slave.sdo_read(0x2004, 0) == b"ABCD"
    assert [e.error_code for e in got] == [0x8130]


def test_emergency_without_callback_warns_and_raises(mailbox_slave):
    _, slave, sim = mailbox_slave(objects=OBJECTS)
    sim.emergency(0x1000, 0x01, b"")
    with pytest.warns(FutureWarning) as warned, pytest.raises(vm.Emergency) as info:
        slave.sdo_read(0x2004, 0)
    assert [str(w.message) for w in warned] == [EMERGENCY_WARNING]
    assert str(info.value) == "Slave 1:  1000, 01, (00,00,00,00,00)"
    assert slave.mbx_receive() == MBX_NO_MESSAGE, "the reply was read with the emergency"


def test_lost_mailbox_read_is_recovered_by_the_repeat_request(mailbox_slave):
    _, slave, sim = mailbox_slave("hbm-clipx", objects=OBJECTS)
    sim.set_od_value(0x2000, 0, pattern(300))
    sim.drop_mailbox_read_answer()
    assert slave.sdo_read(0x2000, 0, size=300) == pattern(300)
    assert sim.device_info()["mailbox"]["repeats"] == 1


def test_pending_aborts_come_out_one_per_call_in_order(mailbox_slave):
    _, slave, sim = mailbox_slave(objects=OBJECTS)
    # An emergency raised first leaves the abort of the same read pending.
    sim.emergency(0x1000, 0x01, b"")
    with pytest.warns(FutureWarning), pytest.raises(vm.Emergency):
        slave.sdo_read(0x5555, 1)
    with pytest.raises(vm.SdoError) as info:
        slave.sdo_read(0x5556, 2)
    assert (info.value.index, info.value.subindex) == (0x5555, 1), "the older abort first"
    with pytest.raises(vm.SdoError) as info:
        slave.mbx_receive()
    assert (info.value.index, info.value.subindex) == (0x5556, 2)
    assert slave.mbx_receive() == MBX_NO_MESSAGE
    assert slave.sdo_read(0x2004, 0) == b"ABCD"


def test_mbx_receive_hands_a_waiting_emergency_to_the_callbacks(mailbox_slave):
    _, slave, sim = mailbox_slave(objects=OBJECTS)
    got = []
    slave.add_emergency_callback(got.append)
    sim.emergency(0x2310, 0x02, b"\x09", before_next_reply=False)
    # The device moves it into its read mailbox when a frame passes.
    results = [slave.mbx_receive() for _ in range(3)]
    assert results.count(0) == 1 and set(results) <= {0, MBX_NO_MESSAGE}, results
    assert [(e.error_code, e.error_reg, e.b1) for e in got] == [(0x2310, 0x02, 9)]
    assert slave.mbx_receive() == MBX_NO_MESSAGE


def test_add_emergency_callback_on_a_closed_master_registers_nothing(mailbox_slave):
    m, slave, _ = mailbox_slave(objects=OBJECTS)
    m.close()
    with pytest.raises(vm.NetworkInterfaceNotOpenError):
        slave.add_emergency_callback(print)
    assert list(slave._emcy_callbacks) == []


@pytest.mark.parametrize("call, exc", [
    (lambda s: s.sdo_read(0x2000, 256), OverflowError),
    (lambda s: s.sdo_read(0x2000, 0, "x"), TypeError),
    (lambda s: s.sdo_write(0x2000, -1, b"x"), OverflowError),
    (lambda s: s.sdo_write(0x2000, 0, bytearray(b"x")), TypeError),
])
def test_sdo_arguments_are_converted_before_the_open_check(mailbox_slave, call, exc):
    """Subindex, size and data are typed arguments: a bad one is reported as
    such, even on a closed master (and before the lock decision)."""
    m, slave, _ = mailbox_slave(objects=OBJECTS)
    m.close()
    with pytest.raises(exc):
        call(slave)


@pytest.mark.parametrize("fault, wkc", [
    (lambda sim: setattr(sim, "silent", True), 0),         # the write mailbox never answers
    (lambda sim: sim.drop_mailbox_read_answer(10000), -1),  # every answer of a read is lost
])
def test_failure_without_an_error_entry_raises_wkc_error_with_the_result(mailbox_slave, fault, wkc):
    m, slave, sim = mailbox_slave(objects=OBJECTS)
    m.sdo_read_timeout = 50000
    fault(sim)
    start = time.monotonic()
    with pytest.raises(vm.WkcError) as info:
        slave.sdo_read(0x2004, 0)
    assert info.value.wkc == wkc
    assert time.monotonic() - start < 2


@pytest.mark.parametrize("release, runs", [(True, True), (False, False)])
def test_release_gil_lets_another_thread_run_while_a_transfer_waits(mailbox_slave, release, runs):
    _, slave, _ = mailbox_slave(objects=OBJECTS, mailbox={"delay_us": 200000})
    stop = threading.Event()
    ticks = []

    def spin():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)

    thread = threading.Thread(target=spin)
    thread.start()
    try:
        time.sleep(0.02)
        start = time.monotonic()
        assert slave.sdo_read(0x2004, 0, release_gil=release) == b"ABCD"
        end = time.monotonic()
    finally:
        stop.set()
        thread.join()
    assert end - start >= 0.15, "the transfer waited for the slow mailbox"
    inside = [t for t in ticks if start + 0.03 < t < end - 0.03]
    assert (len(inside) > 10) is runs


@pytest.mark.parametrize("options, arm, error, attribute, value", [
    # A write mailbox too small for an SDO request.
    (dict(sii={"rx_mailbox": [0x1800, 12]}), None, vm.PacketError, "error_code", 3),
    # A segmented upload that never sets its last bit.
    (dict(device="hbm-clipx"), lambda sim: sim.sdo_faults(endless_upload=True),
     vm.PacketError, "error_code", 3),
    # Upload replies announcing more than the buffer holds, or a negative size.
    ({}, lambda sim: sim.inject_mailbox(sdo_response(0x41, 0x2000, 0, 0x10000)), vm.PacketError, "error_code", 3),
    ({}, lambda sim: sim.inject_mailbox(sdo_response(0x41, 0x2000, 0, 0x80000000)), vm.PacketError, "error_code", 1),
    # An initiate reply whose length ends before the fixed part brings no
    # data: the master asks for a segment, which the slave refuses.
    ({}, lambda sim: sim.inject_mailbox(struct.pack("<H", 4) + sdo_response(0x41, 0x2000, 0, 100)[2:]),
     vm.SdoError, "abort_code", 0x05040001),
])
def test_hostile_upload_replies_end_in_a_clear_failure_in_time(mailbox_slave, options, arm, error, attribute, value):
    options = dict(options)
    m, slave, sim = mailbox_slave(options.pop("device", "akd"), objects=OBJECTS, **options)
    m.sdo_read_timeout = 100000
    sim.set_od_value(0x2000, 0, pattern(600))
    if arm:
        arm(sim)
    start = time.monotonic()
    with pytest.raises(error) as info:
        slave.sdo_read(0x2000, 0, size=600)
    assert getattr(info.value, attribute) == value
    assert time.monotonic() - start < 2
