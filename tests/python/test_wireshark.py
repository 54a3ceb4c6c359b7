"""Wireshark's EtherCAT dissector reads the master's frames as the master meant them.

One full `config_init` runs on a veth pair against a served segment (a branch
with a drive). tshark captures on the master's end; a raw socket on the
segment's end records, independently, every frame the master sent and every
answer. Each frame tshark shows must decode without a malformed mark or an
expert error, and its datagrams (command, index, addresses, length, working
counter, bytes) must be the ones recorded, in the same order. Two more
captures do the same for mailbox traffic (SDO transfers, SoE reads, FoE
files, SDO information) and for distributed clocks (configuration, a
compensation burst, SYNC activation, the time in the process data frame).
"""
from __future__ import annotations

import struct

import pytest

import velmora
from velmora.sim import NETWORKS_DIR
from velmora.sim.frames import APRD, APWR, BRD, BWR, FPWR, LRW, Datagram, build

from wire_capture import (SEVERITY_WARN, Unavailable, WireSession, datagram_key, decode,
                          recorded_datagrams, write_pcap)

BRANCH = NETWORKS_DIR / "branch.toml"
BRANCH_NAMES = ["EK1100", "EL2004", "EL2828", "EK1100", "EL2889", "AKD"]  # wire order

# Every frame of this master carries Ethernet's warning that a source address
# must not be a group address (the master's fixed source 01:01:01:01:01:01);
# any other warning is a finding.
KNOWN_WARNINGS = {"eth.src_not_group"}


@pytest.fixture(scope="module")
def capture(tmp_path_factory):
    try:
        with WireSession(BRANCH, tmp_path_factory.mktemp("wire")) as session:
            master = velmora.Master()
            master.open(session.master_iface)
            try:
                session.found = master.config_init()
                session.names = [s.name for s in master.slaves]
            finally:
                master.close()
    except Unavailable as reason:
        pytest.skip(str(reason))
    assert session.found == len(BRANCH_NAMES) and session.names == BRANCH_NAMES
    assert session.recorder_drops == 0, "the recording socket lost frames"
    assert "dropped" not in session.tshark_report or "0 packets dropped" in session.tshark_report, \
        session.tshark_report
    return session


def keys_recorded(frames):
    return [[datagram_key(d, raw) for d, raw in recorded_datagrams(f)] for f in frames]


def keys_decoded(frames):
    return [[d.key() for d in f.datagrams] for f in frames]


def first_difference(recorded, shown):
    for number, (want, got) in enumerate(zip(recorded, shown)):
        if want != got:
            return f"frame {number}: recorded {want}, tshark shows {got}"
    return f"{len(recorded)} frames recorded, tshark shows {len(shown)}"


@pytest.mark.veth
class TestConfigInitOnTheWire:
    @pytest.mark.parametrize("direction", ["sent", "answers"])
    def test_tshark_shows_the_recorded_datagrams_frame_by_frame(self, capture, direction):
        recorded = keys_recorded(getattr(capture, direction))
        shown = keys_decoded(capture.requests_decoded if direction == "sent" else capture.answers_decoded)
        assert len(capture.sent) == len(capture.answers), "every frame the master sent came back"
        assert sum(map(len, recorded)) > 100, "a full config_init, not a fragment of one"
        assert shown == recorded, first_difference(recorded, shown)

    def test_no_frame_is_malformed_or_carries_an_unexpected_expert_item(self, capture):
        assert len(capture.decoded) == len(capture.sent) + len(capture.answers)
        for frame in capture.decoded:
            assert "ecat" in frame.protocols and frame.datagrams, f"frame {frame.number}: no datagrams decoded"
            assert not frame.malformed, f"frame {frame.number} is marked malformed"
            assert not frame.errors(), f"frame {frame.number}: {frame.errors()}"
            unexpected = [e for e in frame.experts
                          if e.severity >= SEVERITY_WARN and not KNOWN_WARNINGS & set(e.names)]
            assert not unexpected, f"frame {frame.number}: {unexpected}"

    def test_the_slaves_are_counted_before_any_addressed_datagram(self, capture):
        sent = [d for f in capture.sent for d, _ in recorded_datagrams(f)]
        answered = [d for f in capture.answers_decoded for d in f.datagrams]
        counting = next(i for i, d in enumerate(sent) if d.command == BRD and d.ado == 0x0000)
        assert all(d.command == BWR for d in sent[:counting]), "only broadcast resets before the count"
        assert answered[counting].command == BRD and answered[counting].wkc == len(BRANCH_NAMES), \
            "tshark shows the count's working counter: one per slave"

    def test_each_slave_gets_station_address_0x1000_plus_its_number_once(self, capture):
        sent = [d for f in capture.sent for d, _ in recorded_datagrams(f)]
        decoded = [d for f in capture.requests_decoded for d in f.datagrams]
        answered = [d for f in capture.answers_decoded for d in f.datagrams]
        writes = [i for i, d in enumerate(sent) if d.command == APWR and d.ado == 0x0010]
        recorded = [(sent[i].adp, struct.unpack("<H", sent[i].data)[0]) for i in writes]
        shown = [(decoded[i].adp, int(decoded[i].values("ecat.reg.physaddr")[0], 0)) for i in writes]
        assert shown == recorded
        # A loaded machine can delay an answer past the master's receive
        # timeout: the master then sends the same write again.
        distinct = [w for k, w in enumerate(recorded) if k == 0 or w != recorded[k - 1]]
        assert distinct == [((-position) & 0xFFFF, 0x1001 + position) for position in range(len(BRANCH_NAMES))]
        assert all(answered[i].wkc == 1 for i in writes), "each write reached exactly one slave"


def test_decoding_splits_datagrams_reaches_mailboxes_and_marks_a_broken_frame(tmp_path):
    """The checks above rely on this reading of tshark's output: a frame of
    several datagrams, a CoE request in a mailbox write, and a datagram that
    runs past the end of its frame."""
    coe = struct.pack("<HHBB", 10, 0, 0, 0x03 | 1 << 4) + struct.pack("<HBHB", 2 << 12, 0x40, 0x1018, 1) + bytes(4)
    several = build(Datagram(APRD, 0xFFFF, 0x0130, b"\x00\x00"),
                    Datagram(FPWR, 0x1001, 0x0502, bytes(range(1, 7))),
                    Datagram(LRW, 0x0000, 0x0001, bytes(4), wkc=3))
    mailbox = build(Datagram(FPWR, 0x1006, 0x1000, coe.ljust(128, b"\x00")))
    broken = bytearray(build(Datagram(BRD, 0, 0x0000, b"\x00\x00")))
    broken[22] = 0xF0  # the length's low byte: far beyond the frame
    path = tmp_path / "hand.pcap"
    write_pcap(path, [several, mailbox, bytes(broken)])
    try:
        frames = decode(path)
    except FileNotFoundError:
        pytest.skip("tshark is not installed")

    assert len(frames) == 3
    assert [d.key() for d in frames[0].datagrams] == [datagram_key(d, raw) for d, raw in recorded_datagrams(several)]
    assert not frames[0].malformed and not frames[1].malformed

    (mbx,) = frames[1].datagrams
    assert (mbx.adp, mbx.ado, mbx.length) == (0x1006, 0x1000, 128)
    assert [mbx.values(n)[0] for n in ("ecat_mailbox.type", "ecat_mailbox.coe.sdoidx", "ecat_mailbox.coe.sdosub")] \
        == ["3", "0x1018", "0x01"]

    assert frames[2].malformed and frames[2].errors()


# ---- SDO transfers and SoE reads on the wire ----

# A CoE device with a 128-byte mailbox, objects for every kind of transfer,
# SDO information and a file server, and a drive that speaks SoE only (its process data come from
# its telegram lists, read by IDN).
MAILBOX_NETWORK = """
[[slave]]
device = "hbm-clipx"
coe = { sdo_info = true }
foe = { files = { "log.txt" = { text = "the file server's log" } } }

[[slave.object]]
index = 0x2000
name = "Blob"
type = "octets"
size = 400
access = "rw"

[[slave.object]]
index = 0x2004
name = "Word"
type = "u32"
access = "rw"
value = 0x44434241

[[slave]]
device = "drive-soe"
sii = { mailbox_protocols = 0x0010 }
"""
COE_STATION, SOE_STATION = 0x1001, 0x1002
BLOB, WORD = 0x2000, 0x2004
FOE_BYTES = 500  # four packets through the 128-byte mailbox, the last one short


def blob(n, seed):
    return bytes((seed + 5 * i) & 0xFF for i in range(n))


@pytest.fixture(scope="module")
def mailbox_capture(tmp_path_factory):
    workdir = tmp_path_factory.mktemp("mailbox_wire")
    network = workdir / "mailbox.toml"
    network.write_text(MAILBOX_NETWORK)
    results = {}
    try:
        with WireSession(network, workdir, prefix="vwm") as session:
            master = velmora.Master()
            master.open(session.master_iface)
            try:
                assert master.config_init() == 2
                coe = master.slaves[0]
                coe.sdo_write(WORD, 0, b"\x01\x02\x03\x04")                      # expedited download
                results["expedited"] = coe.sdo_read(WORD, 0)                     # expedited upload
                coe.sdo_write(BLOB, 0, blob(50, 1))                              # normal download
                results["normal"] = coe.sdo_read(BLOB, 0, size=400)              # normal upload
                coe.sdo_write(BLOB, 0, blob(300, 2))                             # segmented download
                results["segmented"] = coe.sdo_read(BLOB, 0, size=400)           # segmented upload
                results["foe_write"] = coe.foe_write("fw.bin", 0x1234, blob(FOE_BYTES, 3))
                results["foe_read"] = coe.foe_read("fw.bin", 0x1234, 2 * FOE_BYTES)
                try:
                    coe.foe_read("missing.bin", 0, 100)  # an error reply
                except velmora.FoeError as error:
                    results["foe_missing"] = (error.error_code, error.data)
                objects = coe.od                                                 # SDO information
                results["od"] = {o.index: (o.name, [e.name for e in o.entries]) for o in objects
                                 if o.index in (0x1018, BLOB)}
                try:
                    master.config_map()                                          # SoE reads of the drive
                except velmora.ConfigMapError:
                    pass  # the drive answers the reads for drive numbers 1-7 with errors
                results["drive_bits"] = (master.slaves[1].output, master.slaves[1].input)
            finally:
                master.close()
    except Unavailable as reason:
        pytest.skip(str(reason))
    assert results["expedited"] == b"\x01\x02\x03\x04"
    assert results["normal"] == blob(50, 1)
    assert results["segmented"] == blob(300, 2)
    assert results["foe_write"] > 0 and results["foe_read"] == blob(FOE_BYTES, 3)
    assert results["foe_missing"] == (0x8001, b""), "not found, no data"
    assert results["od"][BLOB] == (b"Blob", []), "a VAR: a description, no entries"
    assert len(results["od"][0x1018][1]) == 5, "the identity record: subindexes 0 to 4"
    assert session.recorder_drops == 0, "the recording socket lost frames"
    session.results = results
    return session


def mailbox_writes(session, station):
    """(recorded mailbox message, tshark's datagram) of every write the master
    made into a slave's write mailbox, in order."""
    sent = [d for f in session.sent for d, _ in recorded_datagrams(f)]
    decoded = [d for f in session.requests_decoded for d in f.datagrams]
    assert len(sent) == len(decoded)
    offset = 0x1000 if station == COE_STATION else 0x1800
    writes = [(s.data, d) for s, d in zip(sent, decoded)
              if s.command == FPWR and s.adp == station and s.ado == offset]
    # A loaded machine can delay an answer past the receive timeout: the
    # master then sends the same datagram again, byte for byte (a new
    # message would carry the next mailbox counter).
    return [w for k, w in enumerate(writes) if k == 0 or w[0] != writes[k - 1][0]]


# Newer tshark versions show a boolean field as True/False, older ones as 1/0.
_BOOLEAN_SHOWN = {"True": "1", "False": "0"}


def field(d, name):
    values = d.values(name)
    assert values, f"tshark shows no {name} in {d.fields.get('ecat_mailbox.type')}"
    return int(_BOOLEAN_SHOWN.get(values[0], values[0]), 0)


@pytest.mark.veth
class TestMailboxOnTheWire:
    def test_no_mailbox_frame_is_malformed_or_carries_an_unexpected_expert_item(self, mailbox_capture):
        assert len(mailbox_capture.decoded) == len(mailbox_capture.sent) + len(mailbox_capture.answers)
        for frame in mailbox_capture.decoded:
            assert not frame.malformed, f"frame {frame.number} is marked malformed"
            assert not frame.errors(), f"frame {frame.number}: {frame.errors()}"
            unexpected = [e for e in frame.experts
                          if e.severity >= SEVERITY_WARN and not KNOWN_WARNINGS & set(e.names)]
            assert not unexpected, f"frame {frame.number}: {unexpected}"
            for invalid in ("ecat_mailbox.coe.invalid", "ecat_mailbox.soe.invalid", "ecat_mailbox.foe.invalid"):
                assert invalid not in frame.fields, f"frame {frame.number}: {invalid}"

    def test_sdo_requests_decode_with_the_fields_the_master_sent(self, mailbox_capture):
        kinds = []
        for message, d in mailbox_writes(mailbox_capture, COE_STATION):
            if message[5] & 0x0F != 3 or message[7] >> 4 != 2:
                continue  # not an SDO request
            length, = struct.unpack_from("<H", message, 0)
            command, index, subindex = struct.unpack_from("<BHB", message, 8)
            assert field(d, "ecat_mailbox.type") == 3
            assert field(d, "ecat_mailbox.length") == length
            specifier = command >> 5
            if specifier == 1:  # initiate download
                assert (field(d, "ecat_mailbox.coe.sdoidx"), field(d, "ecat_mailbox.coe.sdosub")) == (index, subindex)
                expedited = bool(command & 0x02)
                assert field(d, "ecat_mailbox.coe.sdoccsid.expedited") == expedited
                kinds.append(("download expedited" if expedited else "download", index))
                if not expedited:
                    total, = struct.unpack_from("<I", message, 12)
                    assert field(d, "ecat_mailbox.coe.sdolength") == total
            elif specifier == 0:  # download segment
                assert field(d, "ecat_mailbox.coe.sdoccsds.lastseg") == command & 1
                assert field(d, "ecat_mailbox.coe.sdoccsds.toggle") == (command >> 4) & 1
                kinds.append(("download segment", command & 1))
            elif specifier == 2:  # initiate upload
                assert (field(d, "ecat_mailbox.coe.sdoidx"), field(d, "ecat_mailbox.coe.sdosub")) == (index, subindex)
                kinds.append(("upload", index))
            elif specifier == 3:  # upload segment
                assert field(d, "ecat_mailbox.coe.sdoccsus_toggle") == (command >> 4) & 1
                kinds.append(("upload segment", None))
        # The transfers in the order the test made them (50 bytes fit the
        # initiate; 300 bytes need an initiate and two segments each way),
        # then the uploads of the mapping.
        assert kinds[:10] == [
            ("download expedited", WORD), ("upload", WORD),
            ("download", BLOB), ("upload", BLOB),
            ("download", BLOB), ("download segment", 0), ("download segment", 1),
            ("upload", BLOB), ("upload segment", None), ("upload segment", None),
        ]
        assert kinds[10:] and {k for k, _ in kinds[10:]} == {"upload"}

    def test_soe_read_requests_decode_with_drive_elements_and_idn(self, mailbox_capture):
        reads = []
        for message, d in mailbox_writes(mailbox_capture, SOE_STATION):
            flags, elements, idn = struct.unpack_from("<BBH", message, 6)
            assert field(d, "ecat_mailbox.type") == 5
            assert field(d, "ecat_mailbox.soe_opcode") == flags & 0x07 == 1, "read request"
            assert field(d, "ecat_mailbox.soe_header_driveno") == flags >> 5
            assert field(d, "ecat_mailbox.soe_header_value") == bool(elements & 0x40)
            assert field(d, "ecat_mailbox.soe_header_attribute") == bool(elements & 0x04)
            assert field(d, "ecat_mailbox.soe_idn") == idn
            reads.append((flags >> 5, elements, idn))
        # Drive 0: the MDT list, the attribute of its IDN, the AT list and its IDN's attribute.
        assert reads[:4] == [(0, 0x40, 24), (0, 0x04, 47), (0, 0x40, 16), (0, 0x04, 51)]
        assert {r[0] for r in reads} == set(range(8)), "every drive number is asked"
        assert mailbox_capture.results["drive_bits"] == (bytes(6), bytes(6)), "16 + 32 bits each way"

    def test_foe_requests_decode_with_the_fields_the_master_sent(self, mailbox_capture):
        seen = []
        for message, d in mailbox_writes(mailbox_capture, COE_STATION):
            if message[5] & 0x0F != 4:
                continue
            length, = struct.unpack_from("<H", message, 0)
            opcode, value = message[6], struct.unpack_from("<I", message, 8)[0]
            assert field(d, "ecat_mailbox.type") == 4
            assert field(d, "ecat_mailbox.length") == length
            assert field(d, "ecat_mailbox.foe_opmode") == opcode
            if opcode in (1, 2):  # read and write requests: password and file name
                name = message[12:6 + length].decode()
                assert d.values("ecat_mailbox.foe_filename") == [name]
                seen.append(("read" if opcode == 1 else "write", name))
            else:  # data and acknowledges: the packet number
                assert field(d, "ecat_mailbox.foe_packetno") == value
                seen.append(("data" if opcode == 3 else "ack", value))
        assert seen == [
            ("write", "fw.bin"), ("data", 1), ("data", 2), ("data", 3), ("data", 4), ("data", 5),
            ("read", "fw.bin"), ("ack", 1), ("ack", 2), ("ack", 3), ("ack", 4), ("ack", 5),
            ("read", "missing.bin"),
        ], "a 500-byte file is four full 116-byte packets and a short one each way"

    def test_sdo_information_requests_decode_with_opcode_and_index(self, mailbox_capture):
        requests = []
        for message, d in mailbox_writes(mailbox_capture, COE_STATION):
            if message[5] & 0x0F != 3 or message[7] >> 4 != 8:
                continue  # not an SDO information request
            opcode = message[8] & 0x7F
            assert field(d, "ecat_mailbox.coe.sdoinfoopcode") == opcode
            if opcode == 1:
                assert field(d, "ecat_mailbox.coe.sdoinfolisttype") == 1, "all objects"
            else:
                assert field(d, "ecat_mailbox.coe.sdoinfoindex") == struct.unpack_from("<H", message, 12)[0]
            if opcode == 5:
                assert field(d, "ecat_mailbox.coe.sdoinfosubindex") == message[14]
            requests.append(opcode)
        assert requests[0] == 1 and {3, 5} <= set(requests), "the list, descriptions and entries"


# ---- distributed clocks on the wire ----

# DC slaves on a line and behind a junction: the coupler's port 2 leads to a
# second coupler with one more DC terminal.
DC_NETWORK = """
[[slave]]
device = "ek1100"
name = "coupler"

[[slave]]
device = "el2262"

[[slave]]
device = "el2262"

[[slave]]
device = "ek1100"
name = "coupler2"
parent = "coupler"
port = 2

[[slave]]
device = "el2262"
"""
FRMW = 14
SYNC_CYCLE_NS = 1_000_000


@pytest.fixture(scope="module")
def dc_capture(tmp_path_factory):
    workdir = tmp_path_factory.mktemp("dc_wire")
    network = workdir / "dc.toml"
    network.write_text(DC_NETWORK)
    try:
        with WireSession(network, workdir, prefix="vwd") as session:
            master = velmora.Master()
            master.open(session.master_iface)
            try:
                assert master.config_init() == 5
                master.config_map()
                session.dc_found = master.config_dc()
                velmora.velmora._dc.distribute(master, 50)         # a short compensation burst
                master.slaves[1].dc_sync(True, SYNC_CYCLE_NS)    # SYNC0
                master.slaves[2].dc_sync(True, SYNC_CYCLE_NS, 0, 0)  # SYNC0 and SYNC1
                for _ in range(5):                                # the time rides in the process data frame
                    master.send_processdata()
                    master.receive_processdata(2000)
                session.dc_time = master.dc_time
            finally:
                master.close()
    except Unavailable as reason:
        pytest.skip(str(reason))
    assert session.dc_found == 1 and session.dc_time > 0
    assert session.recorder_drops == 0, "the recording socket lost frames"
    return session


def sent_and_shown(session):
    sent = [d for f in session.sent for d, _ in recorded_datagrams(f)]
    shown = [d for f in session.requests_decoded for d in f.datagrams]
    assert len(sent) == len(shown)
    return list(zip(sent, shown))


@pytest.mark.veth
class TestDistributedClocksOnTheWire:
    @pytest.mark.parametrize("direction", ["sent", "answers"])
    def test_tshark_shows_the_recorded_datagrams_frame_by_frame(self, dc_capture, direction):
        recorded = keys_recorded(getattr(dc_capture, direction))
        shown = keys_decoded(dc_capture.requests_decoded if direction == "sent" else dc_capture.answers_decoded)
        assert shown == recorded, first_difference(recorded, shown)

    def test_no_frame_is_malformed_or_carries_an_unexpected_expert_item(self, dc_capture):
        assert len(dc_capture.decoded) == len(dc_capture.sent) + len(dc_capture.answers)
        for frame in dc_capture.decoded:
            assert not frame.malformed, f"frame {frame.number} is marked malformed"
            assert not frame.errors(), f"frame {frame.number}: {frame.errors()}"
            unexpected = [e for e in frame.experts
                          if e.severity >= SEVERITY_WARN and not KNOWN_WARNINGS & set(e.names)]
            assert not unexpected, f"frame {frame.number}: {unexpected}"

    def test_dc_registers_decode_with_the_values_the_master_wrote(self, dc_capture):
        pairs = sent_and_shown(dc_capture)
        latches = [d for s, d in pairs if s.command == BWR and s.ado == 0x0900]
        assert len(latches) == 1, "one receive time latch for the whole network"
        offsets = [(s, d) for s, d in pairs if s.command == FPWR and s.ado == 0x0920]
        assert len(offsets) == 5, "an offset for each DC slave (the couplers have clocks too)"
        for s, d in offsets:
            assert int(d.values("ecat.reg.dc.systimeoffs")[0], 0) == struct.unpack("<Q", s.data[:8])[0]
        delays = [(s, d) for s, d in pairs if s.command == FPWR and s.ado == 0x0928]
        for s, d in delays:
            assert int(d.values("ecat.reg.dc.systimedelay")[0], 0) == struct.unpack("<I", s.data[:4])[0]
        distributions = [s for s, _ in pairs if s.command == FRMW and s.ado == 0x0910]
        assert len(distributions) >= 50 + 5, "the burst and one per process data frame"
        starts = [(s, d) for s, d in pairs if s.command == FPWR and s.ado == 0x0990]
        assert [int(d.values("ecat.reg.dc.starttime0")[0], 0) for _, d in starts] == \
            [struct.unpack("<Q", s.data[:8])[0] for s, _ in starts]
        activations = [s.data[0] for s, _ in pairs if s.command == FPWR and s.ado == 0x0981 and s.data[0]]
        assert activations == [0x03, 0x07], "SYNC0, then SYNC0 and SYNC1"
