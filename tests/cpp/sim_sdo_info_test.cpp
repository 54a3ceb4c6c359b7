// SDO information of emulated slaves, driven with hand-built mailbox
// messages: object lists of every type in one and many fragments, object and
// entry descriptions as devices give them, errors, and the server's faults.
#include <cstdio>
#include <string>

#include "sim/sdo_info.h"
#include "sim_frame.h"

namespace velmora::sim::test {
namespace {

// ---- requests, byte for byte ----
std::vector<uint8_t> info_request(uint8_t opcode, const std::vector<uint8_t>& service) {
  // The CoE header 0x8000 little endian puts service 8 in bits 12 to 15. Then come the opcode, a
  // reserved byte and two bytes of fragments left, all zero in a request.
  std::vector<uint8_t> d = {0x00, 0x80, opcode, 0x00, 0x00, 0x00};  // CoE service 8, info header
  d.insert(d.end(), service.begin(), service.end());
  return d;
}
// Request opcodes 1, 3 and 5 are answered by opcodes 2, 4 and 6.
std::vector<uint8_t> list_request(uint16_t list_type) { return info_request(1, le16(list_type)); }
std::vector<uint8_t> object_request(uint16_t index) { return info_request(3, le16(index)); }
std::vector<uint8_t> entry_request(uint16_t index, uint8_t subindex, uint8_t value_info = 0x07) {
  // A value info of 0x07 sets only bits 0 to 2, so it asks for no values.
  return info_request(5, {static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8), subindex, value_info});
}

// ---- one message as it arrived in the read mailbox ----
struct Reply {
  // The length counts from byte 6, behind the mailbox header.
  uint16_t length = 0;  // as the mailbox header claims
  uint8_t type = 0;
  uint8_t service = 0;  // CoE service
  uint8_t opcode = 0;
  bool incomplete = false;
  uint16_t left = 0;
  std::vector<uint8_t> data;  // service data, as far as the length claims
  std::vector<uint8_t> raw;   // the whole read mailbox
};

// The CoE header sits at bytes 6 and 7, the opcode and incomplete bit at 8, fragments left at 10
// and 11, and the service data from 12. Data runs to 6 + length, clipped to the message, so a
// length of 6 or less leaves it empty.
Reply parse(const std::vector<uint8_t>& m) {
  Reply r;
  r.raw = m;
  r.length = wire::load_le16(&m[0]);
  r.type = m[5] & 0x0F;
  r.service = static_cast<uint8_t>(wire::load_le16(&m[6]) >> 12);
  r.opcode = m[8] & 0x7F;
  r.incomplete = (m[8] & 0x80) != 0;
  r.left = wire::load_le16(&m[10]);
  if (r.length > 6) r.data.assign(m.begin() + 12, m.begin() + std::min<std::size_t>(6 + r.length, m.size()));
  return r;
}

// Mailbox type 3 carries CoE.
Reply ask(MailboxSlave& s, const std::vector<uint8_t>& request) { return parse(s.exchange(3, request)); }
Reply next(MailboxSlave& s) {
  auto m = s.receive();
  EXPECT_TRUE(m) << "no further fragment";
  // With no message there, a zeroed mailbox of the read size is parsed, so the test goes on after
  // the failed check.
  return parse(m.value_or(std::vector<uint8_t>(s.tx_size, 0)));
}

// All fragments of a reply, up to the one with fragments left 0 (at most `limit`).
std::vector<Reply> all_fragments(MailboxSlave& s, const std::vector<uint8_t>& request, int limit = 200) {
  // Stops at the first fragment with 0 fragments left, or once `limit` fragments have come.
  std::vector<Reply> out = {ask(s, request)};
  while (out.back().left != 0 && static_cast<int>(out.size()) < limit) out.push_back(next(s));
  return out;
}

std::vector<uint16_t> indexes(const std::vector<uint8_t>& bytes, std::size_t from) {
  std::vector<uint16_t> out;
  // A trailing odd byte is ignored.
  for (std::size_t i = from; i + 1 < bytes.size(); i += 2) out.push_back(wire::load_le16(&bytes[i]));
  return out;
}

std::string text(const std::vector<uint8_t>& data, std::size_t from) {
  // A start beyond the data gives an empty string.
  return from <= data.size() ? std::string(data.begin() + static_cast<std::ptrdiff_t>(from), data.end()) : "";
}

uint32_t error_code(const Reply& r) {
  EXPECT_EQ(r.opcode, 7) << "an SDO information error";
  // The abort code is the first four data bytes, or 0 when fewer came.
  return r.data.size() >= 4 ? wire::load_le32(r.data.data()) : 0;
}

// `count` variables from `first` on, named after their index, and SDO
// information served whatever the SII says.
SlaveOptions generated(int count, uint16_t first = 0x4000) {
  SlaveOptions o;
  o.device.sdo_info = true;
  for (int i = 0; i < count; ++i) {
    const auto index = static_cast<uint16_t>(first + i);
    char name[32];
    std::snprintf(name, sizeof name, "Generated %04X", index);
    o.device.objects.add_var(index, name, coe::kUint16, 16, coe::kRw);
  }
  return o;
}

TEST(SimSdoInfo, RecordsEncodeAndDecodeTheirLiteralBytes) {
  using namespace sdoinfo;
  // The output is filled with 0xEE, so a byte that encode leaves out would show.
  auto round_trip = [](const auto& record, const std::vector<uint8_t>& bytes) {
    using Record = std::decay_t<decltype(record)>;
    ASSERT_EQ(bytes.size(), static_cast<std::size_t>(Record::kBytes));
    EXPECT_EQ(Record::decode(bytes.data()), record);
    std::vector<uint8_t> out(bytes.size(), 0xEE);
    record.encode(out.data());
    EXPECT_EQ(out, bytes);
  };
  // The opcode 0x02 with the incomplete bit 0x80 gives 0x82, followed by a reserved byte and
  // fragments left 0x0102 little endian.
  round_trip(Header{kListResponse, true, 0x0102}, {0x82, 0x00, 0x02, 0x01});
  round_trip(Header{kError, false, 0}, {0x07, 0x00, 0x00, 0x00});
  round_trip(ListRequest{kListTxMappable}, {0x03, 0x00});
  round_trip(ObjectRequest{0x1A02}, {0x02, 0x1A});
  round_trip(ObjectDescription{0x1018, 0x0023, 4, 9}, {0x18, 0x10, 0x23, 0x00, 0x04, 0x09});
  round_trip(EntryRequest{0x6041, 0, 0x78}, {0x41, 0x60, 0x00, 0x78});
  round_trip(EntryDescription{0x1A00, 1, 0x20, 0x0007, 32, 0x038F},
             {0x00, 0x1A, 0x01, 0x20, 0x07, 0x00, 0x20, 0x00, 0x8F, 0x03});
}

TEST(SimSdoInfo, ObjectListArrivesWholeInFragmentsSizedToTheReadMailbox) {
  struct Case {
    const char* device;
    int generated;
    std::size_t mailbox;
    std::size_t fragments;
  };
  // A 128-byte read mailbox gives a length of 122, of which 116 bytes are data: 58 indexes, 57 in
  // the first fragment behind the list type. So 115 objects fit exactly in 57 + 58, and 1106 need
  // 20 fragments. With 1024 bytes there are 505, then 506 each, so 1153 need 3.
  const std::vector<Case> cases = {
      {"hbm-clipx", 0, 128, 1},      // six objects
      {"akd", 0, 1024, 1},           // 53 objects
      {"hbm-clipx", 109, 128, 2},    // 115 objects: two full fragments, no empty third
      {"hbm-clipx", 1100, 128, 20},  // 1106 objects
      {"akd", 1100, 1024, 3},        // 1153 objects
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " with " + std::to_string(c.generated) + " more");
    MailboxSlave s(c.device, generated(c.generated));
    ASSERT_EQ(s.tx_size, c.mailbox);
    const std::vector<Reply> fragments = all_fragments(s, list_request(1));
    ASSERT_EQ(fragments.size(), c.fragments);
    std::vector<uint16_t> got;
    for (std::size_t i = 0; i < fragments.size(); ++i) {
      const Reply& f = fragments[i];
      const bool last = i + 1 == fragments.size();
      EXPECT_EQ(f.type, mbx::kTypeCoe);
      EXPECT_EQ(f.service, coe::kSdoInfo);
      EXPECT_EQ(f.opcode, 2);
      // Fragments left counts down and reaches 0 at the last fragment.
      EXPECT_EQ(f.left, fragments.size() - 1 - i) << "fragment " << i;
      EXPECT_EQ(f.incomplete, !last) << "fragment " << i;
      if (!last) {
        EXPECT_EQ(f.length, c.mailbox - 6) << "fragment " << i << " fills the mailbox";
      }
      if (i == 0) {
        EXPECT_EQ(wire::load_le16(f.data.data()), 1) << "the list type leads the first fragment";
      }
      const auto part = indexes(f.data, i == 0 ? 2 : 0);
      got.insert(got.end(), part.begin(), part.end());
    }
    std::vector<uint16_t> want;
    // The list must keep the dictionary's own order.
    for (const auto& [index, object] : s.device().od().objects()) want.push_back(index);
    EXPECT_EQ(got, want);
  }
}

// A dictionary whose objects fall into the lists by their entries' flags.
SlaveOptions flagged() {
  SlaveOptions o;
  ObjectDictionary& od = o.device.objects;
  od.add_var(0x6000, "Input", coe::kUint16, 16, coe::kRo, {}, coe::kTxMappable);
  od.add_var(0x7000, "Output", coe::kUint16, 16, coe::kRw, {}, coe::kRxMappable);
  od.add_var(0x7001, "Either", coe::kUint16, 16, coe::kRw, {}, coe::kRxMappable | coe::kTxMappable);
  OdObject& stored = od.add_array(0x8000, "Stored", coe::kUint16, 16, coe::kRw, {{1, 0}, {2, 0}});
  // An object counts for a list when any one of its entries carries the flag.
  stored.entries[2].backup = true;  // one entry is enough
  od.add_var(0x8001, "Startup", coe::kUint32, 32, coe::kRw).entries[0].settings = true;
  od.add_var(0x8002, "Both", coe::kUint32, 32, coe::kRw).entries[0].settings = true;
  od.find(0x8002)->entries[0].backup = true;
  return o;
}

TEST(SimSdoInfo, EachListTypeNamesTheObjectsWithSuchEntries) {
  MailboxSlave s("hbm-clipx", flagged());
  const std::size_t all = s.device().od().objects().size();
  // The ClipX's own six objects plus the six that flagged() adds.
  ASSERT_EQ(all, 6u + 6u);
  struct Case {
    uint16_t list_type;
    std::vector<uint16_t> expected;
  };
  const std::vector<Case> cases = {
      {0, {static_cast<uint16_t>(all), 2, 2, 2, 2}},
      {2, {0x7000, 0x7001}},
      {3, {0x6000, 0x7001}},
      {4, {0x8000, 0x8002}},
      {5, {0x8001, 0x8002}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("list type " + std::to_string(c.list_type));
    const Reply r = ask(s, list_request(c.list_type));
    EXPECT_EQ(r.opcode, 2);
    EXPECT_EQ(r.left, 0);
    ASSERT_GE(r.data.size(), 2u);
    EXPECT_EQ(wire::load_le16(r.data.data()), c.list_type);
    EXPECT_EQ(indexes(r.data, 2), c.expected);
  }
}

TEST(SimSdoInfo, ObjectDescriptionsGiveTypeHighestSubindexCodeAndName) {
  SlaveOptions o;
  o.device.sdo_info = true;  // the AKD's SII does not announce it
  MailboxSlave s("akd", o);
  struct Case {
    uint16_t index;
    uint16_t data_type;
    uint8_t max_subindex;
    uint8_t code;
    std::string name;
  };
  const std::vector<Case> cases = {
      {0x1000, coe::kUint32, 0, coe::kVar, "Device type"},
      {0x1008, coe::kVisibleString, 0, coe::kVar, "Device name"},
      {0x1018, coe::kIdentity, 4, coe::kRecord, "Identity"},
      {0x1C00, coe::kUint8, 4, coe::kArray, "Sync manager type"},
      {0x1A00, coe::kPdoMapping, 8, coe::kRecord, "TxPDO mapping"},  // configurable: room for 8
      {0x1B01, coe::kPdoMapping, 2, coe::kRecord, "TxPDO mapping"},  // fixed: its two entries
      {0x1C12, coe::kUint16, 12, coe::kArray, "RxPDO assign"},
      {0x3470, 0, 4, coe::kRecord, ""},  // mapped entries 3 and 4 of a record the SII names
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    const Reply r = ask(s, object_request(c.index));
    ASSERT_EQ(r.opcode, 4);
    EXPECT_EQ(r.left, 0);
    EXPECT_FALSE(r.incomplete);
    ASSERT_EQ(r.data.size(), 6 + c.name.size()) << "the name ends the message, without a zero";
    EXPECT_EQ(wire::load_le16(&r.data[0]), c.index);
    EXPECT_EQ(wire::load_le16(&r.data[2]), c.data_type);
    EXPECT_EQ(r.data[4], c.max_subindex);
    EXPECT_EQ(r.data[5], c.code);
    EXPECT_EQ(text(r.data, 6), c.name);
  }
}

TEST(SimSdoInfo, EntryDescriptionsGiveTypeBitsAccessAndName) {
  SlaveOptions o;
  o.device.sdo_info = true;
  MailboxSlave s("akd", o);
  struct Case {
    uint16_t index;
    uint8_t subindex;
    uint16_t data_type;
    uint16_t bits;
    uint16_t access;
    std::string name;
  };
  const std::vector<Case> cases = {
      {0x1018, 0, coe::kUint8, 8, 0x0007, "Number of entries"},
      {0x1018, 2, coe::kUint32, 32, 0x0007, "Product code"},
      {0x1008, 0, coe::kVisibleString, 8 * 24, 0x0007, "Device name"},  // "AKD EtherCAT Drive (CoE)"
      {0x1A00, 1, coe::kUint32, 32, 0x000F, "SubIndex 1"},  // writable in PRE-OP: configurable
      {0x1B01, 1, coe::kUint32, 32, 0x0007, "SubIndex 1"},  // fixed content
      {0x6040, 0, coe::kUint16, 16, 0x003F | 0x0040, ""},    // RxPDO mappable
      {0x6041, 0, coe::kUint16, 16, 0x003F | 0x0080, ""},    // TxPDO mappable
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.index) + ":" + std::to_string(c.subindex));
    const Reply r = ask(s, entry_request(c.index, c.subindex));
    ASSERT_EQ(r.opcode, 6);
    // The fixed part is 10 bytes: index, subindex, value info, data type, bit length and access.
    ASSERT_EQ(r.data.size(), 10 + c.name.size());
    EXPECT_EQ(wire::load_le16(&r.data[0]), c.index);
    EXPECT_EQ(r.data[2], c.subindex);
    EXPECT_EQ(r.data[3], 0) << "bits 0-2 of value info ask for no values";
    EXPECT_EQ(wire::load_le16(&r.data[4]), c.data_type);
    EXPECT_EQ(wire::load_le16(&r.data[6]), c.bits);
    EXPECT_EQ(wire::load_le16(&r.data[8]), c.access);
    EXPECT_EQ(text(r.data, 10), c.name);
  }
}

TEST(SimSdoInfo, ValueInfoBringsTheValuesAskedForThatTheEntryHas) {
  SlaveOptions o;
  OdEntry& gain = o.device.objects.add_var(0x8000, "Gain", coe::kUint16, 16, coe::kRw).entries[0];
  gain.unit = 0x0102;
  gain.default_value = {0x10, 0x00};
  gain.minimum = {0x01};  // shorter than the entry: goes out at its size
  gain.maximum = {0xE8, 0x03};
  gain.backup = true;
  gain.settings = true;
  o.device.objects.add_var(0x8001, "Floor", coe::kUint32, 32, coe::kRw).entries[0].minimum =
      std::vector<uint8_t>{5, 0, 0, 0};
  MailboxSlave s("hbm-clipx", o);
  struct Case {
    uint16_t index;
    uint8_t asked;
    uint8_t given;
    std::vector<uint8_t> values;  // between the fixed part and the name
    std::string name;
  };
  // Value info bits 0x08, 0x10, 0x20 and 0x40 ask for unit, default, minimum and maximum, in that
  // order. For 0x78 that gives unit 0x0102 as {0x02, 0x01}, then {0x10, 0x00}, the minimum padded
  // to {0x01, 0x00} and {0xE8, 0x03}. 0x8001 has a minimum only, so 0x20 comes back.
  const std::vector<Case> cases = {
      {0x8000, 0x07, 0x00, {}, "Gain"},
      {0x8000, 0x78, 0x78, {0x02, 0x01, 0x10, 0x00, 0x01, 0x00, 0xE8, 0x03}, "Gain"},
      {0x8000, 0x28, 0x28, {0x02, 0x01, 0x01, 0x00}, "Gain"},     // unit and minimum
      {0x8000, 0x50, 0x50, {0x10, 0x00, 0xE8, 0x03}, "Gain"},     // default and maximum
      {0x8001, 0x78, 0x20, {0x05, 0x00, 0x00, 0x00}, "Floor"},    // it has a minimum only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.index) + " value info " + std::to_string(c.asked));
    const Reply r = ask(s, entry_request(c.index, 0, c.asked));
    ASSERT_EQ(r.opcode, 6);
    ASSERT_EQ(r.data.size(), 10 + c.values.size() + c.name.size());
    EXPECT_EQ(r.data[3], c.given);
    EXPECT_EQ(std::vector<uint8_t>(r.data.begin() + 10, r.data.begin() + 10 + static_cast<std::ptrdiff_t>(c.values.size())),
              c.values);
    EXPECT_EQ(text(r.data, 10 + c.values.size()), c.name);
  }
  // Backup and settings add 0x0300 to the 0x003F that the entry's access gives.
  EXPECT_EQ(wire::load_le16(&ask(s, entry_request(0x8000, 0)).data[8]), 0x033F) << "backup and settings bits";
}

TEST(SimSdoInfo, UnknownObjectsSubindexesOpcodesAndListTypesGetErrors) {
  MailboxSlave s("hbm-clipx");
  struct Case {
    const char* name;
    std::vector<uint8_t> request;
    uint32_t code;
  };
  const std::vector<Case> cases = {
      {"object description of no object", object_request(0x5555), coe::kAbortNoObject},
      {"entry of no object", entry_request(0x5555, 0), coe::kAbortNoObject},
      {"entry beyond a record", entry_request(0x1018, 5), coe::kAbortNoSubindex},
      {"subindex 1 of a variable", entry_request(0x1000, 1), coe::kAbortNoSubindex},
      {"a response opcode as request", info_request(2, le16(1)), coe::kAbortCommand},
      {"an error as request", info_request(7, le32(0)), coe::kAbortCommand},
      {"opcode 9", info_request(9, le16(1)), coe::kAbortCommand},
      {"list type 6", list_request(6), coe::kAbortGeneral},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = ask(s, c.request);
    EXPECT_EQ(r.type, mbx::kTypeCoe);
    EXPECT_EQ(r.service, coe::kSdoInfo);
    // The length 10 is 2 bytes of CoE header, 4 of info header and 4 of abort code.
    EXPECT_EQ(r.length, 10);
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(error_code(r), c.code);
  }
}

TEST(SimSdoInfo, ShortRequestsAndDevicesWithoutSdoInfoGetMailboxErrors) {
  struct Case {
    const char* name;
    const char* device;
    std::vector<uint8_t> request;
    uint16_t detail;
  };
  const std::vector<Case> cases = {
      {"no SDO information header", "hbm-clipx", {0x00, 0x80, 0x01}, mbx::kErrSizeTooShort},
      {"list request without list type", "hbm-clipx", info_request(1, {}), mbx::kErrSizeTooShort},
      {"entry request without value info", "hbm-clipx", info_request(5, {0x18, 0x10, 0x01}), mbx::kErrSizeTooShort},
      {"the AKD does not announce SDO information", "akd", list_request(1), mbx::kErrServiceNotSupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MailboxSlave s(c.device);
    const Reply r = ask(s, c.request);
    EXPECT_EQ(r.type, mbx::kTypeError);
    // The error detail follows the 6-byte mailbox header and the 2-byte type field.
    EXPECT_EQ(wire::load_le16(&r.raw[8]), c.detail);
  }
  SlaveOptions off;
  off.device.sdo_info = false;
  MailboxSlave s("hbm-clipx", off);
  EXPECT_EQ(ask(s, list_request(1)).type, mbx::kTypeError) << "switched off although the SII announces it";
}

TEST(SimSdoInfo, LongNameGoesOutInFragments) {
  SlaveOptions o;
  std::string name;
  // The fixed part plus this name is more than two fragments of 116 data bytes hold, for both the
  // object and the entry description.
  for (int i = 0; i < 30; ++i) name += "Parameter" + std::to_string(i);  // 290 characters
  o.device.objects.add_var(0x2000, name, coe::kUint8, 8, coe::kRw);
  MailboxSlave s("hbm-clipx", o);
  for (const auto& request : {object_request(0x2000), entry_request(0x2000, 0)}) {
    const std::vector<Reply> fragments = all_fragments(s, request);
    ASSERT_EQ(fragments.size(), 3u);
    std::vector<uint8_t> data;
    for (const Reply& f : fragments) {
      // request[2] is the request's opcode; each fragment answers with the next one.
      EXPECT_EQ(f.opcode, request[2] + 1);
      data.insert(data.end(), f.data.begin(), f.data.end());
    }
    EXPECT_EQ(wire::load_le16(data.data()), 0x2000);
    // The name starts behind the fixed part: 6 bytes in an object description, 10 in an entry
    // description.
    EXPECT_EQ(text(data, request[2] == 3 ? 6 : 10), name);
  }
}

TEST(SimSdoInfo, NewRequestEndsAReplyStillGoingOut) {
  MailboxSlave s("hbm-clipx", generated(300));
  const Reply first = ask(s, list_request(1));
  // More than two fragments left, so the list is cut off in its middle.
  ASSERT_GT(first.left, 2);
  // The second fragment went into the read mailbox as the first was read;
  // it stays there, the rest of the list never comes.
  ASSERT_TRUE(s.send(s.message(3, object_request(0x1018))));
  const Reply waiting = next(s);
  EXPECT_EQ(waiting.opcode, 2);
  EXPECT_EQ(waiting.left, first.left - 1);
  const Reply description = next(s);
  EXPECT_EQ(description.opcode, 4);
  EXPECT_EQ(text(description.data, 6), "Identity");
  EXPECT_FALSE(s.receive(6)) << "no further fragment of the list";
  const std::vector<Reply> again = all_fragments(s, list_request(1));
  // The list asked for again arrives whole, in all its fragments.
  EXPECT_EQ(again.size(), first.left + 1u) << "a list asked for again is whole";
}

// ---- faults ----

TEST(SimSdoInfoFaults, EndlessListNeverReachesTheLastFragmentAndStartsOver) {
  MailboxSlave s("hbm-clipx", generated(200));  // 206 objects: four fragments of 116 bytes
  s.device().sdo_info_faults().endless_list = true;
  std::vector<uint16_t> sent;
  std::vector<Reply> fragments = {ask(s, list_request(1))};
  // Twelve fragments are three rounds of the four that make up the list.
  for (int i = 0; i < 11; ++i) fragments.push_back(next(s));
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    EXPECT_GE(fragments[i].left, 1) << "fragment " << i;
    EXPECT_TRUE(fragments[i].incomplete) << "fragment " << i;
    const auto part = indexes(fragments[i].data, i == 0 ? 2 : 0);
    sent.insert(sent.end(), part.begin(), part.end());
  }
  std::vector<uint16_t> all;
  for (const auto& [index, object] : s.device().od().objects()) all.push_back(index);
  ASSERT_GT(sent.size(), 2 * all.size());
  // The first pass sends every index once, in dictionary order.
  EXPECT_EQ(std::vector<uint16_t>(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(all.size())), all);
  EXPECT_EQ(std::vector<uint16_t>(sent.begin() + static_cast<std::ptrdiff_t>(all.size()),
                                  sent.begin() + static_cast<std::ptrdiff_t>(2 * all.size())),
            all)
      << "the indexes come again from the first, without the list type";
  ASSERT_TRUE(s.send(s.message(3, object_request(0x1000))));
  // The fragment already in the mailbox still comes out before the new reply.
  EXPECT_EQ(next(s).opcode, 2) << "the fragment already in the mailbox";
  EXPECT_EQ(next(s).opcode, 4) << "a new request ends the list";
  EXPECT_FALSE(s.receive(6));
}

TEST(SimSdoInfoFaults, ShortReplyClaimsALengthInsideItsFixedPart) {
  struct Case {
    uint8_t opcode;
    std::vector<uint8_t> request;
    uint16_t claimed;
    std::vector<uint8_t> behind;  // service data still in the mailbox behind the claimed length
  };
  // A claimed length of 7 leaves one data byte, while the rest of the service data still follows
  // in the mailbox: the list type 1 and the first index 0x1000.
  const std::vector<Case> cases = {
      {2, list_request(1), 7, {0x01, 0x00, 0x00, 0x10}},
      {4, object_request(0x1018), 9, {0x18, 0x10, 0x23, 0x00, 0x04, 0x09, 'I'}},
      {6, entry_request(0x1018, 1), 11, {0x18, 0x10, 0x01, 0x00, 0x07, 0x00, 0x20, 0x00, 0x07, 0x00, 'V'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.opcode));
    MailboxSlave s("hbm-clipx");
    s.device().sdo_info_faults().short_reply = c.opcode;
    const Reply r = ask(s, c.request);
    EXPECT_EQ(r.opcode, c.opcode);
    EXPECT_EQ(r.length, c.claimed);
    EXPECT_EQ(std::vector<uint8_t>(r.raw.begin() + 12, r.raw.begin() + 12 + static_cast<std::ptrdiff_t>(c.behind.size())),
              c.behind);
  }
}

TEST(SimSdoInfoFaults, EntryDescriptionForTheNextSubindex) {
  MailboxSlave s("hbm-clipx");
  s.device().sdo_info_faults().other_subindex = true;
  const Reply r = ask(s, entry_request(0x1018, 2));
  // The reply's subindex field is one above the one asked for.
  EXPECT_EQ(r.data[2], 3);
  EXPECT_EQ(text(r.data, 10), "Revision");
  const Reply last = ask(s, entry_request(0x1018, 4));
  // Asked for 4, the last subindex of 0x1018, the reply names 5, which the record lacks.
  EXPECT_EQ(last.data[2], 5) << "named beyond the record";
  EXPECT_EQ(text(last.data, 10), "Serial number");
}

TEST(SimSdoInfoFaults, NamesStretchedOrCutToTheGivenLength) {
  struct Case {
    uint16_t length;
    std::string object, entry;  // 0x1018 and its subindex 1
  };
  // A length of 60 pads "Identity" with " 0123…" to 60 characters, 41 gives 41 characters and 5
  // cuts it to "Ident". The entry name "Vendor ID" goes the same way.
  const std::vector<Case> cases = {
      {60, "Identity 012345678901234567890123456789012345678901234567890",
       "Vendor ID 01234567890123456789012345678901234567890123456789"},
      {41, "Identity 01234567890123456789012345678901", "Vendor ID 0123456789012345678901234567890"},
      {5, "Ident", "Vendo"},
  };
  MailboxSlave s("hbm-clipx");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    s.device().sdo_info_faults().name_length = c.length;
    EXPECT_EQ(text(ask(s, object_request(0x1018)).data, 6), c.object);
    EXPECT_EQ(text(ask(s, entry_request(0x1018, 1)).data, 10), c.entry);
  }
}

TEST(SimSdoInfoFaults, ErrorReplyToTheChosenRequestOnly) {
  MailboxSlave s("hbm-clipx");
  SdoInfoFaults& f = s.device().sdo_info_faults();
  // The fault hits only entry requests (opcode 5) for 0x1018:02; other subindexes and other
  // requests get their normal replies.
  f.error_request = 5;
  f.error_index = 0x1018;
  f.error_subindex = 2;
  f.error_code = 0x08000020;
  EXPECT_EQ(error_code(ask(s, entry_request(0x1018, 2))), 0x08000020u);
  EXPECT_EQ(ask(s, entry_request(0x1018, 1)).opcode, 6);
  // 0x1008 has no subindex 2, so the device's own error comes back instead of the injected code.
  EXPECT_EQ(ask(s, entry_request(0x1008, 2)).opcode, 7) << "no such subindex: its own error";
  EXPECT_EQ(error_code(ask(s, entry_request(0x1008, 2))), coe::kAbortNoSubindex);
  EXPECT_EQ(ask(s, list_request(1)).opcode, 2);
  // Resetting to default faults clears the index filter. Errors injected then carry kAbortGeneral,
  // and with error_request 3 they hit any object.
  f = SdoInfoFaults{};
  f.error_request = 1;
  EXPECT_EQ(error_code(ask(s, list_request(1))), coe::kAbortGeneral);
  EXPECT_EQ(ask(s, object_request(0x1018)).opcode, 4);
  f.error_request = 3;
  EXPECT_EQ(error_code(ask(s, object_request(0x1000))), coe::kAbortGeneral) << "any object without an index";
  EXPECT_EQ(ask(s, list_request(1)).opcode, 2);
}

}  // namespace
}  // namespace velmora::sim::test
