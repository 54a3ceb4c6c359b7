"""The velmora command, run in this process (main(argv) and its exit status)
against virtual segments: the built-in demo network through --sim, and
segments a test attaches itself, whose emulated slaves show what a command
did to them. One end-to-end run goes over a veth pair as a subprocess."""
from __future__ import annotations

import json
import os
import re
import shutil
import struct
import subprocess
import sys
import time

import pytest

from velmora import sim
from velmora.cli import main

DEMO = sim.NETWORKS_DIR / "demo.toml"

# The demo segment as scan sees it: position -> (name, vendor, product,
# mailbox protocols, active ports, parent). The ClipX hangs off the
# coupler's third port, after the branch of the two terminals, and the
# drive off the ClipX.
DEMO_SLAVES = {
    0: ("EK1100", 0x00000002, 0x044C2C52, [], [0, 1, 2], None),
    1: ("EL2004", 0x00000002, 0x07D43052, [], [0, 1], 0),
    2: ("DI4", 0x00000002, 0x00010004, [], [0], 1),
    3: ("ClipX", 0x0000011D, 0x00000F01, ["CoE", "FoE"], [0, 1], 0),
    4: ("CIA402", 0x0000006A, 0x00402001, ["CoE", "FoE"], [0], 3),
}

# A small network for the failures of states, mailboxes and SDO
# information: an aliased coupler, a drive whose write mailbox is too small
# (it stays in INIT with error 0x0016), and a ClipX without SDO information.
FAULTS = """
[[slave]]
device = "ek1100"
alias = 7

[[slave]]
device = "akd"
sii = { rx_mailbox = [0x1800, 16] }

[[slave]]
device = "hbm-clipx"
coe = { sdo_info = false }
"""

# A ClipX with a variable of every type the command line writes, a
# read-only one, and an FoE server with a password and a BOOT-only
# firmware file; its bootstrap mailbox lies elsewhere than its standard one.
DEVICE = """
[[slave]]
device = "hbm-clipx"
name = "device"
sii = { boot_rx_mailbox = [0x1400, 256], boot_tx_mailbox = [0x1600, 256] }

[slave.foe]
password = 0xCAFE
files = { "config.txt" = { text = "gain=3" } }
boot_only = ["*.efw"]
boot_strict = true

[[slave.object]]
index = 0x2100
name = "Values"
entries = [
  { subindex = 1, name = "u8", type = "u8", access = "rw", value = 0 },
  { subindex = 2, name = "i16", type = "i16", access = "rw", value = 0 },
  { subindex = 3, name = "u32", type = "u32", access = "rw", value = 0 },
  { subindex = 4, name = "i64", type = "i64", access = "rw", value = 0 },
  { subindex = 5, name = "f32", type = "f32", access = "rw", value = 0 },
  { subindex = 6, name = "f64", type = "f64", access = "rw", value = 0 },
  { subindex = 7, name = "text", type = "string", access = "rw", value = "none", size = 16 },
  { subindex = 8, name = "raw", type = "octets", access = "rw", value = [0, 0, 0], size = 3 },
  { subindex = 9, name = "fixed", type = "u16", access = "ro", value = 0x1234 },
]
"""


@pytest.fixture
def run(capsys):
    """Runs the command; (exit status, stdout, stderr)."""
    def run(*argv):
        code = main([str(a) for a in argv])
        out, err = capsys.readouterr()
        return code, out, err
    return run


def fails(result, *words, code=1):
    """A failure: the exit status, and one line on stderr naming the reason."""
    status, out, err = result
    assert status == code, (status, out, err)
    assert err.count("\n") == 1 and err.startswith("velmora"), err
    assert "Traceback" not in err
    for word in words:
        assert word in err, (word, err)
    return err


@pytest.fixture
def network(tmp_path):
    """A network file written from text."""
    def write(text, name="net.toml"):
        path = tmp_path / name
        path.write_text(text)
        return path
    return write


@pytest.fixture
def segment():
    """A segment the test attached itself: (segment, adapter name)."""
    made = []

    def attach(path=DEMO):
        seg = sim.Segment.from_file(path)
        made.append(seg)
        return seg, seg.attach()

    yield attach
    for seg in made:
        seg.detach()


def table_rows(out: str) -> list[list[str]]:
    """The rows of a table, cells split where two or more spaces are."""
    lines = [line.rstrip() for line in out.splitlines() if line.strip()]
    return [re.split(r"\s{2,}", line.strip()) for line in lines[1:]]


# ---- adapters and scan ----

def test_adapters_list_the_segment_of_sim_under_the_name_asked_for(run):
    status, out, _ = run("adapters", "--sim", "demo", "vcli7", "--json")
    assert status == 0
    assert {"name": "vcli7", "description": "virtual EtherCAT segment"} in json.loads(out)
    status, out, _ = run("adapters", "--sim", "demo", "vcli7")
    assert status == 0 and re.search(r"^vcli7\s+virtual EtherCAT segment$", out, re.M)


def test_scan_shows_each_slave_of_the_demo_segment(run):
    status, out, err = run("scan", "--sim", "demo", "--json")
    assert status == 0 and err == ""
    facts = json.loads(out)
    assert [f["position"] for f in facts] == list(DEMO_SLAVES)
    for f in facts:
        name, vendor, product, protocols, ports, parent = DEMO_SLAVES[f["position"]]
        assert (f["name"], f["vendor_id"], f["product_code"], f["mailbox_protocols"], f["active_ports"],
                f["parent"]) == (name, vendor, product, protocols, ports, parent)
        assert f["station_address"] == 0x1001 + f["position"]
        assert (f["state"], f["error"], f["al_status_code"]) == ("PREOP", False, 0)
        assert f["dc"] is True
    # Port kinds from the port descriptor: the coupler has no fourth port.
    assert [p["type"] for p in facts[0]["ports"]] == ["mii", "ebus", "mii", "none"]


def test_scan_table_and_json_carry_the_same_facts(run, network):
    """Also for an alias and a slave stuck in INIT with an AL status code."""
    for net in ("demo", network(FAULTS)):
        _, out, _ = run("scan", "--sim", net, "--json")
        facts = json.loads(out)
        status, out, _ = run("scan", "--sim", net)
        assert status == 0
        rows = table_rows(out)
        assert len(rows) == len(facts)
        for row, f in zip(rows, facts):
            al = [f"0x{f['al_status_code']:04X} {f['al_status_text']}"] if f["al_status_code"] else []
            assert row == [
                str(f["position"]), f"0x{f['station_address']:04X}", str(f["alias"]),
                f["state"] + ("+ERR" if f["error"] else ""), *al, f"0x{f['vendor_id']:08X}",
                f"0x{f['product_code']:08X}", f"0x{f['revision']:08X}", f["name"],
                ",".join(f["mailbox_protocols"]) or "-", "yes" if f["dc"] else "no",
                ",".join(map(str, f["active_ports"])), "-" if f["parent"] is None else str(f["parent"]),
            ]
    assert facts[0]["alias"] == 7
    assert (facts[1]["state"], facts[1]["error"], facts[1]["al_status_code"], facts[1]["al_status_text"]) == (
        "INIT", True, 0x0016, "Invalid mailbox configuration")


def test_scan_reads_a_name_that_is_not_text_from_the_general_category(run):
    # The ClipX's first SII string (the name the master keeps) is not UTF-8.
    _, out, _ = run("scan", "--sim", "demo", "--json")
    assert json.loads(out)[3]["name"] == "ClipX"


# ---- state ----

def test_state_shows_every_slave_or_one(run):
    status, out, _ = run("state", "--sim", "demo")
    assert status == 0
    assert [row[:3] for row in table_rows(out)] == [
        ["0", "EK1100", "PREOP"], ["1", "EL2004", "PREOP"], ["2", "DI4", "PREOP"], ["3", "ClipX", "PREOP"],
        ["4", "CIA402", "PREOP"]]
    status, out, _ = run("state", "--sim", "demo", "0x3", "--json")
    assert status == 0
    assert json.loads(out) == [{"position": 3, "name": "ClipX", "state": "PREOP", "error": False,
                                "al_status_code": 0, "al_status_text": ""}]


@pytest.mark.parametrize("words, shown", [
    (["1", "INIT"], {1: "INIT"}),
    (["safe-op"], {0: "SAFEOP", 1: "SAFEOP", 2: "SAFEOP", 3: "SAFEOP", 4: "SAFEOP"}),
    (["3", "OP"], {3: "OP"}),          # firmware: OP only while outputs arrive
    (["OP"], {0: "OP", 1: "OP", 2: "OP", 3: "OP", 4: "OP"}),
    (["3", "boot"], {3: "BOOT"}),
])
def test_state_takes_slaves_to_the_state_asked_for(run, words, shown):
    status, out, err = run("state", "--sim", "demo", *words, "--json")
    assert status == 0, err
    assert {r["position"]: r["state"] for r in json.loads(out) if not r["error"]} == shown


def test_state_takes_the_slaves_of_an_adapter_and_leaves_the_others(run, segment):
    seg, iface = segment()
    status, _, err = run("state", iface, "2", "SAFEOP")
    assert status == 0, err
    assert [s.state for s in seg.wire_order()] == [2, 2, 4, 2, 2]


def test_boot_uses_the_bootstrap_mailbox_of_the_sii(run, segment, network):
    seg, iface = segment(network(DEVICE))
    status, _, err = run("state", iface, "0", "BOOT")
    assert status == 0, err
    assert seg.slaves[0].state == 3
    assert seg.slaves[0].read(0x0800, 4) == struct.pack("<HH", 0x1400, 256), "SM0 moved to the bootstrap mailbox"


# ---- SDO ----

@pytest.mark.parametrize("args, printed", [
    (["0x1018", "1"], "0x0000011D 285"),
    (["0x1018", "1", "--type", "u32"], "0x0000011D 285"),
    (["0x1018", "1", "--type", "i16"], None),            # four bytes are not an i16
    (["0x1018", "1", "--type", "bytes"], "1d 01 00 00"),
    (["4120", "0x02", "--type", "u32"], "0x00000F01 3841"),
    (["0x1008", "0", "--type", "str"], "ClipX"),
    (["0x1008", "0"], "43 6c 69 70 58"),                 # five bytes: not a number
    (["0x2000", "0", "--type", "f32"], "1"),
    (["0x1018", "0", "--complete-access", "--type", "bytes"],
     "04 00 1d 01 00 00 01 0f 00 00 01 00 00 00 05 a4 02 e5"),
])
def test_sdo_read_prints_the_value_as_its_type(run, args, printed):
    status, out, err = run("sdo", "read", "--sim", "demo", "3", *args)
    if printed is None:
        fails((status, out, err), "4 bytes", "i16")
    else:
        assert (status, out, err) == (0, printed + "\n", "")


@pytest.mark.parametrize("subindex, value, type_, stored, printed", [
    (1, "0xff", "u8", b"\xff", "0xFF 255"),
    (2, "-2", "i16", b"\xfe\xff", "0xFFFE -2"),
    (2, "-2", None, b"\xfe\xff", "0xFFFE 65534"),        # size from the present value
    (3, "305419896", None, b"\x78\x56\x34\x12", "0x12345678 305419896"),
    (4, "-0x10", "i64", struct.pack("<q", -16), "0xFFFFFFFFFFFFFFF0 -16"),
    (5, "0.1", "f32", struct.pack("<f", 0.1), "0.1"),
    (6, "-2.5e-3", "f64", struct.pack("<d", -2.5e-3), "-0.0025"),
    (7, "hello", "str", b"hello", "hello"),
    (8, "01:02:ff", "bytes", b"\x01\x02\xff", "01 02 ff"),
])
def test_sdo_write_stores_the_value_and_read_gives_it_back(run, segment, network, subindex, value, type_,
                                                          stored, printed):
    seg, iface = segment(network(DEVICE))
    typed = ["--type", type_] if type_ else []
    status, out, err = run("sdo", "write", iface, "0", "0x2100", subindex, value, *typed)
    assert (status, out, err) == (0, "", "")
    assert seg.slaves[0].od_value(0x2100, subindex) == stored
    status, out, _ = run("sdo", "read", iface, "0", "0x2100", subindex, *typed)
    assert (status, out) == (0, printed + "\n")


@pytest.mark.parametrize("argv, words, code", [
    (["sdo", "read", "3", "0x1018", "9"], ["slave 3", "0x06090011", "Subindex does not exist"], 1),
    (["sdo", "read", "3", "0x5555", "0"], ["0x06020000", "The object does not exist in the object directory"], 1),
    (["sdo", "write", "3", "0x1018", "1", "5", "--type", "u32"], ["0x0601000", "read only"], 1),
    (["sdo", "read", "1", "0x1000", "0"], ["slave 1 (EL2004) has no mailbox"], 1),
    (["sdo", "read", "9", "0x1000", "0"], ["no slave at position 9", "5 slaves"], 1),
    (["sdo", "read", "3", "0x1018", "1", "--type", "u7"], ["--type", "invalid choice: 'u7'"], 2),
    (["sdo", "write", "3", "0x2000", "0", "300", "--type", "u8"], ["300 does not fit u8"], 2),
    (["sdo", "write", "3", "0x2000", "0", "x", "--type", "f32"], ["not a f32 number"], 2),
    (["sdo", "write", "3", "0x7000", "1", "0x10000"], ["does not fit the object's 2 bytes"], 2),
    (["sdo", "read", "3", "0x10000", "0"], ["index", "out of range"], 2),
    (["sdo", "read", "3", "0x1018"], ["expected [IFACE] POSITION INDEX SUBINDEX"], 2),
    (["sdo", "erase", "3", "0x1018", "0"], ["sdo read or sdo write?"], 2),
])
def test_sdo_failures_are_one_line(run, argv, words, code):
    fails(run(*argv, "--sim", "demo"), *words, code=code)


# ---- object dictionary ----

def test_od_lists_objects_and_entries(run):
    status, out, _ = run("od", "--sim", "demo", "3", "--json")
    assert status == 0
    objects = {o["index"]: o for o in json.loads(out)}
    assert objects[0x6000]["object_code"] == "RECORD"
    assert objects[0x6000]["entries"][1:] == [
        {"subindex": 1, "name": "Value", "data_type": "INTEGER32", "bit_length": 32, "access": "r-r-r- T"},
        {"subindex": 2, "name": "Status", "data_type": "UNSIGNED16", "bit_length": 16, "access": "r-r-r- T"}]
    assert objects[0x2000]["entries"] == [
        {"subindex": 0, "name": "Scale", "data_type": "REAL32", "bit_length": 32, "access": "rwrwrw"}]
    status, out, _ = run("od", "--sim", "demo", "3")
    assert status == 0
    rows = table_rows(out)
    assert ["0x6000", "RECORD", "Measurement"] in rows
    assert [":01", "INTEGER32", "32", "r-r-r- T", "Value"] in rows
    assert ["0x2000", "REAL32", "32", "rwrwrw", "Scale"] in rows
    assert sum(1 for r in rows if r[0].startswith("0x")) == len(objects)


def test_od_failures_are_one_line(run, network):
    fails(run("od", "--sim", network(FAULTS), "2"), "slave 2 (ClipX)", "Sdo List Info read failed")
    fails(run("od", "--sim", "demo", "0"), "slave 0 (EK1100) has no mailbox")


# ---- SII ----

def test_sii_decodes_identity_strings_and_categories(run):
    status, out, _ = run("sii", "--sim", "demo", "1", "--json")
    assert status == 0
    sii = json.loads(out)
    assert sii["identity"] == {"vendor_id": 2, "product_code": 0x07D43052, "revision": 0x00100000, "serial": 0}
    assert sii["size"] == 2048 and sii["mailbox"]["out"]["size"] == 0
    by_name = {c["name"]: c for c in sii["categories"]}
    assert by_name["strings"]["strings"][:2] == ["EL2004", "DigOut"]
    assert by_name["general"]["general"]["order"] == "EL2004"
    assert by_name["FMMU"]["fmmus"] == ["outputs", "unused"]
    assert by_name["SM"]["sync_managers"] == [
        {"sm": 0, "start": 0x0F00, "length": 0, "control": 0x44, "enable": 0x09, "type": "outputs"}]
    assert [(p["index"], p["sm"], p["name"], [(e["index"], e["subindex"], e["bit_length"]) for e in p["entries"]])
            for p in by_name["RxPDO"]["pdos"]] == [
        (0x1600 + k, 0, f"Channel {k + 1}", [(0x7000 + 0x10 * k, 1, 1)]) for k in range(4)]
    status, out, _ = run("sii", "--sim", "demo", "1")
    assert status == 0
    for line in ("vendor    0x00000002", "product   0x07D43052", "  FMMU (category 40", "  SM0  0x0F00",
                 "  0x1601  SM0  Channel 2  (fixed)", "    0x7010:01    1 bit  BOOLEAN      Output"):
        assert line.strip() in out


def test_sii_of_a_derived_device_names_it_and_not_the_image_it_came_from(run):
    # The demo's input terminal is made from the EL2004 image.
    status, out, _ = run("sii", "--sim", "demo", "2", "--json")
    assert status == 0
    by_name = {c["name"]: c for c in json.loads(out)["categories"]}
    general = by_name["general"]["general"]
    assert (general["group"], general["order"], general["name"]) == ("DigIn", "DI4", "DI4 4-channel digital input 24 V")
    assert by_name["strings"]["strings"][:2] == ["DI4", "DigIn"]
    assert not any("EL2004" in text for text in by_name["strings"]["strings"])


@pytest.mark.parametrize("through", ["file", "symlink"])
def test_sii_dump_saves_the_whole_eeprom(run, tmp_path, through):
    dump = tmp_path / "clipx.bin"
    target = dump
    if through == "symlink":  # the linked file gets the image; the link stays a link
        target = tmp_path / "link.bin"
        dump.write_bytes(b"old")
        target.symlink_to(dump)
    status, out, _ = run("sii", "--sim", "demo", "3", "--dump", target)
    assert status == 0 and out.startswith("4096 bytes")
    assert dump.read_bytes() == sim.device_image("hbm-clipx")
    assert target.is_symlink() == (through == "symlink")
    assert not list(tmp_path.glob(".*.part"))


def test_sii_file_decodes_a_saved_image_as_the_slave_gives_it(run, tmp_path):
    dump = tmp_path / "clipx.bin"
    assert run("sii", "--sim", "demo", "3", "--dump", dump)[0] == 0
    status, from_slave, _ = run("sii", "--sim", "demo", "3", "--json")
    assert status == 0
    status, from_file, _ = run("sii", "--file", dump, "--json")
    assert status == 0
    assert json.loads(from_file) == json.loads(from_slave)
    status, table, _ = run("sii", "--file", dump)
    assert status == 0 and "vendor    0x0000011D" in table


@pytest.mark.parametrize("content, argv, words, code", [
    (b"\x00" * 100, (), ("100 bytes", "64 words"), 1),
    (None, (), ("No such file",), 1),
    (b"\x00" * 256, ("--sim", "demo"), ("--file decodes a saved image",), 2),
    (b"\x00" * 256, ("eth0", "1"), ("--file decodes a saved image",), 2),
])
def test_sii_file_failures_are_one_line(run, tmp_path, content, argv, words, code):
    image = tmp_path / "image.bin"
    if content is not None:
        image.write_bytes(content)
    fails(run("sii", "--file", image, *argv), *words, code=code)


def with_alias(image: bytes, alias: int) -> bytes:
    """An image with another alias (word 4) and the header checksum to match."""
    from velmora.cli.sii import header_checksum

    changed = bytearray(image)
    changed[8:10] = alias.to_bytes(2, "little")
    changed[14] = header_checksum(changed)
    return bytes(changed)


def test_sii_write_puts_the_file_into_the_eeprom(run, segment, tmp_path):
    seg, iface = segment()
    image = with_alias(seg.slaves[1].eeprom, 0x0123)
    path = tmp_path / "el2004.bin"
    path.write_bytes(image)
    status, out, err = run("sii", iface, "1", "--write", path)
    assert (status, err) == (0, "") and "2048 bytes written" in out
    assert seg.slaves[1].eeprom == image


@pytest.mark.parametrize("content, words", [
    (lambda image: image[:-1], ["even"]),
    (lambda image: image + image, ["4096 bytes do not fit", "2048"]),
    (lambda image: image[:14] + bytes([image[14] ^ 1]) + image[15:], ["checksum"]),
])
def test_sii_write_refuses_an_image_the_slave_cannot_take(run, segment, tmp_path, content, words):
    seg, iface = segment()
    before = seg.slaves[1].eeprom
    path = tmp_path / "image.bin"
    path.write_bytes(content(with_alias(before, 0x0123)))
    fails(run("sii", iface, "1", "--write", path), *words)
    assert seg.slaves[1].eeprom == before


# ---- FoE ----

def test_foe_write_then_read_gives_the_file_back(run, segment, network, tmp_path):
    seg, iface = segment(network(DEVICE))
    data = bytes((7 * i + (i >> 8)) & 0xFF for i in range(5000))
    source, back = tmp_path / "up.bin", tmp_path / "back.bin"
    source.write_bytes(data)
    status, out, err = run("foe", "write", iface, "0", "log.bin", source, "--password", "0xCAFE")
    assert (status, err) == (0, "") and out.startswith("5000 bytes written to log.bin")
    assert seg.slaves[0].foe_file("log.bin") == data
    status, out, err = run("foe", "read", iface, "0", "log.bin", back, "--password", "51966")
    assert (status, err) == (0, "") and out.startswith("5000 bytes read from log.bin")
    assert back.read_bytes() == data


def test_foe_write_of_firmware_goes_through_boot(run, segment, network, tmp_path):
    seg, iface = segment(network(DEVICE))
    firmware = tmp_path / "app.efw"
    firmware.write_bytes(bytes(range(256)) * 40)
    fails(run("foe", "write", iface, "0", "app.efw", firmware, "--password", "0xCAFE"),
          "slave 0 (ClipX): writing 'app.efw': FoE error 0x8008 bootstrap only (0 bytes transferred)")
    status, _, err = run("foe", "write", iface, "0", "app.efw", firmware, "--password", "0xCAFE", "--boot")
    assert (status, err) == (0, "")
    assert seg.slaves[0].foe_file("app.efw") == firmware.read_bytes()


def test_foe_failures_are_one_line(run, network, tmp_path):
    net = network(DEVICE)
    target = tmp_path / "got.bin"
    fails(run("foe", "read", "--sim", net, "0", "config.txt", target),
          "slave 0 (ClipX): reading 'config.txt': FoE error 0x800A no rights (0 bytes transferred)")
    fails(run("foe", "read", "--sim", net, "0", "config.txt", target, "--password", "0xCAFE", "--max-size", "4"),
          "larger than --max-size")
    assert not target.exists()
    fails(run("foe", "write", "--sim", net, "0", "x.bin", tmp_path / "missing.bin"), "No such file")
    fails(run("foe", "write", "--sim", "demo", "0", "x.bin", DEMO), "slave 0 (EK1100) has no mailbox")
    fails(run("foe", "read", "--sim", "demo", "3", "x.bin", target, "--password", "-1"), "password", code=2)


def test_foe_read_that_stops_midway_fails_and_leaves_no_file(run, segment, network, tmp_path):
    seg, iface = segment(network(DEVICE))
    seg.slaves[0].set_foe_file("log.bin", bytes(range(256)) * 4)
    seg.slaves[0].foe_faults(stop_after=2)
    target = tmp_path / "log.bin"
    target.write_bytes(b"the previous log")
    fails(run("foe", "read", iface, "0", "log.bin", target, "--password", "0xCAFE"),
          "reading 'log.bin': FoE transfer failed", "(232 bytes transferred)")
    assert target.read_bytes() == b"the previous log", "never a part of the file under the target's name"
    assert not list(tmp_path.glob(".*.part")), "no temporary file left behind"


# ---- process data ----

def test_pd_runs_every_slave_in_op_and_shows_its_data(run, segment):
    seg, iface = segment()
    status, out, err = run("pd", iface, "--seconds", "0.5", "--output", "1=0f")
    assert (status, err) == (0, "")
    caption, *rows = [line.strip() for line in out.splitlines() if line.strip()]
    wkc = re.match(r"wkc (\d+)/(\d+)\s+cycles (\d+)", caption)
    assert wkc and wkc[1] == wkc[2] and int(wkc[3]) > 100
    cells = [re.split(r"\s{2,}", row) for row in rows[1:]]
    assert [c[2] for c in cells] == ["OP"] * 5
    assert cells[1][3] == "0f"
    assert len(bytes.fromhex(cells[3][4])) == 6, "the ClipX's inputs: a 32-bit value and a 16-bit status"
    assert seg.slave("outputs").read(0x0F00, 1) == b"\x0f", "the terminal's output memory"
    assert [s.state for s in seg.slaves] == [2] * 5, "back in PRE-OP at the end"


def test_pd_failures_are_one_line(run, network):
    fails(run("pd", "--sim", "demo", "--seconds", "0.1", "--output", "1=0f0f"), "slave 1 has 1 output bytes, not 2")
    fails(run("pd", "--sim", network(FAULTS), "--seconds", "0.1", "--timeout", "0.2"), "slave 1 (AKD)", "SAFEOP",
          "0x0016")


# ---- drive ----

DRIVES = sim.NETWORKS_DIR / "drives.toml"

# A drive too weak for the acceleration the command asks of it (the
# following error trips it), and one that runs profile position only.
WEAK_DRIVE = '[[slave]]\ndevice = "cia402"\ndrive = { max_torque = 20 }\n'
PP_DRIVE = '[[slave]]\ndevice = "cia402"\ndrive = { modes = [1], mode = 1 }\n'


def drive(run, *argv):
    """The drive command's status as JSON (it succeeded)."""
    status, out, err = run("drive", *argv, "--json")
    assert (status, err) == (0, ""), (status, err)
    return json.loads(out)


@pytest.mark.parametrize("options, modes", [
    ({}, ["PP", "PV", "PT", "HM", "CSP", "CSV", "CST"]),
    # Room for the controlword and statusword alone: the values come by SDO.
    ({"modes": [1, 8], "max_pdo_bytes": 2}, ["PP", "CSP"]),
])
def test_drive_status_shows_the_state_mode_values_and_modes(run, network, options, modes):
    settings = ", ".join(f"{k} = {v}" for k, v in options.items())
    path = network(f'[[slave]]\ndevice = "ek1100"\n[[slave]]\ndevice = "cia402"\ndrive = {{ {settings} }}\n')
    facts = drive(run, "--sim", path, "1")
    assert facts == {
        "position": 1, "name": "CIA402", "state": "SWITCH_ON_DISABLED", "statusword": facts["statusword"],
        "mode": "CSP", "mode_value": 8, "position_actual": 0, "velocity_actual": 0, "torque_actual": 0,
        "following_error": 0, "target_position": 0, "error_code": 0, "error_text": "no error",
        "supported_modes": modes, "remapped": True,
    }
    assert facts["statusword"] & 0x4F == 0x40
    status, out, _ = run("drive", "--sim", path, "1")
    assert status == 0
    lines = [re.split(r"\s{2,}", line.strip()) for line in out.splitlines()]
    assert lines[0] == ["axis 1 (CIA402)"]
    assert dict(lines[1:]) == {
        "state": "SWITCH_ON_DISABLED", "mode": "CSP", "statusword": f"0x{facts['statusword']:04X}",
        "position": "0", "velocity": "0", "torque": "0", "following error": "0", "target position": "0",
        "error": "0x0000 no error", "modes": ", ".join(modes),
        "mapping": "remapped by velmora"}


@pytest.mark.parametrize("action, shown", [
    ("enable", "OPERATION_ENABLED"),
    ("disable", "SWITCH_ON_DISABLED"),
    ("reset", "SWITCH_ON_DISABLED"),
])
def test_drive_actions_report_the_state_reached_and_leave_the_drive_disabled(run, segment, action, shown):
    seg, iface = segment(DRIVES)
    # A drive that faults when its process data stops while it is enabled.
    assert run("sdo", "write", iface, "2", "0x6007", "0", "1", "--type", "i16")[0] == 0
    assert drive(run, iface, "2", action)["state"] == shown
    d = seg.slave("axis2").drive
    assert (d.state, d.error_code) == ("switch on disabled", 0), "disabled before the slaves left OP"
    assert [s.state for s in seg.wire_order()] == [2, 2, 2], "back in PRE-OP"


@pytest.mark.parametrize("moves, mode, end, target", [
    ([["200000"]], "CSP", 200_000, 200_000),
    ([["100000"], ["-30000", "--relative"]], "CSP", 70_000, 70_000),  # from where the first one ended
    ([["-0x8000", "--mode", "pp", "--velocity", "200000", "--acceleration", "2e6"]], "PP", -0x8000, -0x8000),
    # In PP a relative target is sent as it is, and the drive adds it.
    ([["50000", "--mode", "PP"], ["-20000", "--mode", "pp", "--relative"]], "PP", 30_000, -20_000),
])
def test_drive_move_enables_switches_the_mode_and_ends_at_the_target(run, segment, moves, mode, end, target):
    seg, iface = segment(DRIVES)
    for words in moves:
        facts = drive(run, iface, "2", "move", *words)
    assert (facts["state"], facts["mode"], facts["error_code"]) == ("OPERATION_ENABLED", mode, 0)
    assert facts["target_position"] == target
    assert abs(facts["position_actual"] - end) <= 20
    assert abs(seg.slave("axis2").drive.position - end) <= 20
    assert seg.slave("axis2").drive.state == "switch on disabled"


def test_drive_move_in_csp_keeps_to_the_limits_given(run):
    # 200000 counts at 400000 counts/s, 4e6 counts/s^2, 8e7 counts/s^3 take
    # at least 0.6 s; the drive's own profile velocity and acceleration far less.
    started = time.monotonic()
    facts = drive(run, "--sim", "drives", "1", "move", "200000", "--velocity", "400000", "--acceleration", "4e6",
                  "--jerk", "8e7")
    assert time.monotonic() - started > 0.6
    assert abs(facts["position_actual"] - 200_000) <= 20


def test_drive_move_cut_short_by_ctrl_c_stops_the_drive_and_disables_it(run, segment, sigint_after):
    seg, iface = segment(DRIVES)
    d = seg.slave("axis1").drive
    sigint_after(1.0)
    status, out, err = run("drive", iface, "1", "move", "50000000", "--velocity", "2000000")
    assert (status, out, err) == (130, "", "velmora drive: interrupted\n")
    assert 0 < d.position < 50_000_000
    assert d.state == "switch on disabled"
    assert abs(d.velocity) < 100_000, "stopped by the quick stop ramp, not coasting at 2000000 counts/s"


def test_drive_faults_are_shown_refused_with_their_code_and_reset_once_gone(run, segment):
    seg, iface = segment(DRIVES)
    d = seg.slave("axis1").drive
    d.inject_fault("overcurrent")
    facts = drive(run, iface, "1")
    assert (facts["state"], facts["error_code"], facts["error_text"]) == ("FAULT", 0x2310, "continuous overcurrent")
    for action in (["enable"], ["move", "1000"]):
        fails(run("drive", iface, "1", *action), "axis 1: enable() found the drive in Fault", "FAULT",
              "error 0x2310 continuous overcurrent")
    fails(run("drive", iface, "1", "reset", "--timeout", "0.3"), "fault_reset() did not reach SWITCH_ON_DISABLED",
          "error 0x2310 continuous overcurrent")
    d.clear_fault()
    assert drive(run, iface, "1", "reset")["state"] == "SWITCH_ON_DISABLED"
    assert drive(run, iface, "1", "enable")["state"] == "OPERATION_ENABLED"


@pytest.mark.parametrize("net, argv, words, code", [
    (WEAK_DRIVE, ["0", "move", "2000000"], ["axis 0: the drive left Operation enabled during the move", "error 0x8611 following error"],
     1),
    (PP_DRIVE, ["0", "move", "1000"], ["axis 0: the drive does not support CSP (it supports PP)"], 1),
    ("demo", ["3"], ["slave 3 (ClipX) is no CiA 402 drive", "0x6041", "0x06020000"], 1),
    ("demo", ["1", "enable"], ["slave 1 (EL2004) has no mailbox"], 1),
    ("drives", ["3"], ["no slave at position 3"], 1),
    ("drives", ["1", "move"], ["move takes one TARGET"], 2),
    ("drives", ["1", "enable", "7"], ["unexpected argument '7' after enable"], 2),
    ("drives", ["1", "enable", "--relative"], ["--relative: only for move"], 2),
    ("drives", ["1", "move", "5", "--mode", "pp", "--jerk", "1e6"], ["--jerk: a PP move runs the drive's own"], 2),
    ("drives", ["1", "move", "5", "--velocity", "0"], ["--velocity: a positive number"], 2),
    ("drives", ["1", "--period-us", "0"], ["--period-us"], 2),
    ("drives", ["1", "move", "x"], ["target: not a number: 'x'"], 2),
    (None, ["1", "status"], ["give an adapter (IFACE) or --sim NETWORK"], 2),
])
def test_drive_failures_are_one_line(run, network, net, argv, words, code):
    sim_net = [] if net is None else ["--sim", net if net in ("demo", "drives") else network(net)]
    fails(run("drive", *sim_net, *argv), *words, code=code)


# ---- failures of every command ----

@pytest.mark.parametrize("argv, words, code", [
    (["scan", "velmora-no-such-adapter"], ["no adapter named 'velmora-no-such-adapter'"], 1),
    (["scan"], ["give an adapter (IFACE) or --sim NETWORK"], 2),
    (["scan", "--sim", "nowhere"], ["no network file 'nowhere'", "built-in: ", "demo"], 1),
    (["od", "--sim", "demo", "x"], ["position: not a number: 'x'"], 2),
    (["state", "--sim", "demo", "5"], ["no slave at position 5"], 1),
    (["state", "--sim", "demo", "1", "BOOT"], ["slave 1 (EL2004) has no mailbox"], 1),
    (["sii", "--sim", "demo", "5"], ["no slave at position 5"], 1),
    (["frobnicate"], ["unknown command 'frobnicate'"], 2),
])
def test_failures_are_one_line_on_stderr(run, argv, words, code):
    fails(run(*argv), *words, code=code)


def test_a_state_not_reached_names_the_slave_and_its_al_status(run, network):
    fails(run("state", "--sim", network(FAULTS), "1", "PREOP", "--timeout", "0.2"),
          "slave 1 (AKD) did not reach PREOP", "INIT+ERR", "0x0016 Invalid mailbox configuration")


def test_a_segment_without_slaves_is_reported(run):
    with sim.Segment([]) as empty:
        fails(run("scan", empty.adapter_name()), f"no slaves found on {empty.adapter_name()}")


def test_a_broken_network_file_is_reported(run, network):
    fails(run("scan", "--sim", network("[[slave]]\ndevice = 'nothing-like-it'\n")), "nothing-like-it")


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("setpriv"), reason="needs root to drop privileges")
def test_an_adapter_without_permission_is_reported():
    result = subprocess.run(
        ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all",
         sys.executable, "-m", "velmora", "scan", "lo"],
        capture_output=True, text=True, timeout=60)
    fails((result.returncode, result.stdout, result.stderr), "no permission to open lo",
          "root or CAP_NET_RAW")
    assert result.stdout == ""


# ---- end to end over a veth pair ----

@pytest.fixture
def served_demo(served_segment):
    return served_segment(DEMO, prefix="vc")


def velmora_command(*argv):
    return subprocess.run([sys.executable, "-m", "velmora", *map(str, argv)], capture_output=True, text=True,
                          timeout=60)


@pytest.mark.veth
def test_scan_and_sdo_read_over_a_veth_pair(served_demo):
    iface, server = served_demo
    deadline = time.monotonic() + 15
    while (scan := velmora_command("scan", iface, "--json")).returncode != 0:  # the server binds in its own time
        assert server.poll() is None, server.stderr.read()
        assert time.monotonic() < deadline, scan.stderr
        time.sleep(0.2)
    facts = json.loads(scan.stdout)
    assert [(f["name"], f["vendor_id"], f["product_code"], f["parent"]) for f in facts] == [
        (name, vendor, product, parent) for name, vendor, product, _, _, parent in DEMO_SLAVES.values()]
    read = velmora_command("sdo", "read", iface, "3", "0x1018", "2")
    assert (read.returncode, read.stdout, read.stderr) == (0, "0x00000F01 3841\n", "")
    abort = velmora_command("sdo", "read", iface, "3", "0x1018", "9")
    assert abort.returncode == 1 and abort.stdout == ""
    assert abort.stderr == "velmora sdo read: slave 3: SDO abort 0x06090011 at 0x1018:09: Subindex does not exist\n"


def test_the_command_modules_import_one_another_without_a_circle():
    # Each command module may use the shared helpers and the commands it
    # builds on; none may need, even lazily, a module that needs it back.
    import ast
    from pathlib import Path

    import velmora.cli

    folder = Path(velmora.cli.__file__).parent
    needs: dict[str, set[str]] = {}
    for path in folder.glob("*.py"):
        if path.stem == "__init__":
            continue
        needs[path.stem] = {
            (node.module or "").split(".")[0] or alias.name
            for node in ast.walk(ast.parse(path.read_text()))
            if isinstance(node, ast.ImportFrom) and node.level == 1
            for alias in node.names
        }

    def reaches(start: str, goal: str, seen: set[str]) -> bool:
        for other in needs.get(start, ()):
            if other == goal or (other not in seen and reaches(other, goal, seen | {other})):
                return True
        return False

    assert {"common", "scan", "sdo", "sii", "foe", "pd", "drive"} <= needs.keys()
    assert [name for name in needs if reaches(name, name, set())] == []
