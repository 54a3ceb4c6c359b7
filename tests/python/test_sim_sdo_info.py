"""SDO information of emulated slaves: the Python and network-file settings,
and the master's own object dictionary browsing (CdefSlave.od) against it,
through 128-byte (hbm-clipx) and 1024-byte (akd) mailboxes."""
import pytest

import velmora
from velmora import velmora as vm
from velmora.sim import Segment, Slave
from velmora.sim.network import parse_network

IDENTITY_ENTRIES = [
    (b"Number of entries", 0x0005, 8),
    (b"Vendor ID", 0x0007, 32),
    (b"Product code", 0x0007, 32),
    (b"Revision", 0x0007, 32),
    (b"Serial number", 0x0007, 32),
]
# Both devices with SDO information: the clipx's SII announces it, the akd's does not.
BOTH = [("hbm-clipx", {}), ("akd", {"coe": {"sdo_info": True}})]


def by_index(od, index):
    return next(o for o in od if o.index == index)


@pytest.mark.parametrize("device, options, coe, sdo_info", [
    ("hbm-clipx", {}, True, True),
    ("hbm-clipx", {"coe": {"sdo_info": False}}, True, False),
    ("akd", {}, True, False),
    ("akd", {"coe": {"sdo_info": True}}, True, True),
    ("akd", {"coe": False}, False, False),
    ("akd", {"coe": {"serve": False, "sdo_info": True}}, False, False),
])
def test_coe_settings_switch_sdo_info_on_and_off(device, options, coe, sdo_info):
    info = Segment([Slave.from_image(device, **options)]).slaves[0].device_info()
    assert (info["coe"], info["sdo_info"]) == (coe, sdo_info)


@pytest.mark.parametrize("make, message", [
    (lambda: Slave.from_image("akd", coe={"sdo": True}), "unknown coe settings: sdo"),
    (lambda: Segment([Slave.from_image("akd", coe={"generated_objects": {"count": 3, "start": 1}})]),
     "generated_objects: unknown keys start"),
    (lambda: Segment([Slave.from_image("akd", coe={"generated_objects": {"count": 0x2000, "first": 0xF000}})]),
     "do not fit below 0x10000"),
    (lambda: Segment([Slave.from_image("akd")]).slaves[0].sdo_info_faults(short_reply="name"),
     "short_reply: 'list', 'object', 'entry' or None"),
    (lambda: Segment([Slave.from_image("akd")]).slaves[0].sdo_info_faults(error_on="all"),
     "error_on: 'list', 'object', 'entry' or None"),
])
def test_bad_coe_settings_and_faults_are_refused(make, message):
    with pytest.raises(ValueError, match=message):
        make()


def test_network_file_gives_generated_and_described_objects():
    segment = parse_network("""
        [[slave]]
        device = "akd"
        coe = { sdo_info = true, generated_objects = { count = 3, first = 0x5000, name = "P{n}", type = "u32" } }

        [[slave.object]]
        index = 0x5001
        name = "Gain"
        type = "u16"
        backup = true
        settings = true
        unit = 0x0102
        min = 1
        max = 1000
    """)
    sim = segment.slaves[0]
    assert sim.device_info()["sdo_info"]
    objects = {o[0]: o for o in sim.objects()}
    assert [objects[i][2] for i in (0x5000, 0x5001, 0x5002)] == ["P0", "Gain", "P2"], "described objects win"
    assert objects[0x5002][3][0][1:3] == (0x0007, 32) and objects[0x5002][3][0][6] == (2).to_bytes(4, "little")
    assert sim.entry_info(0x5001) == {"backup": True, "settings": True, "unit": 0x0102, "default": None,
                                      "min": b"\x01\x00", "max": b"\xe8\x03"}
    assert sim.entry_info(0x5000)["unit"] is None and sim.entry_info(0x5001, 1) is None


@pytest.mark.parametrize("device, options", BOTH)
def test_identity_record_through_od_matches_the_sii(mailbox_slave, device, options):
    m, slave, sim = mailbox_slave(device, **options)
    od = slave.od
    assert [o.index for o in od] == [o[0] for o in sim.objects()]
    identity = by_index(od, 0x1018)
    assert (identity.name, identity.object_code, identity.data_type) == (b"Identity", 9, 0x0023)
    assert [(e.name, e.data_type, e.bit_length, e.obj_access) for e in identity.entries] == [
        (name, data_type, bits, 0x0007) for name, data_type, bits in IDENTITY_ENTRIES]
    assert identity.bit_length == 8 + 4 * 32
    values = [int.from_bytes(slave.sdo_read(0x1018, sub), "little") for sub in range(1, 5)]
    info = sim.info()
    assert values == [info["vendor_id"], info["product_code"], info["revision"], info["serial"]]
    assert values[:3] == [slave.man, slave.id, slave.rev]
    name = by_index(od, 0x1008)
    assert (name.name, name.object_code, name.data_type) == (b"Device name", 7, 0x0009)
    assert m._collect_mailbox_errors() == []


def test_pdo_objects_through_od_of_the_akd(mailbox_slave):
    _, slave, _ = mailbox_slave("akd", coe={"sdo_info": True})
    od = slave.od
    mapping, fixed, assign, types = (by_index(od, i) for i in (0x1A00, 0x1B01, 0x1C13, 0x1C00))
    assert (mapping.object_code, mapping.data_type, len(mapping.entries)) == (9, 0x0021, 9)
    assert {e.obj_access for e in mapping.entries} == {0x000F}, "configurable: writable in PRE-OP"
    assert {e.obj_access for e in fixed.entries} == {0x0007}
    assert (assign.object_code, assign.data_type, assign.name) == (8, 0x0006, b"TxPDO assign")
    assert [e.data_type for e in types.entries] == [0x0005] * 5
    status = by_index(od, 0x6041)  # a variable: the object carries its entry's description
    assert (status.data_type, status.bit_length, status.obj_access) == (0x0006, 16, 0x003F | 0x0080)


def test_entry_flags_reach_the_masters_object_access(mailbox_slave):
    objects = [{"index": 0x8000, "name": "Gain", "type": "u16", "backup": True, "settings": True, "pdo": "rx"}]
    _, slave, _ = mailbox_slave("hbm-clipx", objects=objects)
    gain = by_index(slave.od, 0x8000)
    assert gain.obj_access == 0x003F | 0x0040 | 0x0100 | 0x0200


@pytest.mark.parametrize("device, options, overflows", [
    ("hbm-clipx", {}, 3),  # 1106 objects, 57 then 58 a fragment: fragments 18 to 20 overflow
    ("akd", {"sdo_info": True}, 1),  # 1153 objects, 505 then 506 a fragment: the third overflows
])
def test_list_beyond_1024_objects_is_cut_with_an_overflow_entry_per_fragment(mailbox_slave, device, options,
                                                                             overflows):
    m, slave, sim = mailbox_slave(device, coe={**options, "generated_objects": 1100})
    od = slave.od
    assert len(od) == 1024
    assert [o.index for o in od] == [o[0] for o in sim.objects()][:1024]
    errors = m._collect_mailbox_errors()
    assert len(errors) == overflows
    assert all(str(e) == "unexpected error" for e in errors)  # overflow entries are SDO info aborts
    last = od[1023]
    assert last.name == b"Generated %04X" % last.index, "the slave answers after the list"


def test_device_without_sdo_info_raises_sdo_info_error(mailbox_slave):
    m, slave, _ = mailbox_slave("akd")
    with pytest.raises(vm.SdoInfoError, match="Sdo List Info read failed"):
        slave.od
    assert [type(e) for e in m._collect_mailbox_errors()] == [vm.MailboxError]


# ---- faults ----

def test_long_names_are_cut_to_40_characters(mailbox_slave):
    _, slave, sim = mailbox_slave("hbm-clipx")
    sim.sdo_info_faults(name_length=100)
    identity = by_index(slave.od, 0x1018)
    assert identity.name == b"Identity " + b"0123456789" * 3 + b"0"
    assert identity.entries[1].name == b"Vendor ID " + b"0123456789" * 3


def test_descriptions_longer_than_the_mailbox_do_not_spill_into_the_next_reply(mailbox_slave):
    # 250-character names do not fit a 128-byte mailbox: each description
    # comes in three fragments, of which the master keeps the first.
    long = "L" * 250
    _, slave, _ = mailbox_slave("hbm-clipx", objects=[
        {"index": 0x2000, "name": long, "type": "u32", "access": "rw"},
        {"index": 0x8000, "name": long, "entries": [
            {"subindex": 1, "name": long, "type": "u16", "access": "rw"},
            {"subindex": 2, "name": "Short", "type": "u16", "access": "rw"}]},
        {"index": 0x8001, "name": "After", "type": "u8", "access": "rw"}])
    od = {o.index: o for o in slave.od}
    assert od[0x2000].name == b"L" * 40
    assert [e.name for e in od[0x8000].entries][1:] == [b"L" * 40, b"Short"]
    assert (od[0x8001].name, od[0x8001].data_type) == (b"After", vm.ec_datatype.ECT_UNSIGNED8)


def test_endless_list_stops_at_the_masters_bound_and_the_slave_answers_again(mailbox_slave):
    m, slave, sim = mailbox_slave("hbm-clipx", coe={"generated_objects": 200})
    sim.sdo_info_faults(endless_list=True)
    od = slave.od
    assert len(od) == 1024
    indexes = [o[0] for o in sim.objects()]
    assert [o.index for o in od][:2 * len(indexes)] == indexes * 2, "the list comes again from the first"
    assert m._collect_mailbox_errors(), "the indexes beyond 1024 are reported"
    # The description request goes in while a fragment still waits in the
    # read mailbox; the master takes that fragment out, the request ends the
    # list, and its own reply is the next message.
    assert od[0].name == b"Device type"
    assert m._collect_mailbox_errors() == []


@pytest.mark.parametrize("reply", ["object", "entry"])
def test_short_reply_gives_nothing_from_beyond_its_length(mailbox_slave, reply):
    _, slave, sim = mailbox_slave("hbm-clipx")
    identity = by_index(slave.od, 0x1018)
    if reply == "entry":
        identity._read_description()
    sim.sdo_info_faults(short_reply=reply)
    if reply == "object":
        # 3 bytes of service data: the index and the data type's low byte.
        assert (identity.name, identity.data_type, identity.object_code) == (b"", 0x0023, 0)
    else:
        # 5 bytes: index, subindex, value info and the data type's low byte.
        assert [(e.name, e.data_type, e.bit_length, e.obj_access) for e in identity.entries] == [
            (b"", data_type, 0, 0) for _, data_type, _ in IDENTITY_ENTRIES]


def test_entry_description_of_another_subindex_is_filed_under_the_one_asked(mailbox_slave):
    _, slave, sim = mailbox_slave("hbm-clipx")
    sim.sdo_info_faults(other_subindex=True)
    identity = by_index(slave.od, 0x1018)
    assert [e.name for e in identity.entries] == [name for name, _, _ in IDENTITY_ENTRIES[1:]] + [b"Serial number"]


def test_error_reply_to_a_chosen_entry_reaches_the_error_list(mailbox_slave):
    m, slave, sim = mailbox_slave("hbm-clipx")
    sim.sdo_info_faults(error_on="entry", error_index=0x1018, error_subindex=2, error_code=0x06040043)
    identity = by_index(slave.od, 0x1018)
    assert [e.name for e in identity.entries] == [b"Number of entries", b"Vendor ID", b"", b"Revision",
                                                  b"Serial number"]
    assert len(m._collect_mailbox_errors()) == 1
    sim.sdo_info_faults(error_on="list")
    with pytest.raises(vm.SdoInfoError, match="Sdo List Info read failed"):
        slave.od
    m._collect_mailbox_errors()
    sim.sdo_info_faults()
    assert len(slave.od) == len(sim.objects())
