"""The FoE file server of emulated slaves from Python: the ``foe`` option of
Slave and of network files, the files a master wrote, the busy count and
packet log, the faults, and BOOT, driven with hand-built mailbox frames."""
from __future__ import annotations

import struct

import pytest

from velmora.sim import Segment, Slave, derive_image
from velmora.sim.frames import FPRD, FPWR, Datagram, build, parse
from velmora.sim.network import parse_network

STATION = 0x1001
READ, WRITE, DATA, ACK, ERROR, BUSY = range(1, 7)


class FoeBox:
    """One slave of a segment spoken to through its mailbox with FoE
    messages: in PRE-OP, or with boot=True in BOOT on its bootstrap mailbox."""

    def __init__(self, seg: Segment, *, boot: bool = False):
        self.seg = seg
        self.slave = seg.slaves[0]
        self.counter = 0
        self.dg(2, 0x0010, STATION.to_bytes(2, "little"), adp=0)  # APWR: station address
        self.slave.set_state_transition_us(0)
        image = self.slave.info()["eeprom"]
        words = struct.unpack_from("<8H", image, 0x14 * 2)
        boot_rx, boot_tx, rx, tx = words[0:2], words[2:4], words[4:6], words[6:8]
        (self.rx_offset, self.rx_size), (self.tx_offset, self.tx_size) = (boot_rx, boot_tx) if boot else (rx, tx)
        self.dg(FPWR, 0x0800, struct.pack("<HHBBBB", self.rx_offset, self.rx_size, 0x26, 0, 1, 0))
        self.dg(FPWR, 0x0808, struct.pack("<HHBBBB", self.tx_offset, self.tx_size, 0x22, 0, 1, 0))
        self.dg(FPWR, 0x0120, b"\x03\x00" if boot else b"\x02\x00")
        assert self.slave.state == (3 if boot else 2)

    def dg(self, command, address, data, *, adp=STATION):
        return parse(self.seg.process(build(Datagram(command, adp, address, bytes(data)))))[0]

    @property
    def room(self) -> int:
        """Bytes of a data packet the master sends (its write mailbox)."""
        return self.rx_size - 12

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

    def say(self, opcode: int, value: int = 0, rest: bytes = b"") -> bytes | None:
        assert self.send(4, struct.pack("<BxI", opcode, value) + rest)
        return self.receive()

    @staticmethod
    def header(reply: bytes) -> tuple[int, int]:
        assert reply[5] & 0x0F == 4, reply[:12].hex()
        return struct.unpack_from("<BxI", reply, 6)

    @staticmethod
    def payload(reply: bytes) -> bytes:
        return reply[12 : 6 + struct.unpack_from("<H", reply)[0]]

    def write(self, name: str, data: bytes, password: int = 0) -> int:
        """Writes a file; returns the error code (0: written)."""
        reply = self.say(WRITE, password, name.encode())
        if self.header(reply)[0] == ERROR:
            return self.header(reply)[1]
        assert self.header(reply) == (ACK, 0)
        number, at = 1, 0
        while True:
            chunk = data[at : at + self.room]
            reply = self.say(DATA, number, chunk)
            while self.header(reply)[0] == BUSY:
                reply = self.say(DATA, number, chunk)
            if self.header(reply)[0] == ERROR:
                return self.header(reply)[1]
            assert self.header(reply) == (ACK, number)
            if len(chunk) < self.room:
                return 0
            number, at = number + 1, at + self.room

    def read(self, name: str, password: int = 0) -> tuple[int, bytes]:
        """Reads a file; returns (error code, the bytes)."""
        reply, data, number = self.say(READ, password, name.encode()), b"", 1
        while True:
            opcode, value = self.header(reply)
            if opcode == ERROR:
                return value, data
            assert (opcode, value) == (DATA, number)
            chunk = self.payload(reply)
            data += chunk
            if len(chunk) < self.tx_size - 12:
                assert self.send(4, struct.pack("<BxI", ACK, number))
                assert self.receive(polls=2) is None
                return 0, data
            reply = self.say(ACK, number)
            number += 1


def test_foe_option_serves_files_and_keeps_what_the_master_wrote():
    seg = Segment([Slave.from_image("hbm-clipx", foe={"files": {"a.bin": bytes(range(200)), "b.txt": b"hi"}})])
    box = FoeBox(seg)
    assert box.slave.device_info()["foe"] is True
    assert box.read("a.bin") == (0, bytes(range(200)))
    firmware = bytes(i * 7 & 0xFF for i in range(1000))
    assert box.write("new.bin", firmware) == 0
    assert box.slave.foe_file("new.bin") == firmware
    assert box.slave.foe_files() == {"a.bin": bytes(range(200)), "b.txt": b"hi", "new.bin": firmware}
    assert box.read("new.bin") == (0, firmware)
    stats = box.slave.foe_stats()
    assert (stats["read_requests"], stats["write_requests"], stats["files_read"], stats["files_written"]) == (2, 1, 2, 1)
    assert stats["data_received"] == len(firmware) // box.room + 1
    box.slave.set_foe_file("planted.bin", b"\x01\x02")
    assert box.read("planted.bin") == (0, b"\x01\x02")
    assert box.slave.foe_packets()[-3:] == [("master", "read", 0, 11), ("slave", "data", 1, 2), ("master", "ack", 1, 0)]


def test_declared_foe_is_served_and_foe_false_switches_it_off():
    assert Segment([Slave.from_image("akd")]).slaves[0].device_info()["foe"] is True
    seg = Segment([Slave.from_image("hbm-clipx", foe=False)])
    box = FoeBox(seg)
    assert box.send(4, struct.pack("<BxI", READ, 0) + b"a.bin")
    reply = box.receive()
    assert reply[5] & 0x0F == 0 and struct.unpack_from("<HH", reply, 6) == (0x0001, 0x0002)


@pytest.mark.parametrize(
    "foe, error",
    [
        ({"busy": True}, (ValueError, "unknown foe settings: busy")),
        ({"files": {"../up.bin": b""}}, (ValueError, "not a plain file name")),
        ({"folder": "/no/such/folder"}, (FileNotFoundError, "is no directory")),
    ],
)
def test_foe_settings_that_cannot_work_are_refused(foe, error):
    kind, text = error
    with pytest.raises(kind, match=text):
        Segment([Slave.from_image("hbm-clipx", foe=foe)])


NETWORK = """
[[slave]]
device = "hbm-clipx"

[slave.foe]
folder = "store"
files = { "from-path.bin" = "blobs/one.bin", "listed.bin" = [1, 2, 3], "text.txt" = { text = "héllo" }, "hex.bin" = { hex = "00ff10" } }
password = 0x1234
busy_first = true
refuse = { "locked.bin" = 0x8002 }
boot_only = ["*.efw"]
"""


def test_network_file_keys_of_the_file_server(tmp_path):
    (tmp_path / "blobs").mkdir()
    (tmp_path / "blobs" / "one.bin").write_bytes(b"\x11" * 300)
    (tmp_path / "store").mkdir()
    (tmp_path / "store" / "on-disk.bin").write_bytes(b"\x22" * 50)
    box = FoeBox(parse_network(NETWORK, tmp_path))
    for name, content in [("from-path.bin", b"\x11" * 300), ("listed.bin", b"\x01\x02\x03"),
                          ("text.txt", "héllo".encode()), ("hex.bin", b"\x00\xff\x10"), ("on-disk.bin", b"\x22" * 50)]:
        assert box.read(name, password=0x1234) == (0, content), name
    assert box.write("written.bin", b"\x33" * 500, password=0x1234) == 0
    assert (tmp_path / "store" / "written.bin").read_bytes() == b"\x33" * 500, "writes go to the folder"
    assert box.slave.foe_stats()["busy_sent"] == 1
    assert box.read("from-path.bin", password=0x1235) == (0x800A, b"")
    assert box.write("app.efw", b"x", password=0x1234) == 0x8008
    reply = box.say(READ, 0x1234, b"locked.bin")
    assert box.header(reply) == (ERROR, 0x8002) and box.payload(reply) == b"Access denied"
    reply = box.say(READ, 0x1234, b"../blobs/one.bin")
    assert box.header(reply) == (ERROR, 0x8002)
    assert set(box.slave.foe_files()) == {"from-path.bin", "listed.bin", "text.txt", "hex.bin", "on-disk.bin",
                                          "written.bin"}


def test_refuse_with_one_code_for_every_file():
    box = FoeBox(Segment([Slave.from_image("hbm-clipx", foe={"files": {"a.bin": b"1"}, "refuse": 0x800B})]))
    reply = box.say(READ, 0, b"a.bin")
    assert box.header(reply) == (ERROR, 0x800B) and box.payload(reply) == b"Program error"


def _read_up_to(box: FoeBox, packets: int) -> list[bytes | None]:
    """The replies to a read request and to the acks of packets 1..packets-1."""
    replies = [box.say(READ, 0, b"a.bin")]
    for n in range(1, packets):
        replies.append(box.say(ACK, n))
    return replies


@pytest.mark.parametrize(
    "faults, check, withheld",
    [
        # Data packet 2 never comes; repeating the ack brings it.
        ({"lose_data_reply": 2},
         lambda box: _read_up_to(box, 2)[1] is None and box.header(box.say(ACK, 1)) == (DATA, 2), 1),
        # The ack of packet 1 never comes; repeating the packet brings it, stored once.
        ({"lose_ack": 1},
         lambda box: box.header(box.say(WRITE, 0, b"b.bin")) == (ACK, 0) and box.say(DATA, 1, b"x") is None
         and box.header(box.say(DATA, 1, b"x")) == (ACK, 1) and box.slave.foe_file("b.bin") == b"x", 1),
        # Silent after two packets, until the next request.
        ({"stop_after": 2},
         lambda box: _read_up_to(box, 3)[2] is None and box.say(ACK, 2) is None and box.read("a.bin")[0] == 0, 2),
        ({"wrong_packet_number": 1}, lambda box: box.header(box.say(READ, 0, b"a.bin")) == (DATA, 2), 0),
        ({"endless": True},
         lambda box: all(len(box.payload(r)) == box.tx_size - 12 for r in _read_up_to(box, 5)), 0),
        ({"truncated_error_text": True},
         lambda box: struct.unpack_from("<H", box.say(READ, 0, b"missing"))[0] == 6 + 4, 0),
    ],
    ids=["lost data reply", "lost ack", "stops answering", "wrong packet number", "endless file",
         "truncated error text"],
)
def test_foe_faults_from_python(faults, check, withheld):
    box = FoeBox(Segment([Slave.from_image("hbm-clipx", foe={"files": {"a.bin": bytes(300)}})]))
    box.slave.foe_faults(**faults)
    assert check(box)
    assert box.slave.foe_stats()["withheld"] == withheld


def test_foe_faults_are_replaced_by_the_next_call():
    box = FoeBox(Segment([Slave.from_image("hbm-clipx", foe={"files": {"a.bin": bytes(300)}})]))
    box.slave.foe_faults(endless=True, lose_data_reply=1)
    box.slave.foe_faults()
    assert box.read("a.bin") == (0, bytes(300))


def test_boot_serves_firmware_through_the_bootstrap_mailbox():
    image = derive_image(Slave.from_image("hbm-clipx").image, boot_rx_mailbox=(0x1000, 256),
                         boot_tx_mailbox=(0x1200, 256))
    seg = Segment([Slave(image, name="clipx", foe={"boot_only": ["*.efw"], "boot_strict": True,
                                                   "files": {"settings.bin": b"s"}})])
    preop = FoeBox(seg)
    assert preop.write("app.efw", b"fw") == 0x8008
    preop.dg(FPWR, 0x0120, b"\x01\x00")
    preop.dg(FPWR, 0x0806, b"\x00")
    preop.dg(FPWR, 0x080E, b"\x00")
    box = FoeBox(seg, boot=True)
    firmware = bytes(i & 0xFF for i in range(1000))
    assert box.write("app.efw", firmware) == 0
    assert seg.slaves[0].foe_file("app.efw") == firmware
    sizes = [size for sender, opcode, _, size in seg.slaves[0].foe_packets() if opcode == "data"]
    assert sizes == [244, 244, 244, 244, 24], "packets of the 256-byte bootstrap mailbox"
    assert box.read("settings.bin") == (0x8009, b"")
    assert box.send(3, struct.pack("<HBHB4x", 0x2000, 0x40, 0x1018, 1))  # CoE in BOOT
    reply = box.receive()
    assert reply[5] & 0x0F == 0 and struct.unpack_from("<HH", reply, 6) == (0x0001, 0x0002)
