"""Wireshark's EtherCAT dissector reads the master's frames as the master meant them.

One full `config_init` runs on a veth pair against a served segment (a branch
with a drive). tshark captures on the master's end; a raw socket on the
segment's end records, independently, every frame the master sent and every
answer. Each frame tshark shows must decode without a malformed mark or an
expert error, and its datagrams (command, index, addresses, length, working
counter, bytes) must be the ones recorded, in the same order.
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
