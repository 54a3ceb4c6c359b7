"""velmora.sim from Python: building segments, hand-built frames, faults,
network files, shipped devices, and a master on the virtual adapter."""
from __future__ import annotations

import re
from pathlib import Path

import pytest

import velmora
from velmora.sim import NETWORKS_DIR, Segment, Slave, known_devices
from velmora.sim.network import parse_network

from velmora.sim.frames import APRD, APWR, BRD, BWR, FPRD, FPWR, Datagram, build, parse


def one(seg: Segment, datagram: Datagram, end: int = 0) -> Datagram:
    back = seg.process(build(datagram), end)
    assert back is not None, "frame lost"
    return parse(back)[0]


def test_hand_built_frames_chain_their_datagrams_and_parse_back():
    sent = [Datagram(BRD, 0, 0x0130, b"\0\0"), Datagram(FPRD, 0x1001, 0x0012, b"\0\0", wkc=3),
            Datagram(APWR, 0xFFFF, 0x0010, b"\x02\x10", irq=0x8001)]
    frame = build(*sent)
    assert len(frame) == 60 and frame[12:14] == b"\x88\xa4"
    assert frame[14:16] == (0x1000 | 3 * 14).to_bytes(2, "little")
    # Every datagram but the last says that more follow.
    assert [frame[16 + 14 * k + 7] & 0x80 for k in range(3)] == [0x80, 0x80, 0]
    back = parse(frame)
    assert [(d.command, d.adp, d.ado, d.data, d.wkc, d.index, d.irq) for d in back] == [
        (d.command, d.adp, d.ado, d.data, d.wkc, i, d.irq) for i, d in enumerate(sent)]


@pytest.mark.parametrize("cut", [15, 16 + 13, 16 + 14 + 5])
def test_parsing_a_frame_cut_short_is_an_error_not_a_read_beyond_it(cut):
    frame = build(Datagram(BRD, 0, 0x0130, b"\0\0"), Datagram(FPRD, 0x1001, 0x0012, b"\0\0"))
    with pytest.raises(ValueError, match="cut off"):
        parse(frame[:cut])


@pytest.fixture
def line() -> Segment:
    return Segment([Slave.from_image(n) for n in ("ek1100", "el2004", "el2828", "el2889")])


# Identity and mailbox words as the devices README states them.
README_DEVICES = {
    "ek1100": (0x2, 0x044C2C52, 0x00120000, (0, 0), (0, 0), 0x0000),
    "el2004": (0x2, 0x07D43052, 0x00100000, (0, 0), (0, 0), 0x0000),
    "el2262": (0x2, 0x08D63052, 0x00030000, (0, 0), (0, 0), 0x0000),
    "el2828": (0x2, 0x0B0C3052, 0x00110000, (0, 0), (0, 0), 0x0000),
    "el2889": (0x2, 0x0B493052, 0x00110000, (0, 0), (0, 0), 0x0000),
    "akd": (0x6A, 0x00414B44, 0x2, (0x1800, 1024), (0x1C00, 1024), 0x000E),
    "akd-null-strings": (0x6A, 0x00414B44, 0x2, (0x1800, 1024), (0x1C00, 1024), 0x000E),
    "hbm-clipx": (0x11D, 0x00000F01, 0x1, (0x1000, 128), (0x1080, 128), 0x000C),
    "empty-eeprom": (0x1, 0x0, 0x0, (0, 0), (0, 0), 0x0000),
}


def test_every_shipped_device_loads_with_the_identity_of_the_readme():
    assert set(known_devices()) == set(README_DEVICES)
    seg = Segment([Slave.from_image(name) for name in README_DEVICES])
    assert one(seg, Datagram(BRD)).wkc == len(README_DEVICES)
    for slave, (vendor, product, revision, rx, tx, protocols) in zip(seg.slaves, README_DEVICES.values()):
        info = slave.info()
        assert (info["vendor_id"], info["product_code"], info["revision"]) == (vendor, product, revision), slave
        assert (info["mailbox_rx"], info["mailbox_tx"], info["mailbox_protocols"]) == (rx, tx, protocols), slave


def test_shipped_images_are_the_published_ones():
    shared = Path(__file__).resolve().parents[2].parent / "shared" / "devices"
    if not shared.is_dir():
        pytest.skip("no shared device directory next to the repository")
    for name in known_devices():
        assert Slave.from_image(name).image == (shared / f"{name}.bin").read_bytes(), name


def test_auto_increment_reaches_each_slave_in_wire_order(line):
    for position, slave in enumerate(line.wire_order()):
        back = one(line, Datagram(APWR, -position, 0x0010, (0x1001 + position).to_bytes(2, "little")))
        assert back.wkc == 1
        assert slave.station_address == 0x1001 + position
    # The second slave's type register, by auto-increment address.
    back = one(line, Datagram(APRD, 0xFFFF, 0x0000, b"\x00"))
    assert (back.wkc, back.data, back.adp) == (1, b"\x11", 3)


@pytest.mark.parametrize(
    "fault, expect_lost",
    [
        (lambda seg: seg.drop_next(1), True),
        (lambda seg: seg.drop_next(1, where="request"), True),
        (lambda seg: seg.slaves[1].power_off(), False),
        (lambda seg: setattr(seg.slaves[1], "silent", True), False),
        (lambda seg: seg.slaves[0].pull_cable(1), False),
    ],
    ids=["drop answer", "drop request", "power off", "silent", "cable pulled"],
)
def test_faults_show_on_the_wire(line, fault, expect_lost):
    fault(line)
    back = line.process(build(Datagram(BRD)))
    if expect_lost:
        assert back is None
        assert one(line, Datagram(BRD)).wkc == 4, "only the next frame"
    else:
        assert parse(back)[0].wkc < 4


def test_power_cycle_loses_address_and_state(line):
    one(line, Datagram(BWR, 0, 0x0120, b"\x02\x00"))
    one(line, Datagram(APWR, 0xFFFF, 0x0010, b"\x34\x12"))
    slave = line.slaves[1]
    assert (slave.station_address, slave.state) == (0x1234, 2)
    slave.power_cycle()
    assert (slave.station_address, slave.state) == (0, 1)
    assert line.slaves[0].state == 2


def test_corrupted_and_delayed_answers():
    seg = Segment([Slave.from_image("el2004")])
    seg.corrupt_next(26, 0xFF)
    assert parse(seg.process(build(Datagram(BRD, data=b"\x00"))))[0].data == b"\xee"
    seg.set_delay_us(300)
    assert seg._engine.process(build(Datagram(BRD, data=b"\x00")), 0)[2] == 300


def test_state_transition_takes_configured_time_and_eeprom_busy_bit():
    seg = Segment([Slave.from_image("el2828", state_transition_us=200_000, device_emulation=False,
                                    eeprom_busy_us=200_000)])
    one(seg, Datagram(APWR, 0, 0x0010, b"\x01\x10"))
    one(seg, Datagram(FPWR, 0x1001, 0x0120, b"\x02\x00"))
    assert one(seg, Datagram(FPRD, 0x1001, 0x0130, b"\x00\x00")).data[0] == 0x01
    one(seg, Datagram(FPWR, 0x1001, 0x0502, b"\x00\x01\x08\x00\x00\x00"))
    assert one(seg, Datagram(FPRD, 0x1001, 0x0502, b"\x00\x00")).data[1] & 0x80, "busy"


@pytest.mark.parametrize("path", sorted(NETWORKS_DIR.glob("*.toml")), ids=lambda p: p.stem)
def test_example_networks_load(path):
    seg = Segment.from_file(path)
    assert len(seg) >= 3
    assert one(seg, Datagram(BRD)).wkc == len(seg)


def test_branch_network_walks_the_e_bus_before_port_2():
    seg = Segment.from_file(NETWORKS_DIR / "branch.toml")
    assert [s.name for s in seg.wire_order()] == ["coupler", "el2004", "el2828", "coupler2", "el2889", "akd"]


def test_ring_network_carries_a_frame_to_the_secondary_end():
    seg = Segment.from_file(NETWORKS_DIR / "ring.toml")
    result = seg._engine.process(build(Datagram(BRD)), 0)
    assert result[0] == 1
    assert parse(result[1])[0].wkc == 3


def test_network_file_overrides_and_relative_images(tmp_path):
    (tmp_path / "img").mkdir()
    (tmp_path / "img" / "custom.bin").write_bytes(Slave.from_image("el2004").image)
    text = """
        [[slave]]
        device = "ek1100"
        name = "c"
        [[slave]]
        image = "img/custom.bin"
        alias = 0x0123
        esc = { fmmus = 3, sync_managers = 4 }
        [[slave]]
        device = "el2828"
        parent = "c"
        port = 2
    """
    seg = parse_network(text, tmp_path)
    custom = seg.slave("custom")
    assert custom.alias == 0x0123
    assert custom.read(0x0004, 2) == b"\x03\x04"
    assert [s.name for s in seg.wire_order()] == ["c", "custom", "el2828"]


@pytest.mark.parametrize(
    "text, message",
    [
        ("", "at least one"),
        ('[[slave]]\ndevice = "nope"', "no image file"),
        ('[[slave]]\ndevice = "ek1100"\nimage = "x.bin"', "either"),
        ('[[slave]]\ndevice = "ek1100"\ncolour = 1', "unknown keys"),
        ('[[slave]]\ndevice = "el2004"\n[[slave]]\ndevice = "el2004"\nparent = "zz"', "unknown parent"),
        ('[[slave]]\ndevice = "el2004"\n[[slave]]\ndevice = "el2004"\nport = 2', "no free port"),
    ],
)
def test_network_file_errors_are_reported(text, message):
    with pytest.raises((ValueError, FileNotFoundError), match=re.escape(message)):
        parse_network(text)


def test_master_opens_the_attached_segment_and_enumerates_it(line):
    name = line.attach()
    try:
        assert re.fullmatch(r"vnet\d+", name)
        master = velmora.Master()
        master.open(name)
        try:
            assert master.config_init() == 4
            assert [s.name for s in master.slaves] == ["EK1100", "EL2004", "EL2828", "EL2889"]
        finally:
            master.close()
    finally:
        line.detach()
    assert line.adapter_name() == ""
