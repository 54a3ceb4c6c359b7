// The mailbox of emulated slaves, driven with hand-built frames: the sync
// manager handshake, repeat, mailbox errors, CoE SDO transfers, complete
// access, aborts, emergencies, and the hooks for hostile replies.
#include <functional>

#include "sim_frame.h"

namespace velmora::sim::test {
namespace {

std::vector<uint8_t> pattern(std::size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> d(n);
  // With 7 odd, seed + 7i repeats every 256 bytes; the i >> 8 term moves each 256-byte block by
  // one, e.g. byte 256 is seed + 1, so a block shifted by 256 does not compare equal.
  for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return d;
}

// A slave with a 4000-byte octet string 0x2000, a 1-4 byte family 0x2001-0x2004,
// a read-only 0x2010 and a write-only 0x2011.
SlaveOptions with_objects() {
  // Sizes are given in bits, so 0x2000 holds 4000 bytes; the first bytes of 0x2001-0x2004 are
  // (index - 0x2000) << 4 | 1, which ExpeditedUploadCarriesTheSizeCode checks.
  SlaveOptions o;
  ObjectDictionary& od = o.device.objects;
  od.add_var(0x2000, "Blob", coe::kOctetString, 4000 * 8, coe::kRw);
  od.add_var(0x2001, "One", coe::kUint8, 8, coe::kRw, {0x11});
  od.add_var(0x2002, "Two", coe::kUint16, 16, coe::kRw, {0x21, 0x22});
  od.add_var(0x2003, "Three", coe::kUint24, 24, coe::kRw, {0x31, 0x32, 0x33});
  od.add_var(0x2004, "Four", coe::kUint32, 32, coe::kRw, {0x41, 0x42, 0x43, 0x44});
  od.add_var(0x2010, "Fixed", coe::kUint16, 16, coe::kRo, {1, 2});
  od.add_var(0x2011, "Secret", coe::kUint16, 16, coe::kWo);
  od.add_var(0x2012, "Pre-op only", coe::kUint16, 16, coe::kRwPreOp);
  return o;
}

TEST(SimMailbox, WriteMailboxFillsOnItsLastByteAndRefusesWritesWhileFull) {
  SlaveOptions slow;
  // With this delay a request stays in the write mailbox until the clock has advanced and another
  // frame has passed.
  slow.device.mailbox_delay_ns = 1'000'000;  // the application takes 1 ms
  MailboxSlave s("akd", slow);
  // A write that stops short of the last byte does not fill the mailbox.
  EXPECT_EQ(s.put(s.rx_offset, std::vector<uint8_t>(100, 0)), 1);
  // The write mailbox status is sync manager 0's status byte at 0x0805.
  EXPECT_EQ(s.get(0x0805, 1).data[0] & reg::kSmStatusMailboxFull, 0);
  // The last byte does; the next write is refused and not counted.
  EXPECT_EQ(s.put(static_cast<uint16_t>(s.rx_offset + s.rx_size - 1), {0}), 1);
  EXPECT_NE(s.get(0x0805, 1).data[0] & reg::kSmStatusMailboxFull, 0);
  // The full mailbox refuses the whole-mailbox write, so send sees wkc 0.
  EXPECT_FALSE(s.send(s.message(3, MailboxSlave::sdo(0x40, 0x1018, 1))));
  // Reading the read mailbox while it is empty is refused too.
  EXPECT_EQ(s.get(s.tx_offset, s.tx_size).wkc, 0);
  s.advance_us(1000);
  s.get(0x0130, 2);  // a frame: the application runs
  EXPECT_EQ(s.get(0x0805, 1).data[0] & reg::kSmStatusMailboxFull, 0) << "taken after the delay";
  EXPECT_TRUE(s.send(s.message(3, MailboxSlave::sdo(0x40, 0x1018, 1))));
}

TEST(SimMailbox, ReadMailboxEmptiesOnlyWhenItsLastByteIsRead) {
  MailboxSlave s("akd");
  // The reply is the expedited 4-byte upload of 0x1018:1; a status frame lets the application
  // answer first.
  ASSERT_TRUE(s.send(s.message(3, MailboxSlave::sdo(0x40, 0x1018, 1))));
  s.get(0x0130, 2);
  ASSERT_NE(s.get(0x080D, 1).data[0] & reg::kSmStatusMailboxFull, 0);
  // The ECAT event request mirrors the waiting message (SM1 bit).
  EXPECT_NE(wire::load_le16(s.get(0x0210, 2).data.data()) & (1u << (reg::kEventSmShift + 1)), 0);
  // Reading only the first 16 bytes does not reach the last byte.
  EXPECT_EQ(s.get(s.tx_offset, 16).wkc, 1);
  EXPECT_NE(s.get(0x080D, 1).data[0] & reg::kSmStatusMailboxFull, 0) << "a partial read leaves it full";
  const Dg whole = s.get(s.tx_offset, s.tx_size);
  EXPECT_EQ(whole.wkc, 1);
  EXPECT_EQ(whole.data[8], 0x43) << "expedited upload of 4 bytes";
  EXPECT_EQ(wire::load_le32(&whole.data[12]), 0x6Au) << "vendor id of the AKD";
  EXPECT_EQ(s.get(0x080D, 1).data[0] & reg::kSmStatusMailboxFull, 0);
  // Once emptied, the next read is refused with wkc 0.
  EXPECT_EQ(s.get(s.tx_offset, s.tx_size).wkc, 0);
}

TEST(SimMailbox, RepeatRequestPutsTheLostMessageBackAndTogglesTheAck) {
  MailboxSlave s("akd");
  ASSERT_TRUE(s.send(s.message(3, MailboxSlave::sdo(0x40, 0x1018, 2))));
  s.get(0x0130, 2);
  // The next read answer of slave 0 is dropped after the slave has taken the read, so the message
  // counts as delivered.
  s.seg.drop_mailbox_read_answers(0);
  std::vector<uint8_t> f = build_frame({{wire::FPRD, kMailboxStation, s.tx_offset, std::vector<uint8_t>(s.tx_size, 0)}});
  EXPECT_LT(s.seg.process(f.data(), f.size(), 0).end, 0) << "the answer is lost";
  EXPECT_EQ(s.get(0x080D, 1).data[0] & reg::kSmStatusMailboxFull, 0) << "the slave thinks it delivered";
  // A queued emergency waits behind; the repeat must bring the SDO reply, not it.
  s.device().queue_emergency(0x8130, 0x11, {1, 2, 3, 4, 5});
  // The repeat request is the flip of kSmRepeatRequest in sync manager 1's activate byte; the
  // slave answers by flipping kSmRepeatAck in 0x080F.
  const uint8_t activate = s.get(0x080E, 1).data[0];
  const uint8_t ack = s.get(0x080F, 1).data[0] & reg::kSmRepeatAck;
  EXPECT_EQ(s.put(0x080E, {static_cast<uint8_t>(activate ^ reg::kSmRepeatRequest)}), 1);
  auto again = s.receive();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[8], 0x43);
  EXPECT_EQ(wire::load_le32(&(*again)[12]), 0x00414B44u) << "product code: the same reply";
  EXPECT_EQ(s.get(0x080F, 1).data[0] & reg::kSmRepeatAck, ack ^ reg::kSmRepeatAck);
  auto next = s.receive();
  ASSERT_TRUE(next);
  // The emergency, queued while the repeat was pending, follows as the next message; the CoE
  // service sits in the top nibble of bytes 6-7.
  EXPECT_EQ(wire::load_le16(&(*next)[6]) >> 12, coe::kEmergency);
  EXPECT_EQ(s.device().mailbox_stats().repeats, 1u);
}

TEST(SimMailbox, BrokenOrUnservedRequestsGetMailboxErrors) {
  struct Case {
    const char* name;
    std::vector<uint8_t> message;  // as written into the mailbox
    uint16_t detail;
  };
  // Builds a header with any claimed length and a fixed counter of 1; each case uses a fresh
  // slave, so that counter is never a duplicate.
  auto raw = [](uint16_t length, uint8_t type, std::vector<uint8_t> data) {
    std::vector<uint8_t> m(6 + data.size(), 0);
    wire::store_le16(&m[0], length);
    m[5] = static_cast<uint8_t>(type | 0x10);
    std::copy(data.begin(), data.end(), m.begin() + 6);
    return m;
  };
  const std::vector<Case> cases = {
      {"AoE is not served", raw(12, 1, std::vector<uint8_t>(12, 0)), mbx::kErrUnsupportedProtocol},
      {"EoE is not served", raw(12, 2, std::vector<uint8_t>(12, 0)), mbx::kErrUnsupportedProtocol},
      {"a length beyond the mailbox", raw(2000, 3, {}), mbx::kErrInvalidSize},
      {"CoE shorter than an SDO", raw(4, 3, {0x00, 0x20, 0x40, 0x00}), mbx::kErrSizeTooShort},
      {"CoE service not served", raw(10, 3, {0x00, 0x50, 0, 0, 0, 0, 0, 0, 0, 0}), mbx::kErrServiceNotSupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MailboxSlave s("akd");
    ASSERT_TRUE(s.send(c.message));
    auto r = s.receive();
    ASSERT_TRUE(r);
    // A mailbox error reply: error type, length 4, the error service code at byte 6 and the detail
    // at byte 8.
    EXPECT_EQ((*r)[5] & 0x0F, mbx::kTypeError);
    EXPECT_EQ(wire::load_le16(&(*r)[0]), 4);
    EXPECT_EQ(wire::load_le16(&(*r)[6]), mbx::kErrorServiceCode);
    EXPECT_EQ(wire::load_le16(&(*r)[8]), c.detail);
  }
}

TEST(SimMailbox, RepeatedCounterIsADuplicateAndRepliesCountOneToSeven) {
  MailboxSlave s("akd");
  // The same bytes, counter included, are sent twice.
  std::vector<uint8_t> request = s.message(3, MailboxSlave::sdo(0x40, 0x1018, 1));
  ASSERT_TRUE(s.send(request));
  auto first = s.receive();
  ASSERT_TRUE(first);
  ASSERT_TRUE(s.send(request));  // same counter
  // Three polls without a reply; the duplicate uses up no reply counter, so the replies go on from
  // 2.
  EXPECT_FALSE(s.receive(3)) << "a duplicate gets no reply";
  EXPECT_EQ(s.device().mailbox_stats().duplicates, 1u);
  std::vector<int> counters = {((*first)[5] >> 4) & 7};
  // Nine replies in all: the counter runs 1 to 7 and wraps to 1 and 2.
  for (int i = 0; i < 8; ++i) counters.push_back((s.coe(MailboxSlave::sdo(0x40, 0x1018, 1))[5] >> 4) & 7);
  EXPECT_EQ(counters, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 1, 2}));
}

TEST(SimCoe, TransfersEverySizeByteForByteThroughEachMailboxSize) {
  // Sizes straddle the boundaries: 0 and 5 go the normal way around the expedited 1-4; 112 and 115
  // sit at the first-request limit of a 128-byte mailbox (128 - 16); 4000 fills the blob.
  const std::vector<std::size_t> sizes = {0, 1, 2, 3, 4, 5, 100, 112, 115, 200, 1000, 4000};
  const std::vector<std::pair<std::string, std::optional<uint16_t>>> slaves = {
      {"akd", std::nullopt},    // 1024-byte mailboxes
      {"hbm-clipx", std::nullopt},  // 128-byte mailboxes
      {"akd", 128},             // the AKD's image with 128-byte mailboxes
  };
  for (const auto& [device, mailbox] : slaves) {
    std::optional<SiiPatch> patch;
    if (mailbox) {
      // Only the mailbox sizes are patched, so the same device is run through small mailboxes.
      patch = SiiPatch{};
      patch->rx_mailbox_size = *mailbox;
      patch->tx_mailbox_size = *mailbox;
    }
    MailboxSlave s(device, with_objects(), patch);
    for (std::size_t n : sizes) {
      SCOPED_TRACE(device + " mailbox " + std::to_string(s.rx_size) + ", " + std::to_string(n) + " bytes");
      // Seeding by size makes each transfer differ from what the previous one left in 0x2000.
      const std::vector<uint8_t> data = pattern(n, static_cast<uint8_t>(n));
      ASSERT_EQ(s.download(0x2000, 0, data), 0u);
      // The value is checked in the object dictionary itself as well as through an upload.
      EXPECT_EQ(s.device().od().entry(0x2000, 0)->value, data);
      uint32_t abort = 0;
      EXPECT_EQ(s.upload(0x2000, 0, &abort), data);
      EXPECT_EQ(abort, 0u);
    }
  }
}

TEST(SimCoe, ExpeditedUploadCarriesTheSizeCode) {
  MailboxSlave s("akd", with_objects());
  // 0x4F, 0x4B, 0x47 and 0x43 give 3, 2, 1 and 0 unused bytes, for the 1- to 4-byte objects.
  const std::vector<std::pair<uint16_t, uint8_t>> cases = {{0x2001, 0x4F}, {0x2002, 0x4B}, {0x2003, 0x47}, {0x2004, 0x43}};
  for (const auto& [index, command] : cases) {
    SCOPED_TRACE(index);
    uint8_t got = 0;
    const auto data = s.upload(index, 0, nullptr, false, &got);
    EXPECT_EQ(got, command);
    EXPECT_EQ(data.size(), static_cast<std::size_t>(index - 0x2000));
    EXPECT_EQ(data[0], static_cast<uint8_t>(((index - 0x2000) << 4) | 1));
  }
}

TEST(SimCoe, AbortsWhereADeviceGivesThem) {
  struct Case {
    const char* name;
    std::function<uint32_t(MailboxSlave&)> run;
    uint32_t code;
  };
  const std::vector<Case> cases = {
      {"upload of a missing object", [](MailboxSlave& s) { uint32_t a = 0; s.upload(0x5555, 0, &a); return a; }, 0x06020000},
      {"upload of a missing subindex", [](MailboxSlave& s) { uint32_t a = 0; s.upload(0x1018, 9, &a); return a; }, 0x06090011},
      {"upload of a write-only entry", [](MailboxSlave& s) { uint32_t a = 0; s.upload(0x2011, 0, &a); return a; }, 0x06010001},
      {"download to a read-only entry", [](MailboxSlave& s) { return s.download(0x2010, 0, {1, 2}); }, 0x06010002},
      {"download of the wrong length", [](MailboxSlave& s) { return s.download(0x2002, 0, {1, 2, 3, 4}); }, 0x06070010},
      {"normal download announcing the wrong length",
       [](MailboxSlave& s) { return s.download(0x2004, 0, pattern(9)); }, 0x06070010},
      {"download beyond a string's room", [](MailboxSlave& s) { return s.download(0x2000, 0, pattern(4001)); }, 0x06070012},
      {"segment without a transfer",
       [](MailboxSlave& s) { return MailboxSlave::abort_code(s.coe({0x00, 0x20, 0x60, 0, 0, 0, 0, 0, 0, 0})); }, 0x05040001},
      {"unknown command specifier",
       [](MailboxSlave& s) { return MailboxSlave::abort_code(s.coe(MailboxSlave::sdo(0xE0, 0x1018, 1))); }, 0x05040001},
      {"upload segment with the wrong toggle",
       [](MailboxSlave& s) {
         // 2000 bytes make the upload segmented; after its initiate, the first segment request
         // carries toggle 1 (0x70) instead of 0.
         s.download(0x2000, 0, pattern(2000));
         s.coe(MailboxSlave::sdo(0x40, 0x2000, 0));
         return MailboxSlave::abort_code(s.coe({0x00, 0x20, 0x70, 0, 0, 0, 0, 0, 0, 0}));
       },
       0x05030000},
      {"complete access to a variable",
       [](MailboxSlave& s) { uint32_t a = 0; s.upload(0x2002, 0, &a, true); return a; }, 0x06010000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh slave, so no transfer state carries over.
    MailboxSlave s("akd", with_objects());
    EXPECT_EQ(c.run(s), c.code);
  }
}

TEST(SimCoe, AccessRightsFollowTheState) {
  MailboxSlave s("akd", with_objects());
  // The write is accepted in PRE-OP; its value is read back after it is refused in SAFE-OP.
  EXPECT_EQ(s.download(0x2012, 0, {5, 0}), 0u);
  // SAFE-OP with the process data the AKD's SII asks for.
  s.put(0x0810, sm_register(0x1100, 6, 0x24, 1));
  s.put(0x0818, sm_register(0x1140, 6, 0x20, 1));
  std::vector<uint8_t> fmmu(16, 0);
  fmmu[4] = 6;
  wire::store_le16(&fmmu[8], 0x1100);
  fmmu[11] = 2;
  fmmu[12] = 1;
  s.put(0x0600, fmmu);
  wire::store_le32(&fmmu[0], 6);
  wire::store_le16(&fmmu[8], 0x1140);
  fmmu[11] = 1;
  s.put(0x0610, fmmu);
  s.put(0x0120, {reg::kAlSafeOp, 0});
  ASSERT_EQ(s.reg8(0, 0x0130), reg::kAlSafeOp);
  EXPECT_EQ(s.download(0x2012, 0, {6, 0}), 0x08000022u);
  EXPECT_EQ(s.download(0x1C12, 0, {0}), 0x08000022u) << "PDO assignment is writable in PRE-OP only";
  // The refused SAFE-OP write left the PRE-OP value.
  EXPECT_EQ(s.upload(0x2012, 0), (std::vector<uint8_t>{5, 0}));
}

TEST(SimCoe, PdoObjectsOfTheAkdComeFromItsSii) {
  MailboxSlave s("akd");
  EXPECT_EQ(s.upload(0x1C00, 0), (std::vector<uint8_t>{4}));
  EXPECT_EQ(s.upload(0x1C00, 3), (std::vector<uint8_t>{3}));
  EXPECT_EQ(s.upload(0x1C12, 0), (std::vector<uint8_t>{1}));
  EXPECT_EQ(s.upload(0x1C12, 1), le16(0x1701));
  EXPECT_EQ(s.upload(0x1C13, 1), le16(0x1B01));
  EXPECT_EQ(s.upload(0x1701, 1), le32(0x60C10120));
  EXPECT_EQ(s.upload(0x1701, 2), le32(0x60400010));
  // Complete access: subindex 0 as 16 bits, then the entries.
  EXPECT_EQ(s.upload(0x1C00, 0, nullptr, true), (std::vector<uint8_t>{4, 0, 1, 2, 3, 4}));
  EXPECT_EQ(s.upload(0x1C00, 1, nullptr, true), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(s.upload(0x1C13, 0, nullptr, true), (std::vector<uint8_t>{1, 0, 0x01, 0x1B}));
  std::vector<uint8_t> mapping = {2, 0};
  for (uint32_t v : {0x60630020u, 0x60410010u}) {
    auto b = le32(v);
    mapping.insert(mapping.end(), b.begin(), b.end());
  }
  // 0x1B01 has two 32-bit mapping entries after its 16-bit subindex 0.
  EXPECT_EQ(s.upload(0x1B01, 0, nullptr, true), mapping);
}

// The fault of a slave whose complete-access upload is its objects' memory
// image on a 16-bit machine: subindex 0 is one byte, entries of 16 bits and
// more start at an even byte. Only objects of narrower entries come out
// one byte early.
TEST(SimCoe, UnpaddedCompleteAccessShiftsOnlyEntriesNarrowerThanAWord) {
  SlaveOptions o;
  o.device.complete_access_unpadded = true;
  MailboxSlave s("akd", o);
  struct Case {
    uint16_t index;
    uint8_t subindex;
    std::vector<uint8_t> upload;
  };
  std::vector<uint8_t> mapping = {2, 0};
  for (uint32_t v : {0x60630020u, 0x60410010u}) {
    auto b = le32(v);
    mapping.insert(mapping.end(), b.begin(), b.end());
  }
  // Compared with the padded uploads of PdoObjectsOfTheAkdComeFromItsSii, only 0x1C00 with its
  // 8-bit entries changes: subindex 0 takes one byte.
  const Case cases[] = {
      {0x1C00, 0, {4, 1, 2, 3, 4}},
      {0x1C00, 1, {1, 2, 3, 4}},
      {0x1C13, 0, {1, 0, 0x01, 0x1B}},
      {0x1B01, 0, mapping},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << k.index << ":" << int{k.subindex});
    EXPECT_EQ(s.upload(k.index, k.subindex, nullptr, true), k.upload);
  }
  EXPECT_EQ(s.upload(0x1C00, 2), (std::vector<uint8_t>{2})) << "single uploads as usual";
}

TEST(SimCoe, PdoAssignmentWritesAreCheckedAndCompleteAccessWritesWholeObjects) {
  MailboxSlave s("akd");
  // Entries can only be changed while subindex 0 is 0, and the count is set back afterwards.
  EXPECT_EQ(s.download(0x1C12, 1, le16(0x1702)), 0x06010003u) << "subindex 0 must be 0 first";
  EXPECT_EQ(s.download(0x1C12, 0, {0}), 0u);
  EXPECT_EQ(s.download(0x1C12, 1, le16(0x1B01)), 0x06090030u) << "a TxPDO in the RxPDO assignment";
  EXPECT_EQ(s.download(0x1C12, 1, le16(0x1799)), 0x06090030u) << "no such PDO";
  EXPECT_EQ(s.download(0x1C12, 1, le16(0x1720)), 0u);
  EXPECT_EQ(s.download(0x1C12, 0, {1}), 0u);
  EXPECT_EQ(s.download(0x1701, 0, {0}), 0x06010002u) << "a fixed PDO's mapping is read-only";
  EXPECT_EQ(s.download(0x1600, 0, {0}), 0u);
  EXPECT_EQ(s.download(0x1600, 1, le32(0x60400010)), 0u);
  EXPECT_EQ(s.download(0x1600, 2, le32(0x60410010)), 0x06040041u) << "a TxPDO object in an RxPDO";
  EXPECT_EQ(s.download(0x1600, 2, le32(0x60400020)), 0x06040041u) << "the wrong length";
  // Complete access: subindex 0 = 2 and two assigned PDOs in one transfer.
  std::vector<uint8_t> both = {2, 0, 0x00, 0x16, 0x01, 0x17};
  EXPECT_EQ(s.download(0x1C12, 0, both, true), 0u);
  EXPECT_EQ(s.upload(0x1C12, 0, nullptr, true), both);
  EXPECT_EQ(s.download(0x1C12, 0, {3, 0, 0x00, 0x16, 0x01, 0x17}, true), 0x06070010u) << "data for 2 entries, count 3";
  EXPECT_EQ(s.upload(0x1C12, 0, nullptr, true), both) << "a refused transfer changes nothing";
}

TEST(SimCoe, EmergencyGoesAheadOfTheNextReply) {
  MailboxSlave s("akd");
  s.device().emergency_before_next_reply(0x2310, 0x03, {0xA, 0xB, 0xC, 0xD, 0xE});
  ASSERT_TRUE(s.send(s.message(3, MailboxSlave::sdo(0x40, 0x1018, 1))));
  auto first = s.receive();
  ASSERT_TRUE(first);
  // The emergency is 10 bytes: service at 6, error code at 8, register at 10 and five data bytes
  // at 11-15.
  EXPECT_EQ(wire::load_le16(&(*first)[0]), 10);
  EXPECT_EQ(wire::load_le16(&(*first)[6]), 0x1000) << "CoE service 1";
  EXPECT_EQ(wire::load_le16(&(*first)[8]), 0x2310);
  EXPECT_EQ((*first)[10], 0x03);
  EXPECT_EQ(std::vector<uint8_t>(first->begin() + 11, first->begin() + 16), (std::vector<uint8_t>{0xA, 0xB, 0xC, 0xD, 0xE}));
  auto second = s.receive();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)[8], 0x43) << "then the SDO reply";
  // The SDO reply's counter follows the emergency's, wrapping 7 to 1.
  EXPECT_EQ(((*second)[5] >> 4) & 7, (((*first)[5] >> 4) & 7) % 7 + 1);
}

TEST(SimCoe, InjectedRawReplyReplacesTheNextReplyByteForByte) {
  MailboxSlave s("hbm-clipx");
  // A mailbox length beyond the mailbox, and an SDO reply that announces more than follows.
  const std::vector<uint8_t> liar = {0xFF, 0x03, 0, 0, 0, 0x33, 0x00, 0x30, 0x41, 0x18, 0x10, 0x01, 0xE8, 0x03, 0, 0};
  s.device().inject(liar, true);
  ASSERT_TRUE(s.send(s.message(3, MailboxSlave::sdo(0x40, 0x1018, 1))));
  auto r = s.receive();
  ASSERT_TRUE(r);
  // receive reads the whole read mailbox, so the injected bytes are compared as a prefix.
  EXPECT_EQ(std::vector<uint8_t>(r->begin(), r->begin() + static_cast<std::ptrdiff_t>(liar.size())), liar);
  EXPECT_EQ((*r)[liar.size()], 0) << "the rest of the mailbox is zero";
  // The following request is answered normally again.
  EXPECT_EQ(s.coe(MailboxSlave::sdo(0x40, 0x1018, 1))[8], 0x43);
}

TEST(SimCoe, EndlessUploadNeverSetsTheLastBit) {
  MailboxSlave s("hbm-clipx", with_objects());
  // 300 bytes are more than one 128-byte mailbox holds, so the upload is segmented.
  ASSERT_EQ(s.download(0x2000, 0, pattern(300)), 0u);
  s.device().sdo_faults().endless_upload = true;
  auto r = s.coe(MailboxSlave::sdo(0x40, 0x2000, 0));
  // A normal upload initiate with the size given.
  ASSERT_EQ(r[8], 0x41);
  uint8_t toggle = 0;
  for (int i = 0; i < 20; ++i) {
    r = s.coe({0x00, 0x20, static_cast<uint8_t>(0x60 | (toggle << 4)), 0, 0, 0, 0, 0, 0, 0});
    // The mask keeps the command bits 5-7, the toggle in bit 4 and the last bit 0: the command
    // must be 0, the toggle must match and last must stay clear, far beyond the segments 300 bytes
    // need.
    ASSERT_EQ(r[8] & 0xF1, toggle << 4) << "segment " << i << ": right toggle, never last";
    toggle ^= 1;
  }
}

TEST(SimCoe, WriteMailboxSmallerThanAnSdoRequestIsAnsweredWithAMailboxError) {
  SiiPatch small;
  small.rx_mailbox_size = 12;
  // A 12-byte write mailbox holds the 6-byte header and only 6 SDO bytes.
  MailboxSlave s("hbm-clipx", {}, small);
  ASSERT_EQ(s.rx_size, 12);
  // The request is built by hand because sdo() pads every request to 10 bytes.
  ASSERT_TRUE(s.send(s.message(3, {0x00, 0x20, 0x40, 0x18, 0x10, 0x01})));
  auto r = s.receive();
  ASSERT_TRUE(r);
  // The low nibble of byte 5 is 0 here, with kErrSizeTooShort as the detail at byte 8.
  EXPECT_EQ((*r)[5] & 0x0F, 0);
  EXPECT_EQ(wire::load_le16(&(*r)[8]), mbx::kErrSizeTooShort);
}

}  // namespace
}  // namespace velmora::sim::test
