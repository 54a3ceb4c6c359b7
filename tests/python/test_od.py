"""Object dictionary browsing: CdefSlave.od, CdefCoeObject and CdefCoeObjectEntry.

The slave answers the SDO information requests with replies planted in its
read mailbox, so each test decides exactly what the master gets."""
import gc
import logging
import pickle
import struct

import pytest

from velmora import velmora as vm


def info(opcode, data, fragments_left=0):
    """An SDO information message as the slave sends it."""
    body = struct.pack("<HBBH", 8 << 12, opcode | (0x80 if fragments_left else 0), 0, fragments_left) + data
    return struct.pack("<HHBB", len(body), 0, 0, 0x03 | 1 << 4) + body


def object_list(*indexes):
    return info(2, struct.pack(f"<H{len(indexes)}H", 1, *indexes))


def description(index, data_type, max_subindex, object_code, name):
    return info(4, struct.pack("<HHBB", index, data_type, max_subindex, object_code) + name)


def entry(index, subindex, data_type, bits, access, name):
    return info(6, struct.pack("<HBBHHH", index, subindex, 7, data_type, bits, access) + name)


@pytest.fixture
def od_slave(mailbox_slave):
    m, s, esc = mailbox_slave("akd")
    esc.inject_mailbox(object_list(0x1000, 0x1008, 0x1A00))
    return s, esc


def test_list_gives_one_object_per_index_and_fresh_objects_each_time(od_slave, caplog):
    s, esc = od_slave
    with caplog.at_level(logging.DEBUG, logger="velmora.velmora"):
        first = s.od
    assert "ecx_readODlist()" in caplog.text
    assert [o.index for o in first] == [0x1000, 0x1008, 0x1A00]
    assert all(type(o) is vm.CdefCoeObject for o in first)
    esc.inject_mailbox(object_list(0x1000, 0x1008, 0x1A00))
    second = s.od
    assert [o.index for o in second] == [0x1000, 0x1008, 0x1A00]
    assert not set(map(id, first)) & set(map(id, second))


def test_description_is_read_once_on_first_need(od_slave, caplog):
    s, esc = od_slave
    obj = s.od[1]
    name = b"Manufacturer device name goes on and on"  # 39 characters
    esc.inject_mailbox(description(0x1008, 9, 0, 7, name + b"!"))
    with caplog.at_level(logging.DEBUG, logger="velmora.velmora"):
        assert obj.name == name + b"!"  # 40 characters: whole, without the terminating zero
        assert (obj.data_type, obj.object_code) == (9, 7)
    assert caplog.text.count("ecx_readODdescription()") == 1


def test_record_sums_its_entries_and_lists_subindex_zero_first(od_slave):
    s, esc = od_slave
    obj = s.od[2]
    esc.inject_mailbox(description(0x1A00, 0, 3, 9, b"TxPDO"))
    obj._read_description()
    # One reply planted per entry request, in the order they will come.
    for sub, bits in enumerate((8, 16, 16, 32)):
        esc.inject_mailbox(entry(0x1A00, sub, 7, bits, 0x07, b"Entry %d" % sub))
    entries = obj.entries
    assert [e.bit_length for e in entries] == [8, 16, 16, 32]
    assert [e.name for e in entries] == [b"Entry 0", b"Entry 1", b"Entry 2", b"Entry 3"]
    assert obj.bit_length == 72 and obj.obj_access == 0


def test_failures_raise_sdo_info_error_and_are_tried_again(od_slave):
    s, esc = od_slave
    obj = s.od[0]
    esc.inject_mailbox(info(7, struct.pack("<I", 0x06020000)))
    with pytest.raises(vm.SdoInfoError) as raised:
        obj.name
    assert raised.value.message == "Sdo Object Info read failed"
    esc.inject_mailbox(description(0x1000, 7, 0, 7, b"Device type"))
    assert obj.name == b"Device type"
    esc.inject_mailbox(info(7, struct.pack("<I", 0x06020000)))
    with pytest.raises(vm.SdoInfoError, match="Sdo List Info read failed"):
        s.od
    s._master._collect_mailbox_errors()  # the abort entries stay pending until drained


def test_objects_keep_what_they_read_alive_and_hand_made_ones_refuse(od_slave):
    s, esc = od_slave
    objects = s.od
    master = s._master
    del s
    master.close()
    gc.collect()
    assert [o.index for o in objects] == [0x1000, 0x1008, 0x1A00]
    for made in (vm.CdefCoeObject(0), vm.CdefCoeObjectEntry(0)):
        with pytest.raises(AttributeError):
            made.name
    with pytest.raises(TypeError, match="cannot be converted to a Python object for pickling"):
        pickle.dumps(objects[0])
