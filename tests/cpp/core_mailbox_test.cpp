// The mailbox transport, CoE SDO transfers, the error list and SoE reads of
// the master, against emulated slaves: byte-for-byte transfers through the
// mailbox sizes of real devices, the requests the master sends, emergencies
// and lost reads on the way, and hostile replies that must end in a clear
// failure without touching memory outside the caller's buffer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <memory>
#include <vector>

#include "core/config/config_init.h"
#include "core/link/datagram.h"
#include "core/link/wire.h"
#include "core/mailbox/texts.h"
#include "core/mailbox/coe.h"
#include "core/mailbox/error_ops.h"
#include "core/mailbox/foe.h"
#include "core/mailbox/mailbox.h"
#include "core/mailbox/sdo_info.h"
#include "core/mailbox/soe.h"
#include "core/master/state.h"
#include "core_sim_master.h"
#include "sim/device.h"

namespace velmora {
namespace {

using testing::SimMaster;
using wire::load_le16;
using wire::load_le32;
using wire::store_le16;
using wire::store_le32;

// The transfer tests use this object because 4000 bytes is more than any mailbox in kMailboxes
// holds, so uploads and downloads of it have to be segmented.
constexpr uint16_t kBlob = 0x2000;   // octet string of up to 4000 bytes
// It starts as the bytes 0x41 to 0x44, which a little-endian load reads back as 0x44434241.
constexpr uint16_t kWord = 0x2004;   // UNSIGNED32
// Subindexes 1 to 3 start at 1, 2 and 3. The complete access test reads them back packed as
// 1,0,2,0,3,0.
constexpr uint16_t kArray = 0x3000;  // three UNSIGNED16
// Tests fill the bytes behind the caller's capacity with this value. Any changed byte there means
// a transfer wrote outside the range it was given.
constexpr uint8_t kCanary = 0xA5;

// Gives deterministic bytes. Tests pass a seed tied to the size, so a transfer that left an
// earlier object's content in place would not match.
std::vector<uint8_t> pattern(std::size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> d(n);
  // i*7 alone repeats every 256 bytes. Adding i>>8 shifts each block of 256. With seed 1, byte 0
  // is 1 and byte 256 is 2, because 1+1792+1 is 1794, which is 2 mod 256.
  for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return d;
}

// Builds the object dictionary every Bench gets by default: the blob, the word, the array, and a
// read-only entry used to provoke aborts.
sim::SlaveOptions with_objects() {
  sim::SlaveOptions o;
  auto& od = o.device.objects;
  // Sizes here are in bits: 4000 * 8 allows up to 4000 bytes.
  od.add_var(kBlob, "Blob", sim::coe::kOctetString, 4000 * 8, sim::coe::kRw);
  od.add_var(kWord, "Word", sim::coe::kUint32, 32, sim::coe::kRw, {0x41, 0x42, 0x43, 0x44});
  // Each entry value is little-endian, so {1, 0} is the UNSIGNED16 value 1.
  od.add_array(kArray, "Array", sim::coe::kUint16, 16, sim::coe::kRw, {{1, 0}, {2, 0}, {3, 0}});
  // This is read-only. A download to it is expected to end in abort 0x06010002 in the abort tests.
  od.add_var(0x2010, "Fixed", sim::coe::kUint16, 16, sim::coe::kRo, {1, 2});
  return o;
}

// An AKD with mailboxes of `write` and `read` bytes (header words and SyncM
// category agree, as on a device built that way).
sim::SiiImage akd_with_mailboxes(uint16_t write, uint16_t read, uint16_t protocols = 0) {
  // Patches both the SII header words and the first two sync manager lengths, so the master sees
  // the same mailbox sizes from either source.
  const sim::SiiImage akd = testing::device_image("akd");
  sim::SiiPatch patch;
  patch.rx_mailbox_size = write;
  patch.tx_mailbox_size = read;
  // A protocols value of 0 keeps the image's own mailbox protocol bits.
  if (protocols) patch.mailbox_protocols = protocols;
  std::vector<sim::SiiSyncManager> sms = akd.sync_managers();
  // Entry 0 gets the write size and entry 1 the read size. With fewer than two entries, only the
  // header words are patched.
  if (sms.size() >= 2) {
    sms[0].length = write;
    sms[1].length = read;
  }
  patch.sync_managers = sms;
  return sim::derive_image(akd, patch);
}

// A master with one slave in PRE-OP; every request whose reply the device
// makes itself is recorded (the whole write mailbox area).
struct Bench {
  // Holds the emulated segment and the master context c used by every ecx_ call in the tests.
  SimMaster m;
  // Shared so that each reply filter installed by record() keeps its own pointer to the same log,
  // which stays valid for as long as the device holds that filter.
  std::shared_ptr<std::vector<sim::MailboxMessage>> requests = std::make_shared<std::vector<sim::MailboxMessage>>();

  // Tests assert on request contents right after construction. Configuration and the state change
  // to PRE-OP happen before the recording filter is installed, so their mailbox traffic is never
  // logged.
  explicit Bench(sim::SiiImage image, sim::SlaveOptions options = with_objects()) {
    m.add(std::move(image), std::move(options));
    EXPECT_TRUE(m.open());
    // Expects one slave found, matching the single device added above.
    EXPECT_EQ(ecx_config_init(m.c, false), 1);
    EXPECT_EQ(ecx_state_check(m.c, 1, EC_STATE_PRE_OP, 500000), EC_STATE_PRE_OP);
    // Returning true keeps the device's reply unchanged. Filters that return false drop it, as the
    // SoE and information tests do after queueing their own replies.
    record([](const sim::MailboxMessage&, sim::MailboxMessage&) { return true; });
  }
  // Uses the named device's image with the default object dictionary.
  explicit Bench(const char* device) : Bench(testing::device_image(device)) {}

  template <class F>
  void device(F&& f) {
    // The segment counts its only slave as 0, while the master calls in these tests address the
    // same device as slave 1.
    m.segment->with_slave(0, [&](sim::Esc& esc) { f(*sim::device_of(esc)); });
  }
  // Records requests, then lets `filter` change (or drop) the device's reply.
  void record(sim::Device::ReplyFilter filter) {
    // Copies the shared pointer, not this, into the filter, so the lambda does not depend on the
    // Bench object's address.
    auto log = requests;
    device([&](sim::Device& d) {
      d.set_reply_filter([log, filter](const sim::MailboxMessage& request, sim::MailboxMessage& reply) {
        // Every request is logged before the filter runs, so requests whose replies are dropped or
        // replaced still appear in the log.
        log->push_back(request);
        return filter(request, reply);
      });
    });
  }
  // Writes the device's object directly, with no mailbox traffic, so nothing is added to requests.
  void set_blob(const std::vector<uint8_t>& v) { device([&](sim::Device& d) { d.od().entry(kBlob, 0)->value = v; }); }
  std::vector<uint8_t> blob() {
    std::vector<uint8_t> v;
    device([&](sim::Device& d) { v = d.od().entry(kBlob, 0)->value; });
    return v;
  }
  // Pops until the list is empty. Each call therefore returns only the entries stored since the
  // previous call, and leaves the list clear for the next check.
  std::vector<ErrorEntry> errors() {
    std::vector<ErrorEntry> out;
    ErrorEntry e;
    while (ecx_pop_error(m.c, &e)) out.push_back(e);
    return out;
  }
  // These are the sizes the master took from the slave's SII during configuration, not the
  // device's own settings.
  uint16_t write_size() { return m.slave(1).mbx_write_length; }
  uint16_t read_size() { return m.slave(1).mbx_read_length; }
};

// Raw mailbox message: header and `body` (CoE or SoE data), the length field
// as given (default: the body's).
sim::MailboxMessage raw(uint8_t type, const std::vector<uint8_t>& body, int length = -1) {
  // make_message sets the header's length field to the body size.
  sim::MailboxMessage m = sim::make_message(type, body.data(), body.size());
  // Overwrites the 16-bit little-endian length at the start of the header. This lets hostile tests
  // claim more or fewer bytes than the body carries.
  if (length >= 0) store_le16(m.data(), static_cast<uint16_t>(length));
  return m;
}
// The CoE part of an SDO response (header, command, index, subindex, 4 bytes) and `data`.
std::vector<uint8_t> sdo_response(uint8_t command, uint16_t index, uint8_t subindex, uint32_t word,
                                  const std::vector<uint8_t>& data = {}) {
  // The 10 fixed bytes are the 2-byte CoE header, command, 2-byte index, subindex and the 4-byte
  // word.
  std::vector<uint8_t> b(10, 0);
  // Puts 3 into the upper four bits of the CoE header word and leaves the lower twelve bits zero.
  store_le16(b.data(), 3 << 12);
  b[2] = command;
  store_le16(b.data() + 3, index);
  b[5] = subindex;
  // For an expedited response this word is the data. For a normal initiate it is the announced
  // total, which the hostile cases set to lies such as 0x10000.
  store_le32(b.data() + 6, word);
  // Any extra data follows directly after the fixed part.
  b.resize(10 + data.size());
  std::copy(data.begin(), data.end(), b.begin() + 10);
  return b;
}

// The mailboxes the transfers go through: real devices' and a 128-byte one
// cut into a drive that has 1024.
struct MailboxCase {
  // Used in SCOPED_TRACE so a failure names the mailbox it happened in.
  const char* name;
  std::function<sim::SiiImage()> image;
  // The sizes the master must end up with. Each test asserts them before transferring, so a
  // mismatch fails early instead of as wrong segment counts.
  uint16_t write, read;
};
// Two devices' own mailboxes and one derived image with the same 128-byte size on a different
// device.
const MailboxCase kMailboxes[] = {
    {"akd 1024", [] { return testing::device_image("akd"); }, 1024, 1024},
    {"clipx 128", [] { return testing::device_image("hbm-clipx"); }, 128, 128},
    {"akd cut to 128", [] { return akd_with_mailboxes(128, 128); }, 128, 128},
};
// 0 to 5 straddle the 4-byte expedited limit. 112 and 115 straddle what fits in a 128-byte
// initiate (128 - 16 = 112). 4000 is the blob's maximum.
const int kSizes[] = {0, 1, 2, 3, 4, 5, 100, 112, 115, 200, 1000, 4000};

// The decode helpers read fixed offsets of a whole mailbox message, header included.
SdoHeader sdo(const sim::MailboxMessage& m) { return SdoHeader::decode(m.data() + SdoHeader::kOffset); }
uint8_t cmd(const sim::MailboxMessage& m) { return sdo(m).command; }
// Reads the header's length field, which counts the bytes after the mailbox header.
uint16_t mbx_length(const sim::MailboxMessage& m) { return MailboxHeader::decode(m.data()).length; }

// Runs every size through every mailbox. It checks the data, the reported size, the canary behind
// a 4096-byte capacity, an empty error list, and the shape of the requests the master sent.
TEST(SdoTransfer, UploadsEverySizeByteForByteThroughEachMailbox) {
  for (const MailboxCase& mc : kMailboxes) {
    SCOPED_TRACE(mc.name);
    // A fresh Bench per mailbox case, so request logs and error lists do not carry over between
    // devices.
    Bench b(mc.image());
    ASSERT_EQ(b.write_size(), mc.write);
    ASSERT_EQ(b.read_size(), mc.read);
    for (int n : kSizes) {
      SCOPED_TRACE(n);
      // Seeding with n makes each size's content differ from the previous one left in the device.
      const auto want = pattern(static_cast<std::size_t>(n), static_cast<uint8_t>(n));
      b.set_blob(want);
      b.requests->clear();
      // 4097 bytes with a capacity of 4096: the extra byte is the canary that a write one past the
      // end would change.
      std::vector<uint8_t> got(4096 + 1, kCanary);
      int size = 4096;
      // A positive return is success.
      EXPECT_GT(ecx_sdo_read(b.m.c, 1, kBlob, 0, false, &size, got.data(), 700000), 0);
      ASSERT_EQ(size, n);
      EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + n), want);
      // Index 4096 is the first byte past the stated capacity.
      EXPECT_EQ(got[4096], kCanary);
      EXPECT_TRUE(b.errors().empty());
      // An initiate request, then segment requests with alternating toggles.
      ASSERT_FALSE(b.requests->empty());
      // The first request must be the initiate upload for the blob, at the fixed initiate length.
      const auto& first = b.requests->front();
      EXPECT_EQ(cmd(first), ECT_SDO_UP_REQ);
      EXPECT_EQ(sdo(first).index, kBlob);
      // kSdoInitiateLength is compared against the mailbox header's length field, so it counts the
      // bytes after that header.
      EXPECT_EQ(mbx_length(first), kSdoInitiateLength);
      for (std::size_t k = 1; k < b.requests->size(); ++k)
        EXPECT_EQ(cmd((*b.requests)[k]), (k % 2) ? 0x60 : 0x70) << "segment request " << k;
      // A transfer is segmented only when the data exceeds what the read mailbox can carry behind
      // the initiate response's fixed part. Exactly one request means the initiate reply carried
      // everything.
      const bool segmented = n > mc.read - kSdoNormalData;
      EXPECT_EQ(b.requests->size() > 1, segmented);
    }
  }
}

// Checks the device's stored blob and takes each download request apart. Expedited requests are
// checked by their size code, normal ones by initiate length, total, and how the segments are
// split, flagged and padded.
TEST(SdoTransfer, DownloadsEverySizeByteForByteThroughEachMailbox) {
  for (const MailboxCase& mc : kMailboxes) {
    SCOPED_TRACE(mc.name);
    Bench b(mc.image());
    // The write mailbox size bounds every request the master sends.
    const int l = mc.write;
    for (int n : kSizes) {
      SCOPED_TRACE(n);
      // The 3 * n seed keeps downloads distinct from the upload test's data of the same size.
      const auto data = pattern(static_cast<std::size_t>(n), static_cast<uint8_t>(3 * n));
      b.requests->clear();
      EXPECT_GT(ecx_sdo_write(b.m.c, 1, kBlob, 0, false, n, data.data(), 700000), 0);
      EXPECT_TRUE(b.errors().empty());
      const auto& req = *b.requests;
      ASSERT_FALSE(req.empty());
      // Up to 4 bytes go expedited in a single request.
      if (n <= 4) {
        // Expedited: the size code says how many of the 4 bytes count.
        ASSERT_EQ(req.size(), 1u);
        // The size code counts unused bytes in steps of 4. With n = 1 the command is 0x23 + 3*4 =
        // 0x2F, and with n = 4 it is 0x23. With n = 0 the code wraps to 0, also 0x23.
        EXPECT_EQ(cmd(req[0]), 0x23 + ((4 - n) % 4) * 4);
        EXPECT_EQ(mbx_length(req[0]), kSdoInitiateLength);
        EXPECT_EQ(std::vector<uint8_t>(req[0].begin() + kSdoData, req[0].begin() + kSdoData + n), data);
        // With n = 0 the command is the same as for 4 bytes, so what the device stored is not
        // checked.
        if (n > 0) {
          EXPECT_EQ(b.blob(), data);
        }
        continue;
      }
      // From here on the transfer used a normal initiate, optionally followed by segments.
      EXPECT_EQ(b.blob(), data);
      // Normal initiate: as much as fits behind the total, then segments of
      // up to L - 9 bytes; the last one padded to 7 with the unused count.
      const int first = std::min(n, l - 16);
      EXPECT_EQ(cmd(req[0]), ECT_SDO_DOWN_INIT);
      // 10 fixed bytes of CoE and SDO header plus the 4-byte total, then the data.
      EXPECT_EQ(mbx_length(req[0]), first + 10);
      // The 4-byte word after the SDO header carries the whole size, not just this message's
      // share.
      EXPECT_EQ(load_le32(req[0].data() + kSdoData), static_cast<uint32_t>(n));
      // Reassembly starts with the initiate's data bytes. Each segment's bytes are then appended
      // in order and compared against the source.
      std::vector<uint8_t> sent(req[0].begin() + kSdoNormalData, req[0].begin() + kSdoNormalData + first);
      for (std::size_t k = 1; k < req.size(); ++k) {
        SCOPED_TRACE(k);
        const uint8_t c = cmd(req[k]);
        const bool last = k + 1 == req.size();
        // The top three bits 000 mark a download segment request.
        EXPECT_EQ(c & 0xE0, 0) << "download segment";
        // The first segment (k = 1) has the toggle clear, the second has 0x10, and so on.
        EXPECT_EQ(c & 0x10, (k % 2) ? 0 : 0x10) << "toggle alternates from 0";
        // Bit 0 marks the last segment and must be set only on the final request.
        EXPECT_EQ(c & 0x01, last ? 1 : 0);
        const int length = mbx_length(req[k]);
        // Bits 1 to 3 say how many of the 7 minimum data bytes are padding.
        const int unused = (c >> 1) & 7;
        EXPECT_GE(length, 10);
        // A segment can use the whole write mailbox less its 6-byte header: 122 bytes of length at
        // 128.
        EXPECT_LE(length, l - 6);
        if (!last) {
          EXPECT_EQ(length, l - 6) << "all but the last segment are full";
        }
        // Padding only happens when fewer than 7 data bytes remain, so the segment has the minimum
        // length 10 (3 header bytes + 7).
        if (unused) {
          EXPECT_EQ(length, 10);
        }
        // A segment's data is its length less the 2-byte CoE header and the command byte, less the
        // padding. For example, length 10 with 4 unused carries 3 bytes.
        sent.insert(sent.end(), req[k].begin() + kSdoSegmentData, req[k].begin() + kSdoSegmentData + (length - 3 - unused));
      }
      // The bytes from the initiate and all segments together must equal the source exactly.
      EXPECT_EQ(sent, data);
    }
  }
}

// The two examples of the segmenting rule through a 128-byte write mailbox.
TEST(SdoTransfer, DownloadThrough128ByteMailboxSplitsAsTheRuleSays) {
  struct Case {
    int size;
    std::vector<std::array<int, 3>> messages;  // command, mailbox length, data bytes
  };
  // 200 bytes: 112 in the initiate, then 88 in one last segment of length 91 (88 + 3) with command
  // 0x01. 115 bytes leave 3, padded with 4 unused: 0x01 | 4<<1 = 0x09, length 10. 232 bytes: a
  // full 119-byte segment (0x00, length 122), then 1 byte with 6 unused and the toggle set: 0x10 |
  // 6<<1 | 1 = 0x1D.
  const Case cases[] = {
      {200, {{0x21, 122, 112}, {0x01, 91, 88}}},
      {115, {{0x21, 122, 112}, {0x09, 10, 3}}},
      {112, {{0x21, 122, 112}}},
      {113 + 119, {{0x21, 122, 112}, {0x00, 122, 119}, {0x1D, 10, 1}}},
  };
  // The write and read mailboxes are both cut to 128 bytes, so the splits follow the 122-byte
  // maximum length.
  Bench b(akd_with_mailboxes(128, 128));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const auto data = pattern(static_cast<std::size_t>(c.size), 9);
    b.requests->clear();
    // ASSERT because the message-by-message comparison below depends on the request count
    // matching.
    ASSERT_GT(ecx_sdo_write(b.m.c, 1, kBlob, 0, false, c.size, data.data(), 700000), 0);
    ASSERT_EQ(b.requests->size(), c.messages.size());
    for (std::size_t k = 0; k < c.messages.size(); ++k) {
      EXPECT_EQ(cmd((*b.requests)[k]), c.messages[k][0]) << k;
      EXPECT_EQ(mbx_length((*b.requests)[k]), c.messages[k][1]) << k;
    }
    EXPECT_EQ(b.blob(), data);
  }
}

// Covers three behaviours of complete access: the subindex sent on the wire, where the data lands,
// and that 4 bytes still use a normal initiate.
TEST(SdoTransfer, CompleteAccessSendsSubindexOneAbove1) {
  Bench b("akd");
  // Upload from subindex 2 travels as subindex 1: entries 1..3 packed.
  uint8_t got[16];
  int size = sizeof got;
  // Requested from subindex 2, but the reply starts at entry 1. The 6 bytes are entries 1 to 3,
  // each UNSIGNED16.
  ASSERT_GT(ecx_sdo_read(b.m.c, 1, kArray, 2, true, &size, got, 700000), 0);
  ASSERT_EQ(size, 6);
  EXPECT_EQ(std::vector<uint8_t>(got, got + 6), (std::vector<uint8_t>{1, 0, 2, 0, 3, 0}));
  EXPECT_EQ(cmd(b.requests->back()), ECT_SDO_UP_REQ_CA);
  EXPECT_EQ(sdo(b.requests->back()).subindex, 1);
  // A 4-byte complete access download is not expedited.
  const std::vector<uint8_t> w{7, 0, 8, 0, 9, 0};
  b.requests->clear();
  // The write is asked for subindex 3 but travels as subindex 1. The third value (9) therefore
  // lands in entry 3, which the device check below confirms.
  ASSERT_GT(ecx_sdo_write(b.m.c, 1, kArray, 3, true, 6, w.data(), 700000), 0);
  EXPECT_EQ(cmd(b.requests->front()), ECT_SDO_DOWN_INIT_CA);
  EXPECT_EQ(sdo(b.requests->front()).subindex, 1);
  b.device([](sim::Device& d) { EXPECT_EQ(d.od().value(kArray, 3), 9u); });
  const std::vector<uint8_t> four{4, 0, 5, 0};
  b.requests->clear();
  // Changes the device's stored value for its first array entry before the 4-byte complete access
  // write.
  b.device([](sim::Device& d) { d.od().find(kArray)->entries[0].value = {2}; });
  ASSERT_GT(ecx_sdo_write(b.m.c, 1, kArray, 1, true, 4, four.data(), 700000), 0);
  EXPECT_EQ(cmd(b.requests->front()), ECT_SDO_DOWN_INIT_CA);
  // 14 is the 10 fixed bytes plus 4 data bytes, the shape of a normal initiate with a size. An
  // expedited request would have the fixed initiate length.
  EXPECT_EQ(mbx_length(b.requests->front()), 14);
}

// A reply larger than the caller's capacity must fail as a whole. The size keeps its input value,
// no byte of the buffer is changed, and a single packet error carries the index.
TEST(SdoErrors, BufferTooSmallLeavesSizeAndBufferAlone) {
  Bench b("akd");
  b.set_blob(pattern(100));
  struct Case {
    uint16_t index;
    int capacity;
  };
  // The 4-byte word into 2 bytes is an expedited reply. The 100-byte blob into 99 arrives as a
  // normal initiate that fits the 1024-byte mailbox.
  for (const Case c : {Case{kWord, 2}, Case{kBlob, 99}}) {
    SCOPED_TRACE(c.index);
    std::vector<uint8_t> buffer(200, kCanary);
    int size = c.capacity;
    // 0 signals failure.
    EXPECT_EQ(ecx_sdo_read(b.m.c, 1, c.index, 0, false, &size, buffer.data(), 700000), 0);
    // The size passed in is left as given, not set to the object's 100 bytes.
    EXPECT_EQ(size, c.capacity);
    EXPECT_EQ(buffer, std::vector<uint8_t>(200, kCanary));
    const auto e = b.errors();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].etype, Packet);
    EXPECT_EQ(e[0].error_code, kPacketBufferTooSmall);
    EXPECT_EQ(e[0].index, c.index);
  }
}

// A read of an index the dictionary lacks and a write to a read-only entry each store one abort
// entry. The entries carry the request's slave, index and subindex, in call order.
TEST(SdoErrors, AbortReplyIsStoredWithCodeSlaveIndexAndSubindex) {
  Bench b("akd");
  uint8_t buffer[8];
  int size = sizeof buffer;
  // 0x5555 does not exist in with_objects' dictionary.
  EXPECT_EQ(ecx_sdo_read(b.m.c, 1, 0x5555, 3, false, &size, buffer, 700000), 0);
  const uint8_t two[2] = {1, 2};
  EXPECT_EQ(ecx_sdo_write(b.m.c, 1, 0x2010, 0, false, 2, two, 700000), 0);
  const auto e = b.errors();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].etype, SdoAbort);
  EXPECT_EQ(e[0].slave, 1);
  EXPECT_EQ(e[0].index, 0x5555);
  EXPECT_EQ(e[0].subindex, 3);
  EXPECT_EQ(e[0].abort_code, 0x06020000u);
  EXPECT_EQ(e[1].etype, SdoAbort);
  EXPECT_EQ(e[1].index, 0x2010);
  EXPECT_EQ(e[1].abort_code, 0x06010002u) << "read-only";
}

// An abort reply, marked with CoE service `service`, for `index`:`subindex`.
sim::MailboxMessage abort_reply(uint8_t service, uint16_t index, uint8_t subindex, uint32_t code) {
  // 10 bytes: CoE header, SDO header, then the 4-byte abort code.
  std::vector<uint8_t> body(10, 0);
  // Encodes the given service. Callers pass either the request or the response service to show
  // both are accepted as aborts.
  CoeHeader{0, service}.encode(body.data());
  SdoHeader{ECT_SDO_ABORT, index, subindex}.encode(body.data() + CoeHeader::kBytes);
  store_le32(body.data() + CoeHeader::kBytes + SdoHeader::kBytes, code);
  return raw(ECT_MBXT_COE, body);
}

struct AbortCase {
  const char* name;
  bool upload;
  uint16_t index;
  // Beyond 112 bytes the 128-byte mailboxes force segments, so 400 bytes takes several segments.
  int bytes;             // transferred; beyond 112 the transfer is segmented
  bool replace_segment;  // the abort comes in place of a segment reply
  uint32_t code;
};

// Repeats every abort case with the abort marked once as an SDO request and once as an SDO
// response. The master must treat both as the same failure.
TEST(SdoErrors, AnAbortIsAnAbortWhicheverServiceItIsMarkedWith) {
  const AbortCase cases[] = {
      {"upload of a missing object", true, 0x5555, 8, false, 0x06020000},
      {"expedited download to a read-only entry", false, 0x2010, 2, false, 0x06010002},
      {"upload aborted in place of a segment", true, kBlob, 400, true, 0x08000020},
      {"download aborted in place of a segment", false, kBlob, 400, true, 0x08000021},
  };
  for (const uint8_t service : {uint8_t{ECT_COES_SDOREQ}, uint8_t{ECT_COES_SDORES}}) {
    for (const AbortCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", service " + std::to_string(service));
      // 128-byte mailboxes make the 400-byte cases segmented, so the abort can arrive in place of
      // a segment reply.
      Bench b(akd_with_mailboxes(128, 128));
      b.set_blob(pattern(400));
      b.record([&](const sim::MailboxMessage& request, sim::MailboxMessage& reply) {
        const uint8_t command = SdoHeader::decode(request.data() + SdoHeader::kOffset).command;
        // Upload segment requests carry ECT_SDO_SEG_UP_REQ in the top three bits, and download
        // segment requests carry zeros there.
        const bool segment = c.upload ? (command & 0xE0) == ECT_SDO_SEG_UP_REQ : (command & 0xE0) == 0;
        // The substituted abort names index 0 subindex 0. Otherwise, an abort the device produced
        // itself is re-marked with the service under test.
        if (c.replace_segment && segment) reply = abort_reply(service, 0, 0, c.code);
        else if (sdo(reply).command == ECT_SDO_ABORT)
          CoeHeader{0, service}.encode(reply.data() + CoeHeader::kOffset);
        return true;
      });
      std::vector<uint8_t> buffer(512, kCanary);
      int size = static_cast<int>(buffer.size());
      const auto data = pattern(static_cast<std::size_t>(c.bytes), 9);
      const int wkc = c.upload ? ecx_sdo_read(b.m.c, 1, c.index, 0, false, &size, buffer.data(), 700000)
                               : ecx_sdo_write(b.m.c, 1, c.index, 0, false, c.bytes, data.data(), 700000);
      EXPECT_EQ(wkc, 0) << "an aborted transfer is not a success";
      const auto e = b.errors();
      ASSERT_EQ(e.size(), 1u);
      EXPECT_EQ(e[0].etype, SdoAbort);
      EXPECT_EQ(e[0].abort_code, c.code);
      // The stored index is the transfer's, not the 0 written into a substituted abort reply.
      EXPECT_EQ(e[0].index, c.index);
    }
  }
}

// Every reply is altered to name subindex 1 instead of 0. The master must reject it for both
// expedited and normal downloads instead of counting the write as done.
TEST(SdoErrors, DownloadReplyForAnotherSubindexIsAnUnexpectedPacket) {
  Bench b("akd");
  b.record([](const sim::MailboxMessage&, sim::MailboxMessage& reply) {
    SdoHeader h = SdoHeader::decode(reply.data() + SdoHeader::kOffset);
    // XOR with 1 turns subindex 0 into 1.
    h.subindex ^= 0x01;
    h.encode(reply.data() + SdoHeader::kOffset);
    return true;
  });
  // 4 bytes go expedited and 50 go as a normal initiate, so both reply paths are covered.
  for (int n : {4, 50}) {
    SCOPED_TRACE(n);
    const auto data = pattern(static_cast<std::size_t>(n));
    EXPECT_EQ(ecx_sdo_write(b.m.c, 1, kBlob, 0, false, n, data.data(), 700000), 0);
    const auto e = b.errors();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].etype, Packet);
    EXPECT_EQ(e[0].error_code, kPacketUnexpected);
  }
}

// An emergency queued ahead of the SDO reply must be stored in the error list without failing or
// consuming the read.
TEST(MailboxTransport, EmergencyAheadOfTheReplyIsStoredAndTheReadSucceeds) {
  Bench b("akd");
  // The emergency's data bytes are 1 to 5.
  b.device([](sim::Device& d) { d.emergency_before_next_reply(0x8130, 0x11, {1, 2, 3, 4, 5}); });
  uint8_t got[4];
  int size = sizeof got;
  ASSERT_GT(ecx_sdo_read(b.m.c, 1, kWord, 0, false, &size, got, 700000), 0);
  EXPECT_EQ(size, 4);
  // The bytes 0x41 to 0x44 from with_objects, read little-endian.
  EXPECT_EQ(load_le32(got), 0x44434241u);
  const auto e = b.errors();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].etype, EmergencyError);
  EXPECT_EQ(e[0].slave, 1);
  EXPECT_EQ(e[0].error_code, 0x8130);
  EXPECT_EQ(e[0].error_reg, 0x11);
  // b1 is data byte 1. w1 and w2 are bytes 2-3 and 4-5 little-endian: 0x0302 and 0x0504.
  EXPECT_EQ(e[0].b1, 1);
  EXPECT_EQ(e[0].w1, 0x0302);
  EXPECT_EQ(e[0].w2, 0x0504);
}

// The answers to mailbox reads are dropped once, then twice. The master must recover by asking the
// slave to repeat, with one repeat per lost answer and no error stored.
TEST(MailboxTransport, LostMailboxReadIsRecoveredByTheRepeatRequest) {
  Bench b(akd_with_mailboxes(128, 128));
  const auto want = pattern(300);
  // 300 bytes through a 128-byte mailbox make the read a segmented transfer with several
  // exchanges.
  b.set_blob(want);
  // The reply is lost once, or its repeat is lost too.
  uint64_t repeats_before = 0;
  for (int lost : {1, 2}) {
    SCOPED_TRACE(lost);
    // Drops the next `lost` mailbox read answers of segment slave 0.
    b.m.segment->drop_mailbox_read_answers(0, lost);
    std::vector<uint8_t> got(400);
    int size = 400;
    ASSERT_GT(ecx_sdo_read(b.m.c, 1, kBlob, 0, false, &size, got.data(), 700000), 0);
    ASSERT_EQ(size, 300);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 300), want);
    EXPECT_TRUE(b.errors().empty());
    uint64_t repeats = 0;
    b.device([&](sim::Device& d) { repeats = d.mailbox_stats().repeats; });
    // Repeats is a running total in the device, so each pass compares against the total after the
    // previous pass.
    EXPECT_EQ(repeats - repeats_before, static_cast<uint64_t>(lost));
    repeats_before = repeats;
  }
}

// An upload request for one subindex, sent through the transport alone.
void request_upload(MasterContext* c, uint16_t index, uint8_t subindex) {
  // Builds an initiate upload request by hand and sends it alone. Its reply stays in the slave
  // until the test's own ecx_mbx_receive collects it.
  MailboxBuffer m{};
  // The header's length is the initiate length, and the type is CoE.
  ecx_mbx_header(c, 1, m.data(), kSdoInitiateLength, ECT_MBXT_COE);
  CoeHeader{0, ECT_COES_SDOREQ}.encode(m.data() + CoeHeader::kOffset);
  // 0x40 is the command byte that starts an upload.
  SdoHeader{0x40, index, subindex}.encode(m.data() + SdoHeader::kOffset);
  ASSERT_GT(ecx_mbx_send(c, 1, m.data(), 700000), 0);
}

// One frame of the wait for a reply is lost: before the slave saw it or on
// its way back, with the reply already waiting or still being made (the
// device takes a request 100 ms after it arrived, long after the first look). The master cannot tell
// which; whatever happened, it gets the awaited reply, never the one read
// before, and the slave repeats a message only when asked to.
TEST(MailboxTransport, AFrameLostWhileWaitingGivesTheAwaitedReplyAndNeverTheOneBefore) {
  // Each case sets when the device makes its reply, which frame of the wait is lost, and how many
  // repeat requests the slave may see.
  struct Case {
    const char* name;
    int64_t delay_ns;
    sim::DropPoint where;
    uint64_t repeats;
  };
  const Case cases[] = {
      {"reply waiting, frame lost on its way", 0, sim::DropPoint::Request, 0},
      {"reply waiting, taken by the lost frame", 0, sim::DropPoint::Answer, 1},
      {"reply not made yet, frame lost on its way", 100000000, sim::DropPoint::Request, 1},
      {"reply not made yet, answer lost", 100000000, sim::DropPoint::Answer, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    sim::SlaveOptions o = with_objects();
    // 100000000 ns, which is 100 ms.
    o.device.mailbox_delay_ns = k.delay_ns;
    Bench b(akd_with_mailboxes(128, 128), o);
    // The reply read last, which a repeat asked for too early gives again.
    uint8_t word[4];
    int size = sizeof word;
    // Leaves the kWord reply as the last one read. A repeat asked for too early would return it
    // again, and its index 0x2004 would fail the checks below.
    ASSERT_GT(ecx_sdo_read(b.m.c, 1, kWord, 0, false, &size, word, 700000), 0);
    uint64_t repeats_before = 0;
    b.device([&](sim::Device& d) { repeats_before = d.mailbox_stats().repeats; });

    request_upload(b.m.c, kArray, 2);
    // Drops one frame, at the point the case names, during the receive that follows.
    b.m.segment->drop_next(1, k.where);
    MailboxBuffer got{};
    ASSERT_GT(ecx_mbx_receive(b.m.c, 1, got.data(), 700000), 0);
    const SdoHeader h = SdoHeader::decode(got.data() + SdoHeader::kOffset);
    EXPECT_EQ(h.index, kArray);
    EXPECT_EQ(h.subindex, 2);
    // Array entry 2 holds the value 2, so this also confirms the data belongs to the awaited
    // reply.
    EXPECT_EQ(load_le16(got.data() + kSdoData), 2);
    uint64_t repeats = 0;
    b.device([&](sim::Device& d) { repeats = d.mailbox_stats().repeats; });
    // Counts repeats since before the lost frame, so the earlier read does not count.
    EXPECT_EQ(repeats - repeats_before, k.repeats);
    EXPECT_TRUE(b.errors().empty());
  }
}

// A mailbox exchange is two round trips, one frame each: the request is
// written at once, and the status and the mailbox are read in one frame.
TEST(MailboxTransport, AnExpeditedTransferTakesTwoFrames) {
  // Counts frames entering the segment around one expedited read and one expedited write. Each
  // must take exactly two: one to write the request, and one that reads status and mailbox
  // together.
  Bench b("akd");
  // frames_in is cumulative, so each check takes a difference.
  auto frames = [&] { return b.m.segment->stats().frames_in; };
  uint64_t before = frames();
  uint8_t word[4];
  int size = sizeof word;
  ASSERT_GT(ecx_sdo_read(b.m.c, 1, kWord, 0, false, &size, word, 700000), 0);
  EXPECT_EQ(frames() - before, 2u);
  before = frames();
  ASSERT_GT(ecx_sdo_write(b.m.c, 1, kWord, 0, false, sizeof word, word, 700000), 0);
  EXPECT_EQ(frames() - before, 2u);
}

// A receive with timeout 0 on an empty mailbox must return EC_MBX_NOMESSAGE and store nothing in
// the error list.
TEST(MailboxTransport, EmptyMailboxReceiveSaysNoMessage) {
  Bench b("akd");
  MailboxBuffer mbx{};
  EXPECT_EQ(ecx_mbx_receive(b.m.c, 1, mbx.data(), 0), EC_MBX_NOMESSAGE);
  EXPECT_TRUE(b.errors().empty());
}

// Uses only a context, with no segment, because the error list lives in the context.
TEST(ErrorList, SixtyFifthPushDropsTheOldestAndPopsComeInOrder) {
  MasterStorage storage;
  ecx_init_context(&storage);
  MasterContext* c = &storage.context;
  ErrorEntry e{};
  // Popping from a fresh list fails instead of returning stale data.
  EXPECT_FALSE(ecx_pop_error(c, &e));
  // 65 pushes with index 1 to 65. The 65th must drop index 1.
  for (int i = 1; i <= 65; ++i) ecx_push_packet_error(c, 1, static_cast<uint16_t>(i), 0, 1);
  // The flag is set as soon as an entry is stored.
  EXPECT_TRUE(*c->error_flag);
  std::vector<int> popped;
  while (ecx_pop_error(c, &e)) popped.push_back(e.index);
  std::vector<int> want;
  for (int i = 2; i <= 65; ++i) want.push_back(i);
  // Entries come out oldest first: 2 to 65.
  EXPECT_EQ(popped, want);
  EXPECT_FALSE(*c->error_flag) << "an empty pop clears the flag";
  // Interleaved: a pop after each push finds exactly that entry.
  for (int i = 0; i < 100; ++i) {
    ecx_push_soe_error(c, 2, static_cast<uint16_t>(i), 0x1001);
    ASSERT_TRUE(ecx_pop_error(c, &e));
    EXPECT_EQ(e.index, i);
    EXPECT_EQ(e.etype, Soe);
    EXPECT_FALSE(ecx_pop_error(c, &e));
  }
}

// ---- hostile replies ----

struct Hostile {
  // Shown in SCOPED_TRACE.
  const char* name;
  // The buffer size passed to the read. The test adds 64 canary bytes behind it.
  int capacity;
  std::size_t object;  // bytes of the object the slave really holds
  // Sets up the fault on the fresh Bench before the read.
  std::function<void(Bench&)> arm;
  // Only the first stored error is compared with kind and code.
  ErrorKind kind;
  uint16_t code;
};

// Each case arms one misbehaviour of the slave during a 4096- or 120-byte upload of the blob, and
// names the packet error that must come first.
const Hostile kHostileUploads[] = {
    {"initiate shorter than its fixed part", 4096, 4000,
     [](Bench& b) { b.device([](sim::Device& d) {
       // Length 5 is less than the 10 bytes the initiate's fixed part needs, so its total and data
       // cannot be trusted.
       d.inject(raw(3, sdo_response(0x41, kBlob, 0, 4, pattern(4)), 5), true); }); },
     Packet, kPacketBufferTooSmall},
    {"total larger than the buffer", 4096, 4000,
     [](Bench& b) { b.device([](sim::Device& d) {
       // Announces 0x10000 bytes, which is 65536 and more than the 4096-byte capacity.
       d.inject(raw(3, sdo_response(0x41, kBlob, 0, 0x10000, pattern(112))), true); }); },
     Packet, kPacketBufferTooSmall},
    {"negative total", 4096, 4000,
     [](Bench& b) { b.device([](sim::Device& d) {
       // 0x80000000 is negative as a signed 32-bit total.
       d.inject(raw(3, sdo_response(0x41, kBlob, 0, 0x80000000u, pattern(112))), true); }); },
     Packet, kPacketUnexpected},
    {"segments past the caller's buffer", 120, 4000,
     [](Bench& b) { b.device([](sim::Device& d) {
       // Announces 120, exactly the capacity. Only later segment data can run past the buffer.
       d.inject(raw(3, sdo_response(0x41, kBlob, 0, 120, pattern(112))), true); }); },
     Packet, kPacketBufferTooSmall},
    {"segmented upload that never ends", 4096, 300,
     [](Bench& b) { b.device([](sim::Device& d) { d.sdo_faults().endless_upload = true; }); },
     Packet, kPacketBufferTooSmall},
    {"segments without data that never end", 4096, 300,
     [](Bench& b) { b.record([](const sim::MailboxMessage& request, sim::MailboxMessage& reply) {
       // A 3-byte segment reply: CoE header and a command with only the request's toggle copied.
       // It carries no data and is never marked last.
       if ((request[kSdoCommand] & 0xE0) == 0x60) reply = raw(3, {0x00, 0x30, static_cast<uint8_t>(request[kSdoCommand] & 0x10)});
       return true; }); },
     Packet, kPacketUnexpected},
    {"last segment short of the announced total", 4096, 300,
     [](Bench& b) { b.record([](const sim::MailboxMessage& request, sim::MailboxMessage& reply) {
       if ((request[kSdoCommand] & 0xE0) == 0x60)
         reply = raw(3, {0x00, 0x30, static_cast<uint8_t>(0x05 | (request[kSdoCommand] & 0x10)), 1, 2, 3, 4, 5, 0, 0});
       return true; }); },
     Packet, kPacketUnexpected},
    {"segment claiming more than the mailbox holds", 4096, 300,
     [](Bench& b) { b.record([](const sim::MailboxMessage& request, sim::MailboxMessage& reply) {
       // Only the length field of the device's own segment reply is changed, to 0xFFFF.
       if ((request[kSdoCommand] & 0xE0) == 0x60) store_le16(reply.data(), 0xFFFF);
       return true; }); },
     Packet, kPacketBufferTooSmall},
    {"expedited reply into a 2-byte buffer", 2, 4000,
     [](Bench& b) { b.device([](sim::Device& d) {
       // 0x43 is an expedited reply with all 4 bytes in use, which does not fit the 2-byte
       // capacity.
       d.inject(raw(3, sdo_response(0x43, kBlob, 0, 0x01020304)), true); }); },
     Packet, kPacketBufferTooSmall},
    {"reply of another service", 4096, 4000,
     [](Bench& b) { b.device([](sim::Device& d) {
       // The CoE header word 0x8000 has 8 in its upper four bits, not the service an SDO response
       // carries.
       d.inject(raw(3, {0x00, 0x80, 0x41, 0x00, 0x20, 0x00}), true); }); },
     Packet, kPacketUnexpected},
};

// Each hostile upload must return 0 within 2 s. The reported size must not exceed the capacity, no
// canary byte behind it may change, and the named error must come first.
TEST(SdoHostile, UploadRepliesEndInAClearFailureInsideTheBuffer) {
  for (const Hostile& h : kHostileUploads) {
    SCOPED_TRACE(h.name);
    // 128-byte mailboxes, so 300- and 4000-byte objects go segmented.
    Bench b(akd_with_mailboxes(128, 128));
    b.set_blob(pattern(h.object));
    h.arm(b);
    std::vector<uint8_t> buffer(static_cast<std::size_t>(h.capacity) + 64, kCanary);
    int size = h.capacity;
    const auto start = std::chrono::steady_clock::now();
    // The timeout here is 100000, so a read that keeps waiting for replies would fail the time
    // check.
    EXPECT_EQ(ecx_sdo_read(b.m.c, 1, kBlob, 0, false, &size, buffer.data(), 100000), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // A failed read may shrink the size but must never report more than fits.
    EXPECT_LE(size, h.capacity);
    for (std::size_t i = static_cast<std::size_t>(h.capacity); i < buffer.size(); ++i)
      ASSERT_EQ(buffer[i], kCanary) << "byte " << i << " behind the buffer";
    const auto e = b.errors();
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(e[0].etype, h.kind);
    EXPECT_EQ(e[0].error_code, h.code);
  }
}

// A segment whose reply never comes ends the transfer with a failure: the
// master must neither skip that segment's data nor report success.
TEST(SdoHostile, UnansweredSegmentEndsTheTransfer) {
  // In each direction, only the first segment's reply is dropped. The transfer must end in failure
  // instead of skipping ahead or reporting success.
  for (bool upload : {true, false}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    Bench b(akd_with_mailboxes(128, 128));
    b.set_blob(pattern(300));
    int segments = 0;
    b.record([&](const sim::MailboxMessage& request, sim::MailboxMessage&) {
      // The top three bits of the command: 3 for upload segment requests, 0 for download segments.
      const uint8_t specifier = request[kSdoCommand] >> 5;
      // Drops the device's reply for the first segment request only. All other replies pass
      // through unchanged.
      return !(specifier == (upload ? 3 : 0) && ++segments == 1);
    });
    std::vector<uint8_t> buffer(400, 0);
    int size = 400;
    const auto data = pattern(300, 50);
    const auto start = std::chrono::steady_clock::now();
    const int wkc = upload ? ecx_sdo_read(b.m.c, 1, kBlob, 0, false, &size, buffer.data(), 100000)
                           : ecx_sdo_write(b.m.c, 1, kBlob, 0, false, 300, data.data(), 100000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // ≤ 0 accepts 0 or a negative failure code.
    EXPECT_LE(wkc, 0);
    if (upload) {
      // The size stays at its input value, 400, so the partial data is not reported as the object.
      EXPECT_EQ(size, 400) << "no short read reported as the object";
    } else {
      // The counter only grows on segment requests, so 1 means none followed the unanswered one.
      EXPECT_EQ(segments, 1) << "no segment after the unanswered one";
    }
  }
}

// The initiate reply's length field is 0xFFFF and it carries 112 data bytes, but announces 100.
// Only the announced 100 may be copied, so the canary at 100 must survive.
TEST(SdoHostile, LengthBeyondWhatArrivedIsClampedToTheReadMailbox) {
  Bench b(akd_with_mailboxes(128, 128));
  const auto data = pattern(112, 40);
  b.device([&](sim::Device& d) { d.inject(raw(3, sdo_response(0x41, kBlob, 0, 100, data), 0xFFFF), true); });
  std::vector<uint8_t> got(4096, kCanary);
  int size = 4096;
  ASSERT_GT(ecx_sdo_read(b.m.c, 1, kBlob, 0, false, &size, got.data(), 100000), 0);
  ASSERT_EQ(size, 100);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 100), std::vector<uint8_t>(data.begin(), data.begin() + 100));
  EXPECT_EQ(got[100], kCanary);
}

TEST(SdoHostile, WriteMailboxSmallerThanAnInitiateRefusesTransfers) {
  // A 12-byte write mailbox is smaller than an initiate request, so no SDO transfer can be sent.
  Bench b(akd_with_mailboxes(12, 128));
  ASSERT_EQ(b.write_size(), 12);
  uint8_t buffer[8];
  int size = sizeof buffer;
  EXPECT_EQ(ecx_sdo_read(b.m.c, 1, kWord, 0, false, &size, buffer, 100000), 0);
  // Passes the 8-byte buffer's first 4 bytes as an expedited download.
  EXPECT_EQ(ecx_sdo_write(b.m.c, 1, kWord, 0, false, 4, buffer, 100000), 0);
  const auto data = pattern(50);
  EXPECT_EQ(ecx_sdo_write(b.m.c, 1, kBlob, 0, false, 50, data.data(), 100000), 0);
  const auto e = b.errors();
  // One packet error per call, all with kPacketBufferTooSmall.
  ASSERT_EQ(e.size(), 3u);
  for (const ErrorEntry& x : e) {
    EXPECT_EQ(x.etype, Packet);
    EXPECT_EQ(x.error_code, kPacketBufferTooSmall);
  }
  // Starts at 1, so the check fails unless the device callback actually ran.
  uint64_t requests = 1;
  b.device([&](sim::Device& d) { requests = d.mailbox_stats().requests; });
  EXPECT_EQ(requests, 0u) << "nothing was sent";
}

// ---- SoE ----

constexpr uint16_t kIdnTorque = 300;  // a 2-byte parameter

// Adds a 2-byte torque parameter to the default IDNs. IDN 24 receives the mdt list and IDN 16 the
// at list, each as little-endian words.
sim::IdnSet drive_idns(std::vector<uint16_t> mdt, std::vector<uint16_t> at) {
  sim::IdnSet s = sim::default_drive_idns();
  sim::Idn torque;
  torque.number = kIdnTorque;
  torque.name = "Torque command";
  // A 2-byte size, with false as the second argument. Test cases below show parameters like this
  // count their full size in the telegram bits.
  torque.attribute = sim::soe::attribute(2, false);
  torque.value = {0, 0};
  s[kIdnTorque] = torque;
  auto list = [](const std::vector<uint16_t>& idns) {
    std::vector<uint8_t> v;
    // Each IDN becomes two bytes, low byte first.
    for (uint16_t i : idns) v.insert(v.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
    return v;
  };
  s[24].value = list(mdt);
  // Each list may hold up to 256 bytes.
  s[24].max_list_bytes = 256;
  s[16].value = list(at);
  s[16].max_list_bytes = 256;
  return s;
}

sim::SlaveOptions soe_drive(sim::IdnSet idns) {
  sim::SlaveOptions o;
  // One drive, so every SoE call in these tests uses drive 0.
  o.device.soe = std::vector<sim::IdnSet>{std::move(idns)};
  return o;
}

sim::SiiImage soe_image() {
  sim::SiiPatch patch;
  // Changes only the protocol bits of the AKD image and keeps its mailbox sizes.
  patch.mailbox_protocols = 0x001E;
  return sim::derive_image(testing::device_image("akd"), patch);
}

// SoE header and data of a read response for drive 0, value element.
std::vector<uint8_t> soe_read_response(uint8_t flags, uint16_t idn_field, const std::vector<uint8_t>& data) {
  // The first byte combines the read response opcode with flags. The tests use 0x08 for an
  // incomplete fragment and 0x10 for an error. The IDN field is written next, then the data.
  std::vector<uint8_t> b{static_cast<uint8_t>(ECT_SOE_READRES | flags), EC_SOE_VALUE_B, 0, 0};
  store_le16(b.data() + 2, idn_field);
  b.resize(4 + data.size());
  std::copy(data.begin(), data.end(), b.begin() + 4);
  return b;
}

// Two injected fragments of 100 and 50 bytes meet a 120-byte capacity. The read must keep the
// first 120 bytes, drop the remaining 30, and succeed without an error.
TEST(SoeRead, FragmentsFillTheBufferAndTheRestIsDropped) {
  Bench b(soe_image(), soe_drive(sim::default_drive_idns()));
  const auto all = pattern(150, 77);
  // The drive answers the read with two fragments of 100 and 50 bytes.
  sim::Device* d = nullptr;
  // Keeps a device pointer so the filter can queue replies on the same device.
  b.device([&](sim::Device& x) { d = &x; });
  b.record([&](const sim::MailboxMessage&, sim::MailboxMessage&) {
    // The incomplete fragment's IDN field carries 1 and the final fragment carries the IDN 36.
    // Injected with false, they follow the current reply instead of replacing it.
    d->inject(raw(5, soe_read_response(0x08, 1, {all.begin(), all.begin() + 100})), false);
    d->inject(raw(5, soe_read_response(0x00, 36, {all.begin() + 100, all.end()})), false);
    // Drops the device's own reply, so only the two injected fragments answer the read.
    return false;
  });
  std::vector<uint8_t> got(180, kCanary);
  int size = 120;
  // The capacity passed is 120 while the buffer holds 180 bytes, so the canary at byte 120 catches
  // overruns.
  ASSERT_GT(ecx_soe_read(b.m.c, 1, 0, EC_SOE_VALUE_B, 36, &size, got.data(), 200000), 0);
  EXPECT_EQ(size, 120);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 120), std::vector<uint8_t>(all.begin(), all.begin() + 120));
  EXPECT_EQ(got[120], kCanary);
  EXPECT_TRUE(b.errors().empty());
}

// The 40-byte read mailbox forces the drive to split IDN 17 into fragments. The master must join
// them in order.
TEST(SoeRead, DrivesOwnFragmentsThroughASmallMailboxArriveWhole) {
  sim::IdnSet idns = sim::default_drive_idns();
  // Raises the list limit for IDN 17 so the whole list fits.
  idns[17].max_list_bytes = 512;
  Bench b(akd_with_mailboxes(128, 40), soe_drive(idns));
  // S-0-0017 lists all 14 IDNs: 4 + 28 bytes in fragments of 30.
  std::vector<uint8_t> got(64, kCanary);
  int size = 64;
  ASSERT_GT(ecx_soe_read(b.m.c, 1, 0, EC_SOE_VALUE_B, 17, &size, got.data(), 200000), 0);
  // 30 bytes: a 4-byte list header and 13 two-byte entries.
  ASSERT_EQ(size, 4 + 2 * 13);
  // The first word is the list's current length in bytes.
  EXPECT_EQ(load_le16(got.data()), 26);
  EXPECT_EQ(load_le16(got.data() + 4), 1);
  // Offset 4 + 24 is the thirteenth entry, the last one the list holds.
  EXPECT_EQ(load_le16(got.data() + 4 + 24), 188);
}

// A read of an IDN the drive lacks, and a read of element 0x08 of IDN 134, each store an SoE entry
// with the drive's code and the IDN.
TEST(SoeRead, ErrorResponseStoresTheCodeAndTheIdn) {
  Bench b(soe_image(), soe_drive(sim::default_drive_idns()));
  uint8_t got[8];
  int size = sizeof got;
  EXPECT_EQ(ecx_soe_read(b.m.c, 1, 0, EC_SOE_VALUE_B, 999, &size, got, 200000), 0);
  EXPECT_EQ(ecx_soe_read(b.m.c, 1, 0, 0x08, 134, &size, got, 200000), 0) << "no unit";
  const auto e = b.errors();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].etype, Soe);
  EXPECT_EQ(e[0].slave, 1);
  EXPECT_EQ(e[0].index, 999);
  EXPECT_EQ(e[0].error_code, 0x1001);
  EXPECT_EQ(e[1].index, 134);
  EXPECT_EQ(e[1].error_code, 0x4001);
}

// Each case queues broken replies to a 64-byte SoE read. The read must stay inside the 64 bytes,
// finish within 2 s, and either succeed cleanly or store an error of the named kind.
TEST(SoeHostile, BrokenFragmentsEndInsideTheBufferAndInTime) {
  struct Case {
    const char* name;
    std::vector<sim::MailboxMessage> replies;
    bool ok;
    ErrorKind kind;
    uint16_t code;
  };
  const Case cases[] = {
      {"shorter than the header", {raw(5, soe_read_response(0, 36, pattern(8)), 2)}, true, Packet, 0},
      {"longer than the mailbox", {raw(5, soe_read_response(0, 36, pattern(200)), 0xFFFF)}, true, Packet, 0},
      {"error with a length beyond the mailbox", {raw(5, soe_read_response(0x10, 36, {0x01, 0x10}), 0xFFFF)},
       false, Soe, 0},
      {"incomplete fragment and then nothing", {raw(5, soe_read_response(0x08, 1, pattern(20)))}, false, Packet,
       kPacketNoSoeReply},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b(akd_with_mailboxes(128, 128), soe_drive(sim::default_drive_idns()));
    sim::Device* d = nullptr;
    b.device([&](sim::Device& x) { d = &x; });
    b.record([&](const sim::MailboxMessage&, sim::MailboxMessage&) {
      for (const auto& r : c.replies) d->inject(r, false);
      return false;
    });
    std::vector<uint8_t> got(200, kCanary);
    // The buffer holds 200 bytes but the capacity given is 64, so bytes 64 and up are the canary.
    int size = 64;
    const auto start = std::chrono::steady_clock::now();
    const int wkc = ecx_soe_read(b.m.c, 1, 0, EC_SOE_VALUE_B, 36, &size, got.data(), 100000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(wkc > 0, c.ok);
    EXPECT_LE(size, 64);
    for (std::size_t i = 64; i < got.size(); ++i) ASSERT_EQ(got[i], kCanary) << i;
    const auto e = b.errors();
    if (c.ok) {
      EXPECT_TRUE(e.empty());
    } else {
      ASSERT_FALSE(e.empty());
      EXPECT_EQ(e[0].etype, c.kind);
      // A code of 0 means only the error kind is checked.
      if (c.code) {
        EXPECT_EQ(e[0].error_code, c.code);
      }
    }
  }
}

// The expected bits are 16 plus each listed parameter's size, but only for a usable list. For {47,
// torque} that is 16 + 32 + 16 = 64. An empty list, a single byte, or 65 entries give 0. 64
// entries of IDN 47 give 16 + 2048 = 2064, even with an odd trailing byte.
TEST(SoeIdnMap, TelegramListsGiveTheProcessDataBits) {
  // 64 copies of IDN 47, which the cases count as 32 bits each.
  std::vector<uint16_t> many(64, 47);  // 64 entries of 32 bits
  struct Case {
    const char* name;
    std::vector<uint16_t> mdt, at;
    int mdt_extra_byte;  // an odd byte after the list
    uint32_t outputs, inputs;
  };
  const Case cases[] = {
      {"32 and 16 bits out, 32 in", {47, kIdnTorque}, {51}, 0, 16 + 32 + 16, 16 + 32},
      {"a list parameter adds nothing", {47, kIdnTorque, 187}, {51}, 0, 64, 48},
      {"an empty list adds nothing", {}, {51}, 0, 0, 48},
      {"one byte adds nothing", {}, {51}, 1, 0, 48},
      {"64 entries and an odd byte count", many, {51}, 1, 16 + 64 * 32, 48},
      {"65 entries add nothing", std::vector<uint16_t>(65, 47), {51}, 0, 0, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::IdnSet idns = drive_idns(c.mdt, c.at);
    // Appends one byte to the MDT list, leaving it an odd number of bytes long.
    if (c.mdt_extra_byte) idns[24].value.push_back(0);
    Bench b(soe_image(), soe_drive(idns));
    // Both start at 99, so a call that left them untouched would fail the checks.
    uint32_t out = 99, in = 99;
    ecx_read_idn_map(b.m.c, 1, &out, &in);
    EXPECT_EQ(out, c.outputs);
    EXPECT_EQ(in, c.inputs);
  }
}

// A list whose length field claims more IDNs than the reply carries counts
// only what arrived (the drive has a parameter 0, which phantom entries
// would read).
TEST(SoeIdnMap, ListLengthBeyondTheReplyCountsOnlyWhatArrived) {
  // With only IDN 47 in the MDT list the result is 16 + 32. The dummy parameter 0 is 2 bytes, so
  // each phantom entry read as IDN 0 would add 16 more bits.
  sim::IdnSet idns = drive_idns({47}, {51});
  sim::Idn dummy;
  dummy.number = 0;
  dummy.name = "Dummy";
  dummy.attribute = sim::soe::attribute(2, false);
  dummy.value = {0, 0};
  idns[0] = dummy;
  Bench b(soe_image(), soe_drive(idns));
  // The reply to the first read (S-0-0024 of drive 0) claims 8 bytes and carries 2.
  b.device([](sim::Device& d) {
    // Bytes 8,0 and 8,0 are the list header, claiming 8 bytes of entries. Only one entry, 47,
    // follows. The injection replaces the device's reply to the first read.
    d.inject(raw(5, soe_read_response(0, 24, {8, 0, 8, 0, 47, 0})), true);
  });
  uint32_t out = 0, in = 0;
  ecx_read_idn_map(b.m.c, 1, &out, &in);
  // 16 + 32 for IDN 47 alone. The three phantom entries would have added 48.
  EXPECT_EQ(out, 16u + 32u);
  EXPECT_EQ(in, 16u + 32u);
}

// ---- FoE ----

// The FoE part of a message as the master sent it.
struct FoeMessage {
  // The FoE opcode.
  uint8_t opcode;
  // The header's 32-bit field. The tests read it as the packet number for data and acknowledges,
  // the password for requests, and the code for errors.
  uint32_t value;
  std::vector<uint8_t> data;
};
FoeMessage foe_of(const sim::MailboxMessage& m) {
  const FoeHeader h = FoeHeader::decode(m.data() + FoeHeader::kOffset);
  // Data is what the header's length gives beyond the FoE header, clamped to 0 when the length is
  // below it.
  const int n = std::max(0, static_cast<int>(mbx_length(m)) - FoeHeader::kBytes);
  return {h.opcode, h.value, std::vector<uint8_t>(m.begin() + kFoeData, m.begin() + kFoeData + n)};
}
// An FoE message from the slave; the length field as given (default: the data's).
sim::MailboxMessage foe_reply(uint8_t opcode, uint32_t value, const std::vector<uint8_t>& data = {},
                              int length = -1) {
  // The FoE header first, then the data. raw() then applies any length override.
  std::vector<uint8_t> body(FoeHeader::kBytes);
  FoeHeader{opcode, value}.encode(body.data());
  body.insert(body.end(), data.begin(), data.end());
  return raw(ECT_MBXT_FOE, body, length);
}

// A slave whose FoE replies come from a script: one reply (or none) per
// message of the master. Every FoE message of the master is kept.
using FoeScript = std::function<std::optional<sim::MailboxMessage>(const FoeMessage&)>;
// A 128-byte mailbox on both sides unless given otherwise, with the FoE protocol bits set to 0x0C.
struct FoeBench : Bench {
  // Like requests, the log is shared so the filter keeps its own pointer to it.
  std::shared_ptr<std::vector<FoeMessage>> seen = std::make_shared<std::vector<FoeMessage>>();
  explicit FoeBench(uint16_t size = 128) : Bench(akd_with_mailboxes(size, size, 0x0C)) {}
  void script(FoeScript f) {
    auto log = seen;
    // Each FoE request is logged and passed to the script. A nullopt from the script drops the
    // device's reply, so the master sees no answer.
    record([log, f](const sim::MailboxMessage& request, sim::MailboxMessage& reply) {
      const FoeMessage message = foe_of(request);
      log->push_back(message);
      const auto r = f(message);
      if (!r) return false;
      reply = *r;
      return true;
    });
  }
  // The device takes a request when a frame passes it: one more frame lets
  // it see the master's last message.
  void settle() {
    // A one-byte read of a slave register. The value is ignored; only the frame passing the device
    // matters.
    uint8_t status = 0;
    ecx_fprd(m.c->port, m.slave(1).configured_address, 0x0130, 1, &status, 20000);
  }
  // The master's last message as the device took it (also one the device
  // does not answer, such as an FoE error: the script never sees those).
  FoeMessage last_taken() {
    // Settles first, so the device has taken the master's last message before it is read back.
    settle();
    FoeMessage out;
    device([&](sim::Device& d) { out = foe_of(d.last_request()); });
    return out;
  }
  // Counts only data packets, so requests, acknowledges and errors do not shift the expected
  // sizes.
  std::vector<int> data_sizes() const {
    std::vector<int> out;
    for (const FoeMessage& message : *seen)
      if (message.opcode == ECT_FOE_DATA) out.push_back(static_cast<int>(message.data.size()));
    return out;
  }
};

// Serves `file` to a read in packets of `chunk` bytes, as a slave does: the
// last packet is short, empty when the file fills the packets before it.
FoeScript serve_file(std::vector<uint8_t> file, int chunk) {
  // One packet more than the whole chunks, so a file that exactly fills its packets ends with an
  // empty one. 232 bytes in chunks of 116 give 3 packets, the last empty. 250 bytes give 3
  // packets, the last 18 bytes.
  const uint32_t packets = static_cast<uint32_t>(file.size() / static_cast<std::size_t>(chunk) + 1);
  return [file, chunk, packets](const FoeMessage& m) -> std::optional<sim::MailboxMessage> {
    uint32_t next = 0;
    // The read request is answered with packet 1.
    if (m.opcode == ECT_FOE_READ) next = 1;
    // An acknowledge of packet n gets packet n + 1, but only while packets remain. The acknowledge
    // of the last packet gets no reply.
    if (m.opcode == ECT_FOE_ACK && m.value < packets) next = m.value + 1;
    if (next == 0) return std::nullopt;
    // Packet `next` starts at (next - 1) * chunk, clamped to the file size, so the empty closing
    // packet has at == end.
    const std::size_t at = std::min(file.size(), static_cast<std::size_t>(next - 1) * static_cast<std::size_t>(chunk));
    const std::size_t end = std::min(file.size(), at + static_cast<std::size_t>(chunk));
    return foe_reply(ECT_FOE_DATA, next, std::vector<uint8_t>(file.begin() + static_cast<long>(at),
                                                               file.begin() + static_cast<long>(end)));
  };
}

// Takes a write, acknowledging each packet; the file lands in `*out`.
FoeScript accept_file(std::shared_ptr<std::vector<uint8_t>> out) {
  // The write request is acknowledged with 0. Each data packet's bytes are appended to *out and
  // acknowledged with its own number.
  return [out](const FoeMessage& m) -> std::optional<sim::MailboxMessage> {
    if (m.opcode == ECT_FOE_WRITE) return foe_reply(ECT_FOE_ACK, 0);
    if (m.opcode != ECT_FOE_DATA) return std::nullopt;
    out->insert(out->end(), m.data.begin(), m.data.end());
    return foe_reply(ECT_FOE_ACK, m.value);
  };
}

// Used as the timeout argument of every FoE call that does not set its own.
constexpr int kFoeTimeout = 50000;
// 116 bytes.
constexpr int kChunk = 128 - 12;  // data bytes per packet through 128-byte mailboxes

// The expected sizes of each data packet for a file of `size` bytes.
struct FoeSizeCase {
  int size;
  std::vector<int> packets;  // data bytes of each packet
};
// For 5000 bytes the list is empty and the write test computes it: 43 packets of 116 and a last
// one of 12 (5000 - 4988).
const FoeSizeCase kFoeSizes[] = {
    {0, {0}},
    {1, {1}},
    {kChunk - 1, {kChunk - 1}},
    {kChunk, {kChunk, 0}},  // a full packet says "more": an empty one ends the file
    {kChunk + 1, {kChunk, 1}},
    {232, {kChunk, kChunk, 0}},
    {250, {kChunk, kChunk, 18}},
    {5000, {}},
};

// Reads each file size through serve_file. It checks the data, the size, the canary behind it, and
// that the master sent the request and then one acknowledge per packet, numbered from 1.
TEST(FoeTransfer, ReadsEverySizeByteForByteInPacketsTheSlaveChose) {
  for (const FoeSizeCase& k : kFoeSizes) {
    SCOPED_TRACE(k.size);
    FoeBench b;
    const std::vector<uint8_t> file = pattern(static_cast<std::size_t>(k.size), 3);
    b.script(serve_file(file, kChunk));
    std::vector<uint8_t> got(6000, kCanary);
    int size = 6000;
    // 0x1234 is passed as the request's value and must appear in the first message.
    EXPECT_GT(ecx_foe_read(b.m.c, 1, "file.bin", 0x1234, &size, got.data(), kFoeTimeout), 0);
    ASSERT_EQ(size, k.size);
    EXPECT_TRUE(std::equal(file.begin(), file.end(), got.begin()));
    EXPECT_EQ(got[static_cast<std::size_t>(k.size)], kCanary);
    // Lets the device take the master's final acknowledge, which the script answers with nothing.
    b.settle();
    // The request, then one acknowledge per packet, numbered from 1.
    ASSERT_FALSE(b.seen->empty());
    EXPECT_EQ((*b.seen)[0].opcode, ECT_FOE_READ);
    EXPECT_EQ((*b.seen)[0].value, 0x1234u);
    EXPECT_EQ(std::string((*b.seen)[0].data.begin(), (*b.seen)[0].data.end()), "file.bin");
    // The same count as serve_file: size / 116 + 1.
    const std::size_t packets = static_cast<std::size_t>(k.size / kChunk + 1);
    ASSERT_EQ(b.seen->size(), packets + 1);
    for (std::size_t n = 1; n <= packets; ++n) {
      EXPECT_EQ((*b.seen)[n].opcode, ECT_FOE_ACK);
      EXPECT_EQ((*b.seen)[n].value, n);
    }
    EXPECT_TRUE(b.errors().empty()) << "FoE keeps nothing in the error list";
  }
}

// Writes each size through accept_file. The slave must receive the exact bytes, in packets of 116
// bytes except the last, which is short or empty.
TEST(FoeTransfer, WritesEverySizeInFullPacketsAndEndsWithAShortOne) {
  for (const FoeSizeCase& k : kFoeSizes) {
    SCOPED_TRACE(k.size);
    FoeBench b;
    auto file = std::make_shared<std::vector<uint8_t>>();
    b.script(accept_file(file));
    const std::vector<uint8_t> data = pattern(static_cast<std::size_t>(k.size), 5);
    EXPECT_GT(ecx_foe_write(b.m.c, 1, "fw.efw", 7, k.size, data.data(), kFoeTimeout), 0);
    EXPECT_EQ(*file, data);
    std::vector<int> expected = k.packets;
    // For large sizes the expected split is computed: full packets, then the remainder.
    if (expected.empty()) {  // many packets: full ones, then the rest
      expected.assign(static_cast<std::size_t>(k.size / kChunk), kChunk);
      expected.push_back(k.size % kChunk);
    }
    EXPECT_EQ(b.data_sizes(), expected);
    EXPECT_EQ((*b.seen)[0].opcode, ECT_FOE_WRITE);
    EXPECT_EQ((*b.seen)[0].value, 7u);
  }
}

// A 300-byte file name must be cut to the 116 bytes one request packet can carry.
TEST(FoeTransfer, LongFileNameIsCutToOnePacket) {
  FoeBench b;
  // Any message gets an empty packet 1, so the read ends after one packet.
  b.script([](const FoeMessage&) { return foe_reply(ECT_FOE_DATA, 1); });
  const std::string name(300, 'n');
  uint8_t buffer[4];
  int size = sizeof buffer;
  EXPECT_GT(ecx_foe_read(b.m.c, 1, name.c_str(), 0, &size, buffer, kFoeTimeout), 0);
  EXPECT_EQ((*b.seen)[0].data.size(), static_cast<std::size_t>(kChunk));
}

// Replies a slave may give instead of the next data packet of a read.
TEST(FoeHostile, ReadRepliesEndInAClearResultInsideTheBuffer) {
  // Each case replaces the slave's answer to the read request and to every acknowledge. Some set
  // `told`, the FoE error code the slave must last receive from the master.
  const std::vector<uint8_t> full = pattern(kChunk);
  struct Case {
    const char* name;
    std::function<std::optional<sim::MailboxMessage>(uint32_t packet)> reply;  // to the read request or ack
    int capacity;
    int result;
    int size;       // bytes reported: what arrived, whatever the result
    // For "a file that never ends", 8 packets of 116 (928 bytes) fit the 1000-byte capacity. A 9th
    // would make 1044, so the read stops there and tells the slave the disk is full.
    uint32_t told;  // the FoE error the master ends the slave's transfer with (0: none)
  } cases[] = {
      {"first packet larger than the buffer", [&](uint32_t n) { return foe_reply(ECT_FOE_DATA, n, full); }, 100,
       EC_FOE_PACKETNUMBER, 0, EC_FOE_ERR_DISKFULL},
      {"packet 2 where 1 is due", [&](uint32_t) { return foe_reply(ECT_FOE_DATA, 2, full); }, 1000,
       EC_FOE_PACKETNUMBER, 0, EC_FOE_ERR_PACKETNUMBER},
      {"packet 1 twice", [&](uint32_t) { return foe_reply(ECT_FOE_DATA, 1, full); }, 1000, EC_FOE_PACKETNUMBER,
       kChunk, EC_FOE_ERR_PACKETNUMBER},
      {"length below the FoE header", [&](uint32_t n) { return foe_reply(ECT_FOE_DATA, n, full, 3); }, 1000,
       EC_FOE_PACKETNUMBER, 0, EC_FOE_ERR_PACKETNUMBER},
      {"length beyond the message", [&](uint32_t n) { return foe_reply(ECT_FOE_DATA, n, full, 0x7FFF); }, 1000,
       EC_FOE_PACKETNUMBER, 0, EC_FOE_ERR_PACKETNUMBER},
      {"a file that never ends", [&](uint32_t n) { return foe_reply(ECT_FOE_DATA, n, full); }, 1000,
       EC_FOE_PACKETNUMBER, 8 * kChunk, EC_FOE_ERR_DISKFULL},
      {"error after a packet",
       [&](uint32_t n) { return n == 1 ? foe_reply(ECT_FOE_DATA, 1, full) : foe_reply(ECT_FOE_ERROR, 0x8001); },
       1000, EC_FOE_ERROR, kChunk, 0},
      {"an acknowledge", [&](uint32_t n) { return foe_reply(ECT_FOE_ACK, n); }, 1000, EC_FOE_UNEXPECTED, 0, 0},
      {"a CoE message", [&](uint32_t) { return raw(ECT_MBXT_COE, sdo_response(0x80, 0x1000, 0, 0)); }, 1000,
       EC_FOE_UNEXPECTED, 0, 0},
      // Not the capacity: a read whose first answer never came has no data.
      {"nothing at all", [&](uint32_t) { return std::nullopt; }, 1000, EC_MBX_NOMESSAGE, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FoeBench b;
    b.script([&k](const FoeMessage& m) -> std::optional<sim::MailboxMessage> {
      // Stays silent on the master's error message, so the last message the device took is that
      // error.
      if (m.opcode == ECT_FOE_ERROR) return std::nullopt;  // the master gives up: no answer
      // The number due next: 1 for the read request, or one past the acknowledged packet.
      return k.reply(m.opcode == ECT_FOE_ACK ? m.value + 1 : 1);
    });
    std::vector<uint8_t> got(1200, kCanary);
    int size = k.capacity;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ecx_foe_read(b.m.c, 1, "f", 0, &size, got.data(), kFoeTimeout), k.result);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(size, k.size);
    // Bytes from the capacity up must be untouched whatever the result.
    for (std::size_t i = static_cast<std::size_t>(k.capacity); i < got.size(); ++i) ASSERT_EQ(got[i], kCanary) << i;
    const FoeStatus& status = b.m.c->foe_status[1];
    // The per-slave FoE record must agree with the returned result and the reported size.
    EXPECT_EQ((std::pair<int, uint32_t>(status.result, status.bytes)), (std::pair<int, uint32_t>(k.result, k.size)));
    // last_taken shows the master's final message even when the script never answered it.
    const FoeMessage last = b.last_taken();
    if (k.told) {
      EXPECT_EQ((std::pair<int, uint32_t>(last.opcode, last.value)), (std::pair<int, uint32_t>(ECT_FOE_ERROR, k.told)));
    } else {
      EXPECT_NE(last.opcode, ECT_FOE_ERROR) << "the slave ended the transfer itself, or never answered";
    }
  }
}

// Each case answers the read with FoE error 0x8002 and a text. The record must keep the code and
// the text up to a zero byte, the claimed length, or EC_FOE_TEXTBYTES, whichever ends it first.
TEST(FoeHostile, TheSlavesErrorCodeAndTextAreKeptForTheCaller) {
  struct Case {
    const char* name;
    std::vector<uint8_t> text;
    uint16_t length_claim;  // 0: as long as the text
    std::string kept;
  } cases[] = {
      {"a text", {'n', 'o', ' ', 'w', 'a', 'y'}, 0, "no way"},
      {"no text", {}, 0, ""},
      {"a text ended by a zero", {'a', 'b', 0, 'c'}, 0, "ab"},
      {"a length that cuts the text", {'a', 'b', 'c', 'd'}, FoeHeader::kBytes + 2, "ab"},
      {"a length beyond the message", {'a', 'b'}, 0x7FFF, "ab"},
      {"a text longer than the record", std::vector<uint8_t>(200, 'x'), 0, std::string(EC_FOE_TEXTBYTES, 'x')},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // 1024-byte mailboxes, so the 200-byte text arrives whole and only the record's size cuts it.
    FoeBench b(1024);
    b.script([&k](const FoeMessage&) {
      return foe_reply(ECT_FOE_ERROR, 0x8002, k.text, k.length_claim ? k.length_claim : -1);
    });
    uint8_t buffer[16];
    int size = sizeof buffer;
    EXPECT_EQ(ecx_foe_read(b.m.c, 1, "f", 0, &size, buffer, kFoeTimeout), EC_FOE_ERROR);
    const FoeStatus& status = b.m.c->foe_status[1];
    EXPECT_EQ(status.error_code, 0x8002u);
    // The kept text is exactly text_length bytes; it is not read up to a terminator.
    EXPECT_EQ(std::string(status.text, status.text_length), k.kept);
    // ecx_foe_error_text maps 0x8002 to this text.
    EXPECT_STREQ(ecx_foe_error_text(status.error_code), "Access denied");
    // The next transfer starts with a clean record.
    b.script([](const FoeMessage& m) { return foe_reply(ECT_FOE_ACK, m.opcode == ECT_FOE_WRITE ? 0 : m.value); });
    EXPECT_GT(ecx_foe_write(b.m.c, 1, "f", 0, 3, buffer, kFoeTimeout), 0);
    // A successful transfer resets the record: ran 1, no error code, 3 bytes.
    EXPECT_EQ((std::tuple<int, uint32_t, uint32_t>(status.ran, status.error_code, status.bytes)),
              (std::tuple<int, uint32_t, uint32_t>(1, 0, 3)));
  }
}

// Once the slave falls silent, the cancel callback reports true. Both a read and a write must
// return EC_MBX_CANCELLED well before the 5 s timeout, and the slave must get an FoE error ending
// the transfer.
TEST(FoeCancel, ACancelledWaitEndsTheTransferAndTellsTheSlave) {
  for (const bool read : {true, false}) {
    SCOPED_TRACE(read ? "read" : "write");
    FoeBench b;
    // The slave answers the request, then falls silent; the wait for the
    // next answer is cancelled from then on.
    auto silent = std::make_shared<std::atomic<bool>>(false);
    // Only the request is answered. Whatever comes next, the acknowledge of packet 1 or the first
    // data packet, sets the flag and gets no reply.
    b.script([silent](const FoeMessage& m) -> std::optional<sim::MailboxMessage> {
      if (m.opcode == ECT_FOE_READ) return foe_reply(ECT_FOE_DATA, 1, pattern(kChunk));
      if (m.opcode == ECT_FOE_WRITE) return foe_reply(ECT_FOE_ACK, 0);
      silent->store(true);
      return std::nullopt;
    });
    // The callback receives mbx_cancel_user and reads the flag through it.
    b.m.c->mbx_cancel = [](void* user) { return static_cast<std::atomic<bool>*>(user)->load(); };
    b.m.c->mbx_cancel_user = silent.get();
    std::vector<uint8_t> data(1000, 7);
    int size = 1000;
    const auto start = std::chrono::steady_clock::now();
    // 5'000'000 is far longer than the 1 s the test allows, so only the cancel can end the wait in
    // time.
    const int result = read ? ecx_foe_read(b.m.c, 1, "f", 0, &size, data.data(), 5'000'000)
                            : ecx_foe_write(b.m.c, 1, "f", 0, 1000, data.data(), 5'000'000);
    EXPECT_EQ(result, EC_MBX_CANCELLED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "not the 5 s timeout";
    if (read) {
      // The one packet that arrived before the slave fell silent is still reported.
      EXPECT_EQ(size, kChunk);
    }
    // Removed before last_taken so it plays no part in anything after the cancelled transfer.
    b.m.c->mbx_cancel = nullptr;
    const FoeMessage last = b.last_taken();
    // EC_FOE_ERR_NOTDEFINED is the code the master sends when a wait is cancelled.
    EXPECT_EQ((std::pair<int, uint32_t>(last.opcode, last.value)),
              (std::pair<int, uint32_t>(ECT_FOE_ERROR, EC_FOE_ERR_NOTDEFINED)));
  }
}

// Each case gives the slave one kind of answer to every write message, and the write must return
// the matching result. 0x8001 maps to EC_FOE_NOTFOUND, while 0x8002 maps to the general
// EC_FOE_ERROR.
TEST(FoeHostile, WriteRepliesEndInTheirResults) {
  struct Case {
    const char* name;
    FoeScript script;
    int result;
  } cases[] = {
      {"not found", [](const FoeMessage&) { return foe_reply(ECT_FOE_ERROR, 0x8001); }, EC_FOE_NOTFOUND},
      {"access denied", [](const FoeMessage&) { return foe_reply(ECT_FOE_ERROR, 0x8002); }, EC_FOE_ERROR},
      {"acknowledge of another packet", [](const FoeMessage& m) { return foe_reply(ECT_FOE_ACK, m.value + 5); },
       EC_FOE_ACKNUMBER},
      {"data instead of an acknowledge", [](const FoeMessage&) { return foe_reply(ECT_FOE_DATA, 0); },
       EC_FOE_UNEXPECTED},
      {"busy for ever", [](const FoeMessage&) { return foe_reply(ECT_FOE_BUSY, 0); }, EC_MBX_NOMESSAGE},
      {"no acknowledge", [](const FoeMessage&) { return std::nullopt; }, EC_MBX_NOMESSAGE},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FoeBench b;
    b.script(k.script);
    const std::vector<uint8_t> data = pattern(300);
    // A busy slave is given 100 timeouts: 2 s here.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ecx_foe_write(b.m.c, 1, "f", 0, 300, data.data(), 20000), k.result);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  }
}

// With the write mailbox set to 12 bytes, both a read and a write must return 0 without sending
// any FoE message.
TEST(FoeHostile, WriteMailboxWithoutRoomForDataRefusesBothDirections) {
  // A write mailbox of 12 bytes holds the headers only: every packet would be
  // "full", and a read would wait for the end of the file for ever.
  FoeBench b;
  b.script([](const FoeMessage& m) { return foe_reply(ECT_FOE_DATA, m.value + 1); });
  // Changes only the master's record of the size after configuration. The device keeps its
  // 128-byte mailbox.
  b.m.slave(1).mbx_write_length = 12;
  uint8_t buffer[8];
  int size = sizeof buffer;
  EXPECT_EQ(ecx_foe_read(b.m.c, 1, "f", 0, &size, buffer, kFoeTimeout), 0);
  EXPECT_EQ(ecx_foe_write(b.m.c, 1, "f", 0, 8, buffer, kFoeTimeout), 0);
  b.settle();
  EXPECT_TRUE(b.seen->empty());
}

// The slave answers busy exactly once, to the write request or to data packet 3. The master must
// resend that same message and still deliver the whole file.
TEST(FoeBusy, BusySlaveGetsTheSameMessageAgainAndTheFileArrivesWhole) {
  struct Case {
    const char* name;
    uint8_t busy_after;    // opcode of the message answered with busy
    uint32_t busy_packet;  // its packet number (0: the request)
  } cases[] = {
      // Busy while the slave prepares (erasing flash, say): the request is
      // sent again, not taken as done.
      {"busy on the request", ECT_FOE_WRITE, 0},
      {"busy on packet 3", ECT_FOE_DATA, 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FoeBench b;
    auto file = std::make_shared<std::vector<uint8_t>>();
    // A one-shot flag shared with the script, so only the first matching message gets busy.
    auto busy_sent = std::make_shared<bool>(false);
    const FoeScript accept = accept_file(file);
    b.script([&k, accept, busy_sent](const FoeMessage& m) -> std::optional<sim::MailboxMessage> {
      // The write request carries the password 0 passed to ecx_foe_write, so {ECT_FOE_WRITE, 0}
      // matches it.
      if (!*busy_sent && m.opcode == k.busy_after && m.value == k.busy_packet) {
        *busy_sent = true;
        return foe_reply(ECT_FOE_BUSY, 0);
      }
      return accept(m);
    });
    // The script keeps the data of the packets it acknowledges: the file is
    // whole only when the packet sent again carried packet 3's bytes.
    const std::vector<uint8_t> data = pattern(500, 9);
    EXPECT_GT(ecx_foe_write(b.m.c, 1, "fw", 0, 500, data.data(), kFoeTimeout), 0);
    EXPECT_EQ(*file, data);
    std::vector<std::pair<uint8_t, uint32_t>> sent;
    for (const FoeMessage& m : *b.seen) sent.emplace_back(m.opcode, m.value);
    // The exact (opcode, value) pair must appear twice: once answered busy, once accepted.
    const auto again = std::count(sent.begin(), sent.end(), std::make_pair(k.busy_after, k.busy_packet));
    EXPECT_EQ(again, 2) << "the busy message goes out once more";
  }
}

// ---- SDO information ----

// The SDO information part of a CoE message from the slave: header, opcode
// with "incomplete", fragments left and the service data; the mailbox length
// as given (default: what the body holds).
sim::MailboxMessage info_reply(uint8_t opcode, uint16_t fragments_left, const std::vector<uint8_t>& data,
                               int length = -1) {
  // The CoE header and information header come first, then the service data.
  std::vector<uint8_t> body(CoeHeader::kBytes + SdoInfoHeader::kBytes);
  CoeHeader{0, ECT_COES_SDOINFO}.encode(body.data());
  // The incomplete flag is set whenever fragments_left is above 0, so only the last fragment has
  // it clear.
  SdoInfoHeader{opcode, fragments_left > 0, fragments_left}.encode(body.data() + CoeHeader::kBytes);
  body.insert(body.end(), data.begin(), data.end());
  return raw(ECT_MBXT_COE, body, length);
}
// Each value becomes two bytes, low byte first.
std::vector<uint8_t> words(const std::vector<uint16_t>& v) {
  std::vector<uint8_t> out;
  for (uint16_t w : v) {
    out.push_back(static_cast<uint8_t>(w));
    out.push_back(static_cast<uint8_t>(w >> 8));
  }
  return out;
}
// The object list in fragments of the given numbers of indexes (0x1000
// onwards); the first carries the list type in front.
std::vector<sim::MailboxMessage> list_fragments(const std::vector<int>& sizes) {
  // For {10, 5}, the first fragment carries 1 and then 0x1000 to 0x1009 with 1 fragment left. The
  // second carries 0x100A to 0x100E with 0 left.
  std::vector<sim::MailboxMessage> out;
  uint16_t next = 0x1000;
  for (std::size_t f = 0; f < sizes.size(); ++f) {
    std::vector<uint16_t> indexes;
    if (f == 0) indexes.push_back(1);
    for (int k = 0; k < sizes[f]; ++k) indexes.push_back(next++);
    out.push_back(info_reply(ECT_GET_ODLIST_RES, static_cast<uint16_t>(sizes.size() - 1 - f), words(indexes)));
  }
  return out;
}

struct InfoBench : Bench {
  // 128-byte mailboxes, so long replies must come in fragments.
  InfoBench() : Bench(akd_with_mailboxes(128, 128)) {}
  // Answers every SDO information request with `replies(request)`, queued
  // in order (the first replaces the device's own reply).
  void script(std::function<std::vector<sim::MailboxMessage>(const sim::MailboxMessage&)> replies) {
    // The raw pointer stays valid because the device lives as long as the bench.
    sim::Device* d = nullptr;
    device([&](sim::Device& x) { d = &x; });
    // The script's replies are queued on the device and its own reply is dropped. Request logging
    // keeps working through record().
    record([d, replies](const sim::MailboxMessage& request, sim::MailboxMessage&) {
      for (auto& r : replies(request)) d->inject(r, false);
      return false;
    });
  }
  // Owned by the bench and passed to the ecx_ calls by raw pointer.
  std::unique_ptr<ODList> list = std::make_unique<ODList>();
  std::unique_ptr<OEList> entries = std::make_unique<OEList>();
};

// Fragments are joined up to a cap of 1024 indexes, with one overflow entry for each fragment that
// does not fit. 18 × 57 = 1026, so the 18th fragment crosses the cap (one entry). With 25
// fragments, the 18th crosses and the 19th to 25th lie wholly beyond, giving 8 entries.
TEST(SdoInfoList, FragmentsJoinUpToTheCapWithOneEntryPerOverflowingFragment) {
  struct Case {
    const char* name;
    std::vector<int> fragments;
    int count;
    int overflow_entries;
  } cases[] = {
      {"three objects in one reply", {3}, 3, 0},
      {"ten and five", {10, 5}, 15, 0},
      {"1030 objects", std::vector<int>(18, 57), 1024, 1},  // 18 x 57 = 1026 > 1024: the last crosses
      {"far beyond the cap", std::vector<int>(25, 57), 1024, 8},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    InfoBench b;
    const auto fragments = list_fragments(k.fragments);
    b.script([&](const sim::MailboxMessage&) { return fragments; });
    EXPECT_GT(ecx_readODlist(b.m.c, 1, b.list.get()), 0);
    EXPECT_EQ(b.list->slave, 1);
    ASSERT_EQ(b.list->count, k.count);
    // Indexes must be stored in the order they arrived, from 0x1000 up.
    for (int n = 0; n < k.count; ++n) ASSERT_EQ(b.list->index[n], 0x1000 + n);
    const auto e = b.errors();
    ASSERT_EQ(static_cast<int>(e.size()), k.overflow_entries);
    for (const ErrorEntry& entry : e) {
      EXPECT_EQ(entry.etype, SdoInfoAbort);
      EXPECT_EQ(entry.abort_code, EC_ODLIST_OVERFLOW);
    }
  }
}

// The single request must be an object list request for all objects: 8 bytes of body, with list
// type 1 after the information header.
TEST(SdoInfoList, RequestAsksForAllObjects) {
  InfoBench b;
  b.script([](const sim::MailboxMessage&) { return list_fragments({1}); });
  EXPECT_GT(ecx_readODlist(b.m.c, 1, b.list.get()), 0);
  const sim::MailboxMessage& r = b.requests->back();
  EXPECT_EQ(mbx_length(r), 8);
  EXPECT_EQ(CoeHeader::decode(r.data() + CoeHeader::kOffset), (CoeHeader{0, ECT_COES_SDOINFO}));
  EXPECT_EQ(SdoInfoHeader::decode(r.data() + SdoInfoHeader::kOffset).opcode, ECT_GET_ODLIST_REQ);
  EXPECT_EQ(load_le16(r.data() + kSdoInfoData), 1);
}

// The name is cut to the reply's length and to the record's field. With length 20 and a 12-byte
// fixed part, 8 name bytes remain: "Device n". Lengths 10 and 12 leave no name. 80 and 0x7FFF are
// both cut by EC_MAXODNAME.
TEST(SdoInfoObject, DescriptionNamesAreCutToTheMessageAndTheField) {
  struct Case {
    int length;  // mailbox length of the reply
    std::string name;
  } cases[] = {{20, "Device n"}, {80, std::string("Device name that goes on and on and on .")}, {10, ""},
               {12, ""}, {0x7FFF, std::string("Device name that goes on and on and on .")}};
  const std::string full = "Device name that goes on and on and on ...and on";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.length);
    InfoBench b;
    // The record is filled by hand, so only the description request is sent.
    b.list->slave = 1;
    b.list->count = 1;
    b.list->index[0] = 0x1008;
    std::vector<uint8_t> data = {0x08, 0x10, 0x09, 0x00, 0x03, 0x07};  // index, type 9, max 3, code 7
    for (char ch : full) data.push_back(static_cast<uint8_t>(ch));
    b.script([&](const sim::MailboxMessage&) {
      return std::vector<sim::MailboxMessage>{info_reply(ECT_GET_OD_RES, 0, data, k.length)};
    });
    EXPECT_GT(ecx_readODdescription(b.m.c, 0, b.list.get()), 0);
    EXPECT_EQ(std::string(b.list->name[0]), k.name.substr(0, static_cast<std::size_t>(EC_MAXODNAME)));
    // Below 12 the reply does not hold the fixed fields, so they are not checked.
    if (k.length >= 12) {
      EXPECT_EQ(b.list->data_type[0], 9);
      EXPECT_EQ(b.list->max_subindex[0], 3);
      EXPECT_EQ(b.list->object_code[0], 7);
    }
  }
}

// Three wrong answers to a description request. Each must return 0 and store one entry under the
// index the record asked for.
TEST(SdoInfoObject, ErrorRepliesStoreTheirEntryAndReturnZero) {
  struct Case {
    const char* name;
    sim::MailboxMessage reply;
    ErrorKind kind;
    int32_t code;
  };
  const Case cases[] = {
      {"information error", info_reply(ECT_SDOINFO_ERROR, 0, {0x00, 0x00, 0x02, 0x06}), SdoInfoAbort, 0x06020000},
      {"an SDO response", raw(ECT_MBXT_COE, sdo_response(0x43, 0x1008, 0, 0)), Packet, 1},
      {"a list where a description is due", list_fragments({2})[0], Packet, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    InfoBench b;
    b.list->slave = 1;
    b.list->count = 1;
    b.list->index[0] = 0x6000;
    b.script([&](const sim::MailboxMessage&) { return std::vector<sim::MailboxMessage>{k.reply}; });
    EXPECT_EQ(ecx_readODdescription(b.m.c, 0, b.list.get()), 0);
    const auto e = b.errors();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].etype, k.kind);
    // The index comes from the record, not from the reply, which for the SDO response names
    // 0x1008.
    EXPECT_EQ(e[0].index, 0x6000);
    if (k.kind == SdoInfoAbort) {
      EXPECT_EQ(e[0].abort_code, k.code);
    } else {
      EXPECT_EQ(e[0].error_code, k.code);
    }
  }
}

// A description too long for the mailbox comes in fragments: the record
// takes the first, and the rest must not be taken for the next reply.
TEST(SdoInfoObject, FragmentsOfALongReplyDoNotBecomeTheNextReply) {
  // After a fragmented description, the remaining fragments must not be taken as the reply for the
  // next object. Otherwise item 1 would get "...the rest of the name" instead of "Object 1".
  struct Case {
    const char* name;
    int fragments;          // sent per reply
    uint16_t first_claim;   // fragments left, as the first one says
    bool stops;             // the later ones count down to 0
  } cases[] = {
      {"one fragment", 1, 0, true},
      {"three fragments", 3, 2, true},
      {"a count that never reaches 0", 200, 5, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    InfoBench b;
    b.list->slave = 1;
    b.list->count = 2;
    b.list->index[0] = 0x2000;
    b.list->index[1] = 0x2001;
    b.script([&](const sim::MailboxMessage& request) {
      const uint16_t index = load_le16(request.data() + kSdoInfoData);
      std::vector<sim::MailboxMessage> out;
      for (int f = 0; f < k.fragments; ++f) {
        std::vector<uint8_t> data = {static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8), 0x07, 0x00, 0x00,
                                     0x07};
        const std::string name = f == 0 ? "Object " + std::to_string(index - 0x2000) : "...the rest of the name";
        data.insert(data.end(), name.begin(), name.end());
        // For three fragments the counts are 2, 1, 0. In the hostile case every fragment claims 5
        // left and the count never reaches 0.
        const uint16_t left = f == 0 ? k.first_claim
                              : k.stops ? static_cast<uint16_t>(k.fragments - 1 - f)
                                        : k.first_claim;
        out.push_back(info_reply(ECT_GET_OD_RES, left, data));
      }
      return out;
    });
    for (uint16_t item = 0; item < 2; ++item) {
      EXPECT_GT(ecx_readODdescription(b.m.c, item, b.list.get()), 0);
      EXPECT_EQ(std::string(b.list->name[item]), "Object " + std::to_string(item));
      // Only the first call is checked in the hostile case, since the count never reaches 0.
      if (!k.stops) break;  // a hostile slave: the call ended, that is all
    }
    if (k.stops) {
      EXPECT_TRUE(b.errors().empty());
    }
  }
}

// Entry descriptions are requested for subindexes 0 to max_subindex. Each reply is filed under the
// subindex that was asked for, whatever subindex it names.
TEST(SdoInfoEntries, EverySubindexIsAskedForAndFiledWhereItWasAsked) {
  InfoBench b;
  b.list->slave = 1;
  b.list->count = 1;
  b.list->index[0] = 0x1A00;
  b.list->max_subindex[0] = 3;
  const uint16_t bits[4] = {8, 16, 16, 32};
  b.script([&](const sim::MailboxMessage& request) {
    // The requested subindex sits two bytes into the information data, after the 2-byte index.
    const uint8_t s = request[kSdoInfoData + 2];
    // Subindex 2 is answered for subindex 9: it is still filed under 2.
    std::vector<uint8_t> data = {0x00, 0x1A, static_cast<uint8_t>(s == 2 ? 9 : s), 7, 0x07, 0x00,
                                 static_cast<uint8_t>(bits[s]), 0x00, 0x3F, 0x00};
    const std::string name = "Entry " + std::to_string(s);
    data.insert(data.end(), name.begin(), name.end());
    return std::vector<sim::MailboxMessage>{info_reply(ECT_GET_OE_RES, 0, data)};
  });
  EXPECT_GT(ecx_readOE(b.m.c, 0, b.list.get(), b.entries.get()), 0);
  EXPECT_EQ(b.entries->count, 4);
  for (int s = 0; s <= 3; ++s) {
    EXPECT_EQ(b.entries->bit_length[s], bits[s]);
    EXPECT_EQ(b.entries->data_type[s], 7);
    EXPECT_EQ(b.entries->obj_access[s], 0x3F);
    EXPECT_EQ(b.entries->value_info[s], 7);
    EXPECT_EQ(std::string(b.entries->name[s]), "Entry " + std::to_string(s));
  }
  std::vector<uint8_t> asked;
  for (const auto& r : *b.requests) {
    // Every entry request has a 10-byte body. The byte after the subindex is the value info asked
    // for.
    EXPECT_EQ(mbx_length(r), 10);
    EXPECT_EQ(r[kSdoInfoData + 3], 7) << "value info: everything";
    asked.push_back(r[kSdoInfoData + 2]);
  }
  // Exactly one request per subindex, in ascending order.
  EXPECT_EQ(asked, (std::vector<uint8_t>{0, 1, 2, 3}));
}

// Broken object list replies must end within 5 s and leave a count the record can hold.
TEST(SdoInfoHostile, ListRepliesEndInBoundedTimeInsideTheRecord) {
  struct Case {
    const char* name;
    std::vector<sim::MailboxMessage> replies;
    int count;
  };
  // 200 fragments that all say more follow: the list stops after 129 replies.
  std::vector<sim::MailboxMessage> endless;
  // The first fragment's first word is read as the list type, leaving one index. 128 more
  // fragments then add two each, 1 + 256 = 257 in all, before the master stops.
  for (int f = 0; f < 200; ++f) endless.push_back(info_reply(ECT_GET_ODLIST_RES, 1, words({0x2000, 0x2001})));
  const Case cases[] = {
      {"fragments that never end", endless, 1 + 128 * 2},
      {"length below the fixed part", {info_reply(ECT_GET_ODLIST_RES, 0, words({1, 0x1000, 0x1001}), 2)}, 0},
      {"length beyond the message", {info_reply(ECT_GET_ODLIST_RES, 0, words({1, 0x1000}), 0x7FFF)}, 57},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    InfoBench b;
    b.script([&](const sim::MailboxMessage&) { return k.replies; });
    const auto start = std::chrono::steady_clock::now();
    // The return value is not checked; only the time taken and the stored count are.
    ecx_readODlist(b.m.c, 1, b.list.get());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(b.list->count, k.count);
  }
}

}  // namespace
}  // namespace velmora
