"""The application of emulated slaves from Python: the object dictionary
section of network files, device descriptions, mailbox faults and process
data, driven with hand-built frames."""
from __future__ import annotations

import struct

import pytest

from velmora.sim import NETWORKS_DIR, Segment, Slave, derive_image, known_descriptions
from velmora.sim.frames import FPRD, FPWR, LRD, Datagram, build, parse
from velmora.sim.network import parse_network
from velmora.sim.objects import idn_number, object_tuple

STATION = 0x1001


class Mailbox:
    """One slave of a segment in PRE-OP, spoken to through its mailbox."""

    def __init__(self, seg: Segment, position: int = 0):
        self.seg = seg
        self.slave = seg.slaves[position]
        self.counter = 0
        self.dg(FPWR, 0x0010, STATION.to_bytes(2, "little"), station=False, position=position)
        info = self.slave.info()
        (self.rx_offset, self.rx_size), (self.tx_offset, self.tx_size) = info["mailbox_rx"], info["mailbox_tx"]
        self.dg(FPWR, 0x0800, struct.pack("<HHBBBB", self.rx_offset, self.rx_size, 0x26, 0, 1, 0))
        self.dg(FPWR, 0x0808, struct.pack("<HHBBBB", self.tx_offset, self.tx_size, 0x22, 0, 1, 0))
        self.slave.set_state_transition_us(0)
        self.dg(FPWR, 0x0120, b"\x02\x00")
        assert self.slave.state == 2

    def dg(self, command, address, data, *, station=True, position=0):
        adp = STATION if station else (-position) & 0xFFFF
        if not station:
            command = 2  # APWR
        back = self.seg.process(build(Datagram(command, adp, address, bytes(data))))
        return parse(back)[0]

    def send(self, mtype: int, data: bytes) -> bool:
        self.counter = self.counter % 7 + 1
        message = struct.pack("<HHBB", len(data), 0, 0, mtype | self.counter << 4) + data
        return self.dg(FPWR, self.rx_offset, message.ljust(self.rx_size, b"\0")).wkc == 1

    def receive(self, polls: int = 4) -> bytes | None:
        for _ in range(polls):
            if self.dg(FPRD, 0x080D, b"\0").data[0] & 0x08:
                d = self.dg(FPRD, self.tx_offset, bytes(self.tx_size))
                if d.wkc == 1:
                    return d.data
        return None

    def upload(self, index: int, subindex: int = 0, complete: bool = False) -> bytes:
        """A CoE upload small enough for one reply (expedited or normal)."""
        assert self.send(3, struct.pack("<HBHB4x", 0x2000, 0x50 if complete else 0x40, index, subindex))
        r = self.receive()
        assert r is not None and r[8] & 0xE0 == 0x40, r[:16].hex() if r else None
        if r[8] & 0x02:
            return r[12 : 12 + 4 - ((r[8] >> 2) & 3)]
        total = struct.unpack_from("<I", r, 12)[0]
        return r[16 : 16 + total]


DEMO = NETWORKS_DIR / "demo.toml"


def test_object_dictionary_section_is_served_over_coe():
    seg = Segment.from_file(DEMO)
    clipx = Mailbox(seg, 3)
    assert struct.unpack("<f", clipx.upload(0x2000))[0] == 1.0
    assert clipx.upload(0x1C13, 1) == b"\x00\x1a"
    assert clipx.upload(0x1A00, 0, complete=True) == b"\x02\x00" + struct.pack("<II", 0x60000120, 0x60000210)
    assert clipx.upload(0x1018, 2) == (0x00000F01).to_bytes(4, "little"), "identity from the image"
    layout = seg.slave("measurement").device_info()["layout"]
    assert [(sm, kind, bits) for sm, kind, bits, _ in layout] == [(2, "outputs", 16), (3, "inputs", 48)]


@pytest.mark.parametrize(
    "desc, message",
    [
        ({"index": 0x2000, "type": "u17"}, "unknown data type"),
        ({"index": 0x2000, "type": "u8", "colour": 1}, "unknown keys"),
        ({"index": 0x2000, "type": "string", "value": "toolong", "size": 3}, "longer than size"),
        ({"index": 0x2000, "entries": [{"subindex": 1, "type": "u8", "weight": 2}]}, "unknown keys"),
    ],
)
def test_object_descriptions_are_checked(desc, message):
    with pytest.raises(ValueError, match=message):
        object_tuple(desc)


def test_network_object_section_with_unknown_key_is_refused():
    text = '[[slave]]\ndevice = "akd"\nsecret = 1\n'
    with pytest.raises(ValueError, match="unknown keys secret"):
        parse_network(text)


def test_objects_of_a_network_entry_add_to_a_description():
    text = """
[[slave]]
device = "drive-soe"
[[slave.idn]]
number = "P-0-0100"
name = "Gain"
length = 2
value = 7
[[slave.object]]
index = 0x2100
type = "u8"
value = 9
"""
    slave = parse_network(text).slaves[0]
    assert slave.idn_value("P-0-0100") == b"\x07\x00"
    assert slave.idn_value(16) == b"\x33\x00", "the default AT list (S-0-0051)"
    assert slave.od_value(0x2100) == b"\x09"
    assert slave.device_info()["soe"] and slave.device_info()["coe"]
    assert idn_number("P-0-0100") == 0x8064


def test_emergency_goes_before_the_reply_and_injected_reply_replaces_the_next():
    seg = Segment([Slave.from_image("akd")])
    box = Mailbox(seg)
    box.slave.emergency(0x5530, 0x01, b"\x01\x02", before_next_reply=True)
    assert box.send(3, struct.pack("<HBHB4x", 0x2000, 0x40, 0x1018, 1))
    emergency, reply = box.receive(), box.receive()
    assert struct.unpack_from("<HHB", emergency, 6) == (0x1000, 0x5530, 0x01)
    assert emergency[11:16] == b"\x01\x02\x00\x00\x00"
    assert reply[8] == 0x43
    raw = bytes.fromhex("0a00 0000 0003 0030 8018 1001 0000 0206")  # an abort, counter 0
    box.slave.inject_mailbox(raw)
    assert box.send(3, struct.pack("<HBHB4x", 0x2000, 0x40, 0x1018, 1))
    assert box.receive()[: len(raw)] == raw


def test_lost_mailbox_read_is_recovered_by_the_repeat_request():
    seg = Segment([Slave.from_image("hbm-clipx")])
    box = Mailbox(seg)
    assert box.send(3, struct.pack("<HBHB4x", 0x2000, 0x40, 0x1018, 1))
    box.dg(FPRD, 0x0130, b"\0\0")
    box.slave.drop_mailbox_read_answer()
    assert seg.process(build(Datagram(FPRD, STATION, box.tx_offset, bytes(box.tx_size)))) is None
    assert box.receive(polls=2) is None
    activate = box.dg(FPRD, 0x080E, b"\0").data[0]
    box.dg(FPWR, 0x080E, bytes([activate ^ 0x02]))
    again = box.receive()
    assert again is not None and struct.unpack_from("<I", again, 12)[0] == 0x11D
    assert box.dg(FPRD, 0x080F, b"\0").data[0] & 0x02 == (activate ^ 0x02) & 0x02
    assert box.slave.device_info()["mailbox"]["repeats"] == 1


def test_unserved_protocol_gets_a_mailbox_error():
    seg = Segment([Slave.from_image("hbm-clipx")])
    box = Mailbox(seg)
    assert box.send(2, bytes(12))  # EoE: not declared by the image, not served
    r = box.receive()
    assert r[5] & 0x0F == 0 and struct.unpack_from("<HH", r, 6) == (0x0001, 0x0002)


def test_input_terminal_description_counts_its_inputs():
    assert "di4" in known_descriptions()
    seg = Segment([Slave.from_image("di4")])
    slave = seg.slaves[0]
    assert slave.info()["product_code"] == 0x00010004
    one = lambda d: parse(seg.process(build(d)))[0]  # noqa: E731
    one(Datagram(2, 0, 0x0010, STATION.to_bytes(2, "little")))
    one(Datagram(FPWR, STATION, 0x0800, struct.pack("<HHBBBB", 0x1000, 1, 0x00, 0, 1, 0)))
    one(Datagram(FPWR, STATION, 0x0600, struct.pack("<IHBBHBBB3x", 0x200, 1, 0, 7, 0x1000, 0, 1, 1)))
    for state in (2, 4):
        one(Datagram(FPWR, STATION, 0x0120, bytes([state, 0])))
    assert slave.state == 4
    assert [one(Datagram(LRD, 0x0200, 0, b"\0")).data[0] for _ in range(3)] == [0, 1, 2]


# The shipped descriptions: the name a master reads from each (string 1 of
# its SII) and the image it is made from.
DESCRIPTIONS = {"di4": ("DI4", "el2004"), "drive-soe": ("DRIVE-SOE", "akd"), "cia402": ("CIA402", "akd")}


def test_each_shipped_description_gives_the_master_a_name_of_its_own(open_master):
    assert set(known_descriptions()) == set(DESCRIPTIONS)
    derived = list(DESCRIPTIONS)
    m, _ = open_master(*derived, *(base for _, base in DESCRIPTIONS.values()))
    assert m.config_init() == 2 * len(derived)
    names = [slave.name for slave in m.slaves]
    assert names[:len(derived)] == [name for name, _ in DESCRIPTIONS.values()]
    assert all(own != original for own, original in zip(names, names[len(derived):])), names


def test_derived_image_keeps_the_header_and_changes_the_mailbox():
    akd = Slave.from_image("akd").image
    small = derive_image(akd, rx_mailbox=(0x1800, 12), tx_mailbox=(0x1C00, 64))
    assert small[:16] == akd[:16]
    assert struct.unpack_from("<4H", small, 0x18 * 2) == (0x1800, 12, 0x1C00, 64)
    seg = Segment([Slave(small, name="tiny")])
    assert seg.slaves[0].info()["mailbox_rx"] == (0x1800, 12)


def test_inputs_mirror_outputs_in_op():
    seg = Segment([Slave.from_image("akd", inputs={"mode": "mirror"})])
    box = Mailbox(seg)
    box.dg(FPWR, 0x0810, struct.pack("<HHBBBB", 0x1100, 6, 0x24, 0, 1, 0))
    box.dg(FPWR, 0x0818, struct.pack("<HHBBBB", 0x1140, 6, 0x20, 0, 1, 0))
    box.dg(FPWR, 0x0600, struct.pack("<IHBBHBBB3x", 0, 6, 0, 7, 0x1100, 0, 2, 1))
    box.dg(FPWR, 0x0610, struct.pack("<IHBBHBBB3x", 6, 6, 0, 7, 0x1140, 0, 1, 1))
    for state in (4, 8):
        box.dg(FPWR, 0x0120, bytes([state, 0]))
    assert box.slave.state == 8
    box.dg(FPWR, 0x1100, b"\x01\x02\x03\x04\x05\x06")
    box.dg(FPRD, 0x0130, b"\0\0")
    assert box.slave.outputs(2) == b"\x01\x02\x03\x04\x05\x06"
    assert box.slave.od_value(0x6040) == b"\x05\x06"
    assert box.dg(FPRD, 0x1140, bytes(6)).data == b"\x01\x02\x03\x04\x05\x06"
