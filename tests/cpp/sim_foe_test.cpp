// The FoE server of emulated slaves, driven with hand-built mailbox frames:
// the header record, writes and reads of every size around a packet, busy
// answers, error replies, BOOT with its bootstrap mailbox, the folder's
// confinement, the faults, and the cost of firmware-sized files.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "sim_frame.h"

namespace velmora::sim::test {
namespace {

namespace fs = std::filesystem;

// Fills n bytes with seed + 13·i + (i >> 8), cut to 8 bits. The 13·i term alone repeats every 256
// bytes, so the i >> 8 term moves each 256-byte block on by one. Byte 0 of pattern(n, 1) is 1 and
// byte 256 is 2, so a block that lands 256 bytes off does not compare equal. pattern(3) is {1, 14,
// 27}.
std::vector<uint8_t> pattern(std::size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
  return d;
}
// Copies the characters as bytes with no terminator added, so a name with an embedded NUL keeps it
// and its full length.
std::vector<uint8_t> bytes_of(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// What an FoE exchange ended with.
struct Outcome {
  uint32_t error = 0;     // the error code the slave answered (0: none)
  std::string text;       // its text, as far as the mailbox length claims
  // The bytes a read collected; a write leaves it empty.
  std::vector<uint8_t> data;
  int busy = 0;           // busy answers met
  int packets = 0;        // data packets sent or received
  std::string broken;     // a reply that fits no rule of the protocol
};

// A slave with a mailbox and a small FoE client that follows the transfer
// rules: packets as full as the mailbox the sender writes into, a busy
// answer makes it send the same packet again.
struct FoeSlave : MailboxSlave {
  using MailboxSlave::MailboxSlave;

  // Lays out a FoE message as the encoded header (FoeHeader::kBytes long) followed by rest. A
  // request's rest is the file name and a data packet's rest is its chunk.
  static std::vector<uint8_t> msg(FoeHeader h, const std::vector<uint8_t>& rest = {}) {
    std::vector<uint8_t> m(FoeHeader::kBytes);
    h.encode(m.data());
    m.insert(m.end(), rest.begin(), rest.end());
    return m;
  }
  // Shorthand taking opcode and value; for requests the value slot carries the password, for data
  // and ack the packet number.
  static std::vector<uint8_t> msg(uint8_t opcode, uint32_t value, const std::vector<uint8_t>& rest = {}) {
    return msg(FoeHeader{opcode, value}, rest);
  }
  // The FoE header of a reply (opcode 0 when it is no FoE message).
  static FoeHeader header(const std::vector<uint8_t>& reply) {
    // A reply needs the 6-byte mailbox header plus the 6-byte FoE header, and the low nibble of
    // byte 5 must name FoE; otherwise the all-default header comes back.
    if (reply.size() < 12 || (reply[5] & 0x0F) != mbx::kTypeFoe) return {};
    return FoeHeader::decode(&reply[6]);
  }
  // The bytes after the FoE header, as many as the mailbox length claims.
  static std::vector<uint8_t> payload(const std::vector<uint8_t>& reply) {
    // The little-endian length in bytes 0–1 counts everything after the 6-byte mailbox header, FoE
    // header included, so the payload runs from byte 12 to byte 6 + length. With length 10 that is
    // bytes 12–15, four bytes. A length under 6 or a reply shorter than it claims gives an empty
    // payload.
    const std::size_t length = wire::load_le16(&reply[0]);
    if (length < 6 || reply.size() < 6 + length) return {};
    return std::vector<uint8_t>(reply.begin() + 12, reply.begin() + 6 + static_cast<std::ptrdiff_t>(length));
  }
  // Wraps the FoE message in a mailbox message of the FoE type and returns the slave's answer as
  // raw mailbox bytes.
  std::vector<uint8_t> say(const std::vector<uint8_t>& foe_message) { return exchange(mbx::kTypeFoe, foe_message); }
  // Sends without waiting for a reply; true when the slave then has nothing to say.
  bool say_unanswered(const std::vector<uint8_t>& foe_message) {
    EXPECT_TRUE(send(message(mbx::kTypeFoe, foe_message)));
    // Used where the protocol expects silence: after the last ack of a read, after the master's
    // own error, and where a fault withholds a reply.
    return !receive(2).has_value();
  }
  // Room for data in one written packet: the master writes into the slave's receive mailbox, less
  // 6 bytes of mailbox header and 6 of FoE header. A 128-byte mailbox leaves 116.
  std::size_t write_room() const { return rx_size - 12u; }
  // The same for packets the slave sends back through its transmit mailbox. 1024 bytes leave 1012
  // and the 256-byte bootstrap mailbox leaves 244.
  std::size_t read_room() const { return tx_size - 12u; }
  FoeServer& server() { return device().foe(); }

  // Returns true only for an error opcode, and then fills out.error with the code and out.text
  // with the text up to the claimed length. Any other reply leaves out untouched.
  static bool failed(const std::vector<uint8_t>& reply, Outcome& out) {
    const FoeHeader h = header(reply);
    if (h.opcode != foe::kError) return false;
    out.error = h.value;
    const auto text = payload(reply);
    out.text.assign(text.begin(), text.end());
    return true;
  }

  // Runs a whole write the way a master would. The request must be answered with ack 0. Then
  // packets numbered from 1 carry at most write_room() bytes each, and every one must be acked
  // with its own number. The first packet shorter than the room ends the file, so a size that is a
  // whole number of packets needs one more, empty packet. With a room of 116, 232 bytes go as 116,
  // 116 and 0.
  Outcome write(const std::string& name, const std::vector<uint8_t>& data, uint32_t password = 0) {
    Outcome out;
    auto r = say(msg(foe::kWriteRequest, password, bytes_of(name)));
    if (failed(r, out)) return out;
    if (header(r) != FoeHeader{foe::kAck, 0}) {
      out.broken = "no ack 0 to the request";
      return out;
    }
    std::size_t at = 0;
    // The packet cap only stops a server that never lets the loop reach a short packet; running
    // into it reports "endless".
    for (uint32_t number = 1; out.packets < 100000; ++number) {
      const std::size_t n = std::min(write_room(), data.size() - at);
      const std::vector<uint8_t> chunk(data.begin() + static_cast<std::ptrdiff_t>(at),
                                       data.begin() + static_cast<std::ptrdiff_t>(at + n));
      r = say(msg(foe::kData, number, chunk));
      ++out.packets;
      // A busy answer repeats the same number with the same chunk. The cap of 1000 counts busy
      // answers over the whole transfer, not per packet.
      while (header(r).opcode == foe::kBusy && out.busy < 1000) {
        ++out.busy;
        r = say(msg(foe::kData, number, chunk));
      }
      // An error may come in place of any ack, for example disk full on a later packet.
      if (failed(r, out)) return out;
      if (header(r) != FoeHeader{foe::kAck, number}) {
        out.broken = "no ack " + std::to_string(number);
        return out;
      }
      at += n;
      // n is 0 for an empty file or for the packet after a whole number of full ones. Both are
      // shorter than the room, so the loop returns after sending them.
      if (n < write_room()) return out;
    }
    out.broken = "endless";
    return out;
  }

  // Runs a whole read. The slave answers the request with data packet 1 itself, with no ack 0
  // between. Each packet must carry the next number. Each full packet is acked to get the next
  // one, and the first packet shorter than read_room() ends the file. Its ack must get no reply at
  // all.
  Outcome read(const std::string& name, uint32_t password = 0) {
    Outcome out;
    auto r = say(msg(foe::kReadRequest, password, bytes_of(name)));
    for (uint32_t number = 1; out.packets < 100000; ++number) {
      // Checked before the number, so an error answering the request itself, or any later ack, is
      // reported as an error and not as a broken exchange.
      if (failed(r, out)) return out;
      if (header(r) != FoeHeader{foe::kData, number}) {
        out.broken = "no data packet " + std::to_string(number);
        return out;
      }
      ++out.packets;
      const auto chunk = payload(r);
      out.data.insert(out.data.end(), chunk.begin(), chunk.end());
      // A packet exactly as long as the room means more follows, even if what follows is empty.
      if (chunk.size() < read_room()) {
        if (!say_unanswered(msg(foe::kAck, number))) out.broken = "a reply to the last ack";
        return out;
      }
      r = say(msg(foe::kAck, number));
    }
    out.broken = "endless";
    return out;
  }
};

// Options whose in-memory FoE store starts with the given files; the default gives an empty store.
SlaveOptions with_files(std::map<std::string, std::vector<uint8_t>> files = {}) {
  SlaveOptions o;
  o.device.foe_files.files = std::move(files);
  return o;
}

// A patch of the SII's standard mailbox sizes, passed as the slave's third constructor argument;
// rx is the master-to-slave side.
SiiPatch mailboxes(uint16_t rx, uint16_t tx) {
  SiiPatch p;
  p.rx_mailbox_size = rx;
  p.tx_mailbox_size = tx;
  return p;
}

// A folder of its own under the test's temporary directory, removed afterwards.
struct TempFolder {
  fs::path path;
  TempFolder() {
    path = fs::path(testing::TempDir()) / ("velmora-foe-" + std::to_string(::getpid()) + "-" +
                                           testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a crashed earlier run with the same name may have left. The path itself stays as
    // the "outside" that the store folder must not reach.
    fs::remove_all(path);
    fs::create_directories(path / "store");
  }
  ~TempFolder() { fs::remove_all(path); }
  fs::path store() const { return path / "store"; }
  // Writes the whole vector in binary mode through a temporary stream; no error is checked.
  static void put(const fs::path& p, const std::vector<uint8_t>& data) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  // Reads the whole file in binary; a missing file gives an empty vector.
  static std::vector<uint8_t> get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
};

// ---------------------------------------------------------------------------
// The header record

TEST(SimFoe, HeaderEncodesAndDecodesLiteralBytes) {
  // One header with the exact six bytes it must encode to and decode from.
  struct Case {
    const char* name;
    FoeHeader header;
    std::vector<uint8_t> bytes;
  };
  // Each layout is opcode, a reserved zero byte, then the 32-bit value little-endian. 258 shows as
  // 0x02, 0x01. A busy value keeps its done count in the low 16 bits and the entire count in the
  // high 16.
  const std::vector<Case> cases = {
      {"read request with a password", {foe::kReadRequest, 0x12345678}, {0x01, 0x00, 0x78, 0x56, 0x34, 0x12}},
      {"write request", {foe::kWriteRequest, 0}, {0x02, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"data packet 258", {foe::kData, 258}, {0x03, 0x00, 0x02, 0x01, 0x00, 0x00}},
      {"ack 7", {foe::kAck, 7}, {0x04, 0x00, 0x07, 0x00, 0x00, 0x00}},
      {"error not found", {foe::kError, foe::kErrNotFound}, {0x05, 0x00, 0x01, 0x80, 0x00, 0x00}},
      {"busy 25 of 100", FoeHeader::busy(25, 100), {0x06, 0x00, 0x19, 0x00, 0x64, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Prefilled with 0xEE, so a byte that encode left unwritten shows up as a mismatch.
    std::vector<uint8_t> out(FoeHeader::kBytes, 0xEE);
    c.header.encode(out.data());
    EXPECT_EQ(out, c.bytes);
    EXPECT_EQ(FoeHeader::decode(c.bytes.data()), c.header);
  }
  // The reserved byte set to 0xFF must not leak into the opcode or the busy counts.
  const std::vector<uint8_t> reserved_set = {0x06, 0xFF, 0x10, 0x00, 0x20, 0x00};
  const FoeHeader busy = FoeHeader::decode(reserved_set.data());
  EXPECT_EQ(busy.opcode, foe::kBusy) << "the reserved byte is not part of the opcode";
  EXPECT_EQ(busy.done(), 0x10);
  EXPECT_EQ(busy.entire(), 0x20);
}

// ---------------------------------------------------------------------------
// Transfers

TEST(SimFoe, WriteThenReadBackEverySizeAroundAPacket) {
  struct Mailboxes {
    std::string device;
    std::optional<SiiPatch> patch;
  };
  // Mailbox sizes are read from the slave after construction, so the sizes in the notes are not
  // used by the code.
  const std::vector<Mailboxes> slaves = {
      {"akd", std::nullopt},                 // 1024 / 1024
      {"hbm-clipx", std::nullopt},           // 128 / 128
      {"akd", mailboxes(256, 128)},          // the master's packets longer than the slave's
      {"hbm-clipx", mailboxes(128, 300)},    // and shorter
  };
  for (const auto& m : slaves) {
    FoeSlave s(m.device, with_files(), m.patch);
    const std::size_t w = s.write_room(), r = s.read_room();
    // Sizes on both sides of one and two packets in each direction, plus 0, which goes as a single
    // empty packet. When both rooms are equal some sizes repeat, and the same file name is simply
    // written again.
    const std::vector<std::size_t> sizes = {0, 1, w - 1, w, w + 1, 2 * w, r - 1, r, r + 1, 2 * r, 5 * r + 3};
    for (std::size_t n : sizes) {
      SCOPED_TRACE(m.device + " mailboxes " + std::to_string(s.rx_size) + "/" + std::to_string(s.tx_size) + ", " +
                   std::to_string(n) + " bytes");
      const std::string name = "file" + std::to_string(n) + ".bin";
      const std::vector<uint8_t> data = pattern(n, static_cast<uint8_t>(n));
      const Outcome wrote = s.write(name, data);
      EXPECT_EQ(wrote.broken, "");
      EXPECT_EQ(wrote.error, 0u) << wrote.text;
      // Packets written are n / w + 1. With w = 116, 115 bytes take 1 packet and 116 take 2.
      EXPECT_EQ(wrote.packets, static_cast<int>(n / w + 1)) << "a full packet needs a shorter one after it";
      EXPECT_EQ(s.server().file(name), data);
      const Outcome got = s.read(name);
      EXPECT_EQ(got.broken, "");
      EXPECT_EQ(got.error, 0u) << got.text;
      // Read packets depend on the transmit room only. With the 256/128 patch on "akd", 300 bytes
      // go out as 2 packets of 244 room but come back as 3 of 116.
      EXPECT_EQ(got.packets, static_cast<int>(n / r + 1)) << "packets as full as the read mailbox holds";
      EXPECT_EQ(got.data, data);
    }
  }
}

TEST(SimFoe, FileOfWholePacketsEndsWithAnEmptyPacketInBothDirections) {
  FoeSlave s("hbm-clipx", with_files());
  // Exactly two full packets, so the end must come from an extra empty packet.
  const std::vector<uint8_t> data = pattern(2 * s.write_room());
  ASSERT_EQ(FoeSlave::header(s.say(FoeSlave::msg(foe::kWriteRequest, 0, bytes_of("two.bin")))),
            (FoeHeader{foe::kAck, 0}));
  for (uint32_t number = 1; number <= 2; ++number) {
    // Slices packet number by hand: bytes (number − 1)·room up to number·room.
    const std::vector<uint8_t> chunk(data.begin() + (number - 1) * s.write_room(), data.begin() + number * s.write_room());
    ASSERT_EQ(FoeSlave::header(s.say(FoeSlave::msg(foe::kData, number, chunk))), (FoeHeader{foe::kAck, number}));
  }
  // Two full packets are not yet a file: the server commits nothing until a short packet ends it.
  EXPECT_FALSE(s.server().file("two.bin")) << "two full packets: the file goes on";
  EXPECT_EQ(FoeSlave::header(s.say(FoeSlave::msg(foe::kData, 3))), (FoeHeader{foe::kAck, 3}));
  EXPECT_EQ(s.server().file("two.bin"), data) << "the empty packet ends it";

  auto r = s.say(FoeSlave::msg(foe::kReadRequest, 0, bytes_of("two.bin")));
  for (uint32_t number = 1; number <= 2; ++number) {
    EXPECT_EQ(FoeSlave::header(r), (FoeHeader{foe::kData, number}));
    EXPECT_EQ(FoeSlave::payload(r).size(), s.read_room());
    r = s.say(FoeSlave::msg(foe::kAck, number));
  }
  EXPECT_EQ(FoeSlave::header(r), (FoeHeader{foe::kData, 3}));
  // A length of 6 is the FoE header alone, no data.
  EXPECT_EQ(wire::load_le16(&r[0]), 6) << "an empty last packet";
  EXPECT_TRUE(s.say_unanswered(FoeSlave::msg(foe::kAck, 3)));
  // The read counts as done only after the last ack, which drew no reply.
  EXPECT_EQ(s.server().stats().files_read, 1u);
}

TEST(SimFoe, RequestDuringATransferStartsAfreshAndAnEarlyEndKeepsTheOldFile) {
  // The old contents must survive a write that the master aborts.
  const std::vector<uint8_t> old_file = pattern(300, 9);
  FoeSlave s("hbm-clipx", with_files({{"cfg.bin", old_file}}));
  ASSERT_EQ(FoeSlave::header(s.say(FoeSlave::msg(foe::kWriteRequest, 0, bytes_of("cfg.bin")))).opcode, foe::kAck);
  // One full packet, so the write is still open when the master aborts it.
  ASSERT_EQ(FoeSlave::header(s.say(FoeSlave::msg(foe::kData, 1, pattern(s.write_room(), 1)))).opcode, foe::kAck);
  // The master gives up with an error: no reply, the file stays.
  EXPECT_TRUE(s.say_unanswered(FoeSlave::msg(foe::kError, foe::kErrNotDefined)));
  EXPECT_EQ(s.server().file("cfg.bin"), old_file);
  // After the abort, a data packet finds no write and gets the illegal-opcode error, as data
  // before any write does.
  EXPECT_EQ(FoeSlave::header(s.say(FoeSlave::msg(foe::kData, 2, {1, 2}))).value, foe::kErrIllegal)
      << "no write in progress any more";
  // A read request in the middle of a read starts it again at packet 1.
  auto r = s.say(FoeSlave::msg(foe::kReadRequest, 0, bytes_of("cfg.bin")));
  ASSERT_EQ(FoeSlave::header(r), (FoeHeader{foe::kData, 1}));
  // The read is left open after packet 2, so the next read request arrives in the middle of it.
  r = s.say(FoeSlave::msg(foe::kAck, 1));
  ASSERT_EQ(FoeSlave::header(r), (FoeHeader{foe::kData, 2}));
  // A fresh read request restarts at packet 1 and delivers all 300 bytes of the old file.
  const Outcome again = s.read("cfg.bin");
  EXPECT_EQ(again.data, old_file);
  EXPECT_EQ(again.broken, "");
}

TEST(SimFoe, WrittenFilesSurviveAPowerCycleAndStateChanges) {
  FoeSlave s("akd", with_files());
  // 3000 bytes through "akd" with its 1012-byte room take three packets.
  ASSERT_EQ(s.write("keep.bin", pattern(3000)).error, 0u);
  // power_cycle takes the slave through power loss; the FoE store must not be cleared by it.
  s.seg.power_cycle(0);
  EXPECT_EQ(s.server().file("keep.bin"), pattern(3000)) << "as in flash";
}

// ---------------------------------------------------------------------------
// Busy

TEST(SimFoe, BusyAnswersMakeTheMasterSendThePacketAgainAndStoreItOnce) {
  struct Case {
    const char* name;
    FoeBusy busy;
    // Packet numbers the slave answered busy, each once before its repeat was acked.
    std::vector<uint32_t> busy_packets;  // answered busy (once each)
  };
  // first = true makes the first data packet busy once; every = 3 makes packets 3, 6 and 9 busy.
  FoeBusy first;
  first.first = true;
  FoeBusy third;
  third.every = 3;
  const std::vector<Case> cases = {{"the first data packet", first, {1}}, {"every third", third, {3, 6, 9}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlaveOptions o = with_files();
    o.device.foe_files.busy = c.busy;
    FoeSlave s("hbm-clipx", o);
    // 9 full packets plus 40 bytes make 10 packets, so every third is busy at 3, 6 and 9.
    const std::vector<uint8_t> data = pattern(9 * s.write_room() + 40);
    const Outcome wrote = s.write("fw.bin", data);
    EXPECT_EQ(wrote.broken, "");
    EXPECT_EQ(wrote.busy, static_cast<int>(c.busy_packets.size()));
    EXPECT_EQ(s.server().stats().busy_sent, c.busy_packets.size());
    EXPECT_EQ(s.server().file("fw.bin"), data) << "a packet answered busy is stored once, from its repeat";
    // The log: each busy packet came again and was then acknowledged.
    std::vector<uint32_t> seen;
    const auto& log = s.server().packets();
    // The bound keeps log[i + 1] and log[i + 2] in range. log[i − 1] is the packet that drew the
    // busy answer.
    for (std::size_t i = 0; i + 2 < log.size(); ++i) {
      if (log[i].opcode != foe::kBusy) continue;
      seen.push_back(log[i - 1].value);
      // The entry after a busy answer must be the master's repeat of that same packet number.
      EXPECT_TRUE(log[i + 1].from_master && log[i + 1].opcode == foe::kData && log[i + 1].value == log[i - 1].value);
      EXPECT_EQ(log[i + 2].opcode, foe::kAck);
      EXPECT_EQ(log[i].value, 100u << 16) << "done 0 of 100";
    }
    EXPECT_EQ(seen, c.busy_packets);
  }
}

TEST(SimFoe, BusyForATimeAfterTheWriteRequestTellsHowFarItGot) {
  SlaveOptions o = with_files();
  // While the time after the request runs, every data packet gets busy with done counted in
  // hundredths of it.
  o.device.foe_files.busy.after_request_ns = 1'000'000;  // erasing takes 1 ms
  FoeSlave s("akd", o);
  ASSERT_EQ(FoeSlave::header(s.say(FoeSlave::msg(foe::kWriteRequest, 0, bytes_of("fw.efw")))),
            (FoeHeader{foe::kAck, 0}));
  const std::vector<uint8_t> chunk = pattern(100);
  // Right after the request no time has passed: done 0 of 100.
  EXPECT_EQ(FoeSlave::header(s.say(FoeSlave::msg(foe::kData, 1, chunk))), FoeHeader::busy(0, 100));
  s.advance_us(250);
  // 250 µs of 1000 gives 25 of 100.
  EXPECT_EQ(FoeSlave::header(s.say(FoeSlave::msg(foe::kData, 1, chunk))), FoeHeader::busy(25, 100));
  s.advance_us(740);
  // At 990 µs the count is 99, not rounded up to 100.
  EXPECT_EQ(FoeSlave::header(s.say(FoeSlave::msg(foe::kData, 1, chunk))), FoeHeader::busy(99, 100));
  s.advance_us(10);
  // At 1000 µs the time is over, and this repeat of packet 1 is stored and acked.
  EXPECT_EQ(FoeSlave::header(s.say(FoeSlave::msg(foe::kData, 1, chunk))), (FoeHeader{foe::kAck, 1}));
  EXPECT_EQ(s.server().file("fw.efw"), chunk);
  EXPECT_EQ(s.server().stats().busy_sent, 3u);
}

// ---------------------------------------------------------------------------
// Errors

TEST(SimFoe, ErrorRepliesCarryTheStandardCodeAndText) {
  struct Case {
    const char* name;
    // Changes the slave's options before it is built.
    std::function<void(SlaveOptions&)> configure;
    std::function<std::vector<uint8_t>(FoeSlave&)> run;  // returns the reply in question
    uint32_t code;
    std::string text;
  };
  // Builds a case runner that sends one request with a name and a password; the name and values
  // are captured by copy.
  auto request = [](uint8_t opcode, const char* name, uint32_t password = 0) {
    return [=](FoeSlave& s) { return s.say(FoeSlave::msg(opcode, password, bytes_of(name))); };
  };
  auto none = [](SlaveOptions&) {};
  auto with_password = [](SlaveOptions& o) { o.device.foe_files.password = 0xC0FFEE; };
  // "*" stands for any run of characters and "?" for one character, so "boot1.bin" falls under
  // "boot?.bin".
  auto boot_files = [](SlaveOptions& o) { o.device.foe_files.boot_only = {"*.efw", "boot?.bin"}; };
  const std::vector<Case> cases = {
      {"read of a missing file", none, request(foe::kReadRequest, "missing.bin"), foe::kErrNotFound, "Not found"},
      {"read with a wrong password", with_password, request(foe::kReadRequest, "a.bin", 0xC0FFEF), foe::kErrNoRights,
       "No rights"},
      {"write without the password", with_password, request(foe::kWriteRequest, "new.bin"), foe::kErrNoRights,
       "No rights"},
      {"firmware outside BOOT", boot_files, request(foe::kWriteRequest, "app.efw"), foe::kErrBootstrapOnly,
       "Bootstrap only"},
      {"a second pattern outside BOOT", boot_files, request(foe::kReadRequest, "boot1.bin"), foe::kErrBootstrapOnly,
       "Bootstrap only"},
      {"a file refused on its own", [](SlaveOptions& o) { o.device.foe_files.refuse["a.bin"] = foe::kErrAccessDenied; },
       request(foe::kReadRequest, "a.bin"), foe::kErrAccessDenied, "Access denied"},
      {"every file refused", [](SlaveOptions& o) { o.device.foe_files.refuse_all = foe::kErrProgram; },
       request(foe::kWriteRequest, "x.bin"), foe::kErrProgram, "Program error"},
      {"a refusal with a code of no text", [](SlaveOptions& o) { o.device.foe_files.refuse_all = 0x8123; },
       request(foe::kReadRequest, "a.bin"), 0x8123, ""},
      {"data before any write", none, [](FoeSlave& s) { return s.say(FoeSlave::msg(foe::kData, 1, {1})); },
       foe::kErrIllegal, "Illegal"},
      {"ack before any read", none, [](FoeSlave& s) { return s.say(FoeSlave::msg(foe::kAck, 1)); }, foe::kErrIllegal,
       "Illegal"},
      {"busy from the master", none, [](FoeSlave& s) { return s.say(FoeSlave::msg(FoeHeader::busy(1, 2))); },
       foe::kErrIllegal, "Illegal"},
      {"an unknown opcode", none, [](FoeSlave& s) { return s.say(FoeSlave::msg(9, 0)); }, foe::kErrIllegal, "Illegal"},
      {"data packet 2 after the request",
       none,
       [](FoeSlave& s) {
         // The request opens a write that expects packet 1, so packet 2 breaks the numbering.
         s.say(FoeSlave::msg(foe::kWriteRequest, 0, bytes_of("new.bin")));
         return s.say(FoeSlave::msg(foe::kData, 2, {1}));
       },
       foe::kErrPacketNumber, "Packet number wrong"},
      {"an ack of a packet not sent",
       none,
       [](FoeSlave& s) {
         // After the request only packet 1 has gone out, so an ack of 2 acknowledges a packet
         // never sent.
         s.say(FoeSlave::msg(foe::kReadRequest, 0, bytes_of("a.bin")));
         return s.say(FoeSlave::msg(foe::kAck, 2));
       },
       foe::kErrPacketNumber, "Packet number wrong"},
      {"a write beyond the largest file",
       [](SlaveOptions& o) { o.device.foe_files.max_file_bytes = 300; },
       [](FoeSlave& s) {
         // 300 bytes allowed and 116 bytes per packet: after two packets (232 bytes) the third
         // would make 348, so it draws disk full.
         s.say(FoeSlave::msg(foe::kWriteRequest, 0, bytes_of("a.bin")));
         s.say(FoeSlave::msg(foe::kData, 1, pattern(s.write_room())));
         s.say(FoeSlave::msg(foe::kData, 2, pattern(s.write_room())));
         return s.say(FoeSlave::msg(foe::kData, 3, pattern(s.write_room())));
       },
       foe::kErrDiskFull, "Disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // a.bin and boot1.bin exist in every case, so the refusals are of existing files and not of
    // missing ones.
    SlaveOptions o = with_files({{"a.bin", pattern(200)}, {"boot1.bin", pattern(10)}});
    c.configure(o);
    FoeSlave s("hbm-clipx", o);
    const auto reply = c.run(s);
    EXPECT_EQ(FoeSlave::header(reply), (FoeHeader{foe::kError, c.code}));
    const auto text = FoeSlave::payload(reply);
    EXPECT_EQ(std::string(text.begin(), text.end()), c.text);
    // Holds for every case, including the disk-full write, which was aimed at a.bin.
    EXPECT_EQ(s.server().file("a.bin"), pattern(200)) << "a refused or broken transfer changes no file";
    EXPECT_FALSE(s.server().file("new.bin"));
  }
}

TEST(SimFoe, ErrorTextIsCutToTheReadMailbox) {
  SlaveOptions o = with_files();
  // A transmit mailbox of 24 leaves 12 bytes of text, so "Packet number wrong" is cut to "Packet
  // numbe".
  o.device.foe_files.refuse_all = foe::kErrPacketNumber;  // "Packet number wrong", 19 bytes
  FoeSlave s("hbm-clipx", o, mailboxes(128, 24));
  const auto r = s.say(FoeSlave::msg(foe::kReadRequest, 0, bytes_of("a.bin")));
  EXPECT_EQ(FoeSlave::header(r), (FoeHeader{foe::kError, foe::kErrPacketNumber}));
  const auto text = FoeSlave::payload(r);
  EXPECT_EQ(std::string(text.begin(), text.end()), "Packet numbe");
}

TEST(SimFoe, PasswordOpensTheFiles) {
  SlaveOptions o = with_files({{"a.bin", pattern(500)}});
  // The matching password opens both reads and writes.
  o.device.foe_files.password = 0x600DF00D;
  FoeSlave s("hbm-clipx", o);
  EXPECT_EQ(s.read("a.bin", 0x600DF00D).data, pattern(500));
  EXPECT_EQ(s.write("b.bin", pattern(7), 0x600DF00D).error, 0u);
  EXPECT_EQ(s.server().file("b.bin"), pattern(7));
}

// ---------------------------------------------------------------------------
// Which slaves serve FoE

TEST(SimFoe, ServedAsTheSiiDeclaresOrAsConfigured) {
  struct Case {
    const char* name;
    // Overrides whether the slave serves FoE; left empty, the SII's protocol field decides.
    std::optional<bool> foe;
    std::optional<uint16_t> protocols;
    bool served;
  };
  const std::vector<Case> cases = {
      {"declared by the image", std::nullopt, std::nullopt, true},
      {"declared but switched off", false, std::nullopt, false},
      {"not declared", std::nullopt, 0x0004, false},
      {"not declared but switched on", true, 0x0004, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlaveOptions o = with_files({{"a.bin", pattern(5)}});
    o.device.foe = c.foe;
    std::optional<SiiPatch> patch;
    // Only the cases with a protocols value patch the SII; that value is the one the case names
    // call "not declared".
    if (c.protocols) {
      patch = SiiPatch{};
      patch->mailbox_protocols = c.protocols;
    }
    FoeSlave s("akd", o, patch);
    EXPECT_EQ(s.device().serves_foe(), c.served);
    const auto r = s.say(FoeSlave::msg(foe::kReadRequest, 0, bytes_of("a.bin")));
    if (c.served) {
      EXPECT_EQ(FoeSlave::header(r), (FoeHeader{foe::kData, 1}));
    } else {
      // A slave that does not serve FoE answers with a mailbox error. Its code sits little-endian
      // at bytes 8–9, after a two-byte field at 6–7.
      EXPECT_EQ(r[5] & 0x0F, mbx::kTypeError);
      EXPECT_EQ(wire::load_le16(&r[8]), mbx::kErrUnsupportedProtocol);
    }
  }
}

TEST(SimFoe, MessageShorterThanItsHeaderGetsAMailboxError) {
  FoeSlave s("akd", with_files());
  // Four bytes, less than the 6-byte FoE header, so the mailbox layer rejects the message as too
  // short before FoE reads it.
  const auto r = s.say({foe::kReadRequest, 0, 0, 0});
  EXPECT_EQ(r[5] & 0x0F, mbx::kTypeError);
  EXPECT_EQ(wire::load_le16(&r[8]), mbx::kErrSizeTooShort);
}

// ---------------------------------------------------------------------------
// BOOT

// The ClipX with bootstrap mailboxes of 256 bytes (its standard ones hold
// 128), taken from PRE-OP through INIT into BOOT on those areas.
struct BootSlave : FoeSlave {
  // Bootstrap mailboxes declared in the SII at 0x1000 and 0x1200, 256 bytes each, so both rooms in
  // BOOT are 244.
  static SiiPatch boot_mailboxes() {
    SiiPatch p;
    p.boot_rx_mailbox_offset = 0x1000;
    p.boot_rx_mailbox_size = 256;
    p.boot_tx_mailbox_offset = 0x1200;
    p.boot_tx_mailbox_size = 256;
    return p;
  }
  // The standard mailboxes stay at the ClipX's 128, so until enter_boot the helper writes and
  // reads with rooms of 116.
  explicit BootSlave(SlaveOptions o) : FoeSlave("hbm-clipx", std::move(o), boot_mailboxes()) {}
  uint8_t state() { return reg8(0, reg::kAlStatus); }
  void enter_boot() {
    // BOOT is entered from INIT, so the slave is first sent there.
    put(reg::kAlControl, {reg::kAlInit, 0});
    EXPECT_EQ(state(), reg::kAlInit);
    // The helper's own offsets and sizes switch to the bootstrap areas, so write_room() and
    // read_room() become 244 from here on.
    rx_offset = 0x1000;
    rx_size = 256;
    tx_offset = 0x1200;
    tx_size = 256;
    // An enabled sync manager keeps its area: disable, then program.
    put(0x0806, {0});
    put(0x080E, {0});
    // Program both mailbox areas with the bootstrap offsets and sizes from the SII.
    put(0x0800, sm_register(rx_offset, rx_size, 0x26, 1));
    put(0x0808, sm_register(tx_offset, tx_size, 0x22, 1));
    put(reg::kAlControl, {reg::kAlBoot, 0});
    EXPECT_EQ(state(), reg::kAlBoot);
  }
};

TEST(SimFoe, BootStateServesFirmwareThroughTheBootstrapMailbox) {
  SlaveOptions o = with_files({{"config.bin", pattern(50)}});
  o.device.foe_files.boot_only = {"*.efw"};
  BootSlave s(o);
  const std::vector<uint8_t> firmware = pattern(2000, 3);
  // Before BOOT, a name matching boot_only gets the bootstrap-only error.
  EXPECT_EQ(s.write("app.efw", firmware).error, foe::kErrBootstrapOnly) << "PRE-OP";
  EXPECT_EQ(s.write("config.bin", pattern(60)).error, 0u) << "other files outside BOOT";
  s.enter_boot();
  const Outcome wrote = s.write("app.efw", firmware);
  EXPECT_EQ(wrote.error, 0u) << wrote.text;
  // 2000 bytes in 244-byte packets: 8 full ones (1952 bytes), then one of 48, so 9.
  EXPECT_EQ(wrote.packets, static_cast<int>(2000 / 244 + 1)) << "packets of the 256-byte bootstrap mailbox";
  const Outcome got = s.read("app.efw");
  EXPECT_EQ(got.data, firmware);
  EXPECT_EQ(got.packets, static_cast<int>(2000 / 244 + 1));
  EXPECT_EQ(s.read("config.bin").data, pattern(60)) << "without boot_strict other files are served too";
  // BOOT speaks FoE only.
  const auto r = s.exchange(mbx::kTypeCoe, MailboxSlave::sdo(0x40, 0x1018, 1));
  EXPECT_EQ(r[5] & 0x0F, mbx::kTypeError);
  EXPECT_EQ(wire::load_le16(&r[8]), mbx::kErrUnsupportedProtocol);
}

TEST(SimFoe, StrictBootServesOnlyBootFiles) {
  SlaveOptions o = with_files({{"config.bin", pattern(50)}});
  o.device.foe_files.boot_only = {"*.efw"};
  // boot_strict makes BOOT refuse every name outside boot_only with the not-bootstrap error.
  o.device.foe_files.boot_strict = true;
  BootSlave s(o);
  EXPECT_EQ(s.read("config.bin").data, pattern(50)) << "PRE-OP";
  s.enter_boot();
  const Outcome refused = s.read("config.bin");
  EXPECT_EQ(refused.error, foe::kErrNotBootstrap);
  EXPECT_EQ(refused.text, "Not bootstrap");
  EXPECT_EQ(s.write("app.efw", pattern(10)).error, 0u);
}

TEST(SimFoe, BootNeedsTheBootstrapMailboxOfTheSii) {
  BootSlave s(with_files());
  // The mailbox areas are programmed at 128 bytes, which does not match the 256-byte bootstrap
  // sizes in the SII, so the BOOT request fails.
  s.put(reg::kAlControl, {reg::kAlInit, 0});
  s.put(0x0806, {0});
  s.put(0x080E, {0});
  s.put(0x0800, sm_register(0x1000, 128, 0x26, 1));  // the standard size
  s.put(0x0808, sm_register(0x1080, 128, 0x22, 1));
  s.put(reg::kAlControl, {reg::kAlBoot, 0});
  // The slave stays in INIT with the error flag set in AL status, and the status code names the
  // bootstrap mailbox setup.
  EXPECT_EQ(s.state(), reg::kAlInit | reg::kAlErrorFlag);
  EXPECT_EQ(s.reg16(0, reg::kAlStatusCode), reg::kAlCodeInvalidMailboxConfigBoot);
}

// ---------------------------------------------------------------------------
// The folder

TEST(SimFoe, FolderServesItsFilesAndTakesWrites) {
  TempFolder t;
  TempFolder::put(t.store() / "on-disk.bin", pattern(700, 4));
  SlaveOptions o = with_files({{"in-memory.bin", pattern(20)}});
  // The folder holds files on disk next to the in-memory map.
  o.device.foe_files.folder = t.store().string();
  FoeSlave s("hbm-clipx", o);
  EXPECT_EQ(s.read("on-disk.bin").data, pattern(700, 4));
  ASSERT_EQ(s.write("written.bin", pattern(900, 5)).error, 0u);
  // A new name written through FoE lands on disk under the folder.
  EXPECT_EQ(TempFolder::get(t.store() / "written.bin"), pattern(900, 5));
  EXPECT_EQ(s.read("written.bin").data, pattern(900, 5));
  // A name already in memory is overwritten in memory and never written to disk.
  ASSERT_EQ(s.write("in-memory.bin", pattern(30)).error, 0u);
  EXPECT_FALSE(fs::exists(t.store() / "in-memory.bin")) << "a file in memory stays there";
  // files() lists both stores together: the rewritten in-memory file, the on-disk one and the
  // newly written one make 3.
  const auto all = s.server().files();
  EXPECT_EQ(all.size(), 3u);
  EXPECT_EQ(all.at("in-memory.bin"), pattern(30));
  EXPECT_EQ(all.at("on-disk.bin"), pattern(700, 4));
}

TEST(SimFoe, FolderRefusesEveryNameThatWouldLeaveIt) {
  TempFolder t;
  // secret.bin sits in the parent, outside the store, as a target that must stay unreachable.
  TempFolder::put(t.path / "secret.bin", pattern(40, 7));
  fs::create_directories(t.store() / "sub");
  TempFolder::put(t.store() / "sub" / "inner.bin", pattern(40, 8));
  // A link to a file outside, a link to a path outside that does not exist yet, and a link to the
  // parent folder.
  fs::create_symlink(t.path / "secret.bin", t.store() / "link.bin");
  fs::create_symlink(t.path / "fresh.bin", t.store() / "dangling.bin");
  fs::create_directory_symlink(t.path, t.store() / "up");
  struct Case {
    std::string name;
    uint32_t code;
  };
  // Any name with a path separator of either kind, "." or "..", an absolute path, or a name that
  // resolves to a link or a folder is denied. An embedded NUL or an empty name is an illegal name.
  const std::vector<Case> cases = {
      {"../secret.bin", foe::kErrAccessDenied},
      {"..", foe::kErrAccessDenied},
      {".", foe::kErrAccessDenied},
      {(t.path / "secret.bin").string(), foe::kErrAccessDenied},
      {"sub/inner.bin", foe::kErrAccessDenied},
      {"sub", foe::kErrAccessDenied},
      {"..\\secret.bin", foe::kErrAccessDenied},
      {"link.bin", foe::kErrAccessDenied},
      {"dangling.bin", foe::kErrAccessDenied},
      {"up", foe::kErrAccessDenied},
      {std::string("secret.bin\0.txt", 15), foe::kErrIllegal},
      {"", foe::kErrIllegal},
  };
  SlaveOptions o = with_files();
  o.device.foe_files.folder = t.store().string();
  FoeSlave s("hbm-clipx", o);
  for (const auto& c : cases) {
    SCOPED_TRACE("name '" + c.name + "'");
    EXPECT_EQ(s.read(c.name).error, c.code);
    // Every name is tried both ways, so a write through the dangling link must not create its
    // target either.
    EXPECT_EQ(s.write(c.name, pattern(10, 1)).error, c.code);
    EXPECT_FALSE(s.server().file(c.name));
  }
  EXPECT_EQ(TempFolder::get(t.path / "secret.bin"), pattern(40, 7)) << "nothing outside was written";
  EXPECT_EQ(TempFolder::get(t.store() / "sub" / "inner.bin"), pattern(40, 8));
  // The dangling link's target must still not exist after the write attempt.
  EXPECT_FALSE(fs::exists(t.path / "fresh.bin"));
  EXPECT_EQ(s.server().files().size(), 0u) << "links and folders are no files of the server";
}

// ---------------------------------------------------------------------------
// Faults

TEST(SimFoe, LostDataPacketComesAgainWhenTheMasterRepeatsItsAck) {
  FoeSlave s("hbm-clipx", with_files({{"a.bin", pattern(500)}}));
  // The reply carrying data packet 2 is withheld once.
  s.server().faults().lose_data_reply = 2;
  auto r = s.say(FoeSlave::msg(foe::kReadRequest, 0, bytes_of("a.bin")));
  ASSERT_EQ(FoeSlave::header(r), (FoeHeader{foe::kData, 1}));
  EXPECT_TRUE(s.say_unanswered(FoeSlave::msg(foe::kAck, 1))) << "packet 2 never comes";
  r = s.say(FoeSlave::msg(foe::kAck, 1));
  ASSERT_EQ(FoeSlave::header(r), (FoeHeader{foe::kData, 2}));
  const std::vector<uint8_t> file = pattern(500);
  // With a 116-byte room, packet 2 holds bytes 116 to 231 of the file.
  EXPECT_EQ(FoeSlave::payload(r), std::vector<uint8_t>(file.begin() + 116, file.begin() + 232));
  EXPECT_EQ(s.server().stats().withheld, 1u);
  // The fault struck once, so a whole new read runs clean.
  EXPECT_EQ(s.read("a.bin").data, pattern(500)) << "struck once";
}

TEST(SimFoe, LostAckComesAgainWhenTheMasterRepeatsItsPacket) {
  FoeSlave s("hbm-clipx", with_files());
  // The ack of data packet 2 is withheld once.
  s.server().faults().lose_ack = 2;
  // Three full packets and one byte make 4 packets, the last holding 1 byte.
  const std::vector<uint8_t> data = pattern(3 * s.write_room() + 1);
  auto chunk = [&](uint32_t n) {
    const std::size_t from = (n - 1) * s.write_room();
    // The last slice is cut at the end of the data, so chunk(4) holds one byte.
    return std::vector<uint8_t>(data.begin() + from, data.begin() + std::min(data.size(), from + s.write_room()));
  };
  s.say(FoeSlave::msg(foe::kWriteRequest, 0, bytes_of("a.bin")));
  ASSERT_EQ(FoeSlave::header(s.say(FoeSlave::msg(foe::kData, 1, chunk(1)))), (FoeHeader{foe::kAck, 1}));
  EXPECT_TRUE(s.say_unanswered(FoeSlave::msg(foe::kData, 2, chunk(2))));
  // The master repeats packet 2 and gets the withheld ack; the server must not append the packet a
  // second time.
  EXPECT_EQ(FoeSlave::header(s.say(FoeSlave::msg(foe::kData, 2, chunk(2)))), (FoeHeader{foe::kAck, 2}));
  for (uint32_t n = 3; n <= 4; ++n)
    EXPECT_EQ(FoeSlave::header(s.say(FoeSlave::msg(foe::kData, n, chunk(n)))), (FoeHeader{foe::kAck, n}));
  EXPECT_EQ(s.server().file("a.bin"), data) << "the repeated packet is not stored twice";
}

TEST(SimFoe, SlaveStopsAnsweringMidFileUntilTheNextRequest) {
  struct Case {
    const char* name;
    bool read;
  };
  // Each case is copied by value from the braced list.
  for (const Case c : {Case{"reading", true}, Case{"writing", false}}) {
    SCOPED_TRACE(c.name);
    FoeSlave s("hbm-clipx", with_files({{"a.bin", pattern(1000)}}));
    // After 3 data packets, sent in a read or received in a write, the slave answers nothing more
    // in that transfer.
    s.server().faults().stop_after = 3;
    if (c.read) {
      s.say(FoeSlave::msg(foe::kReadRequest, 0, bytes_of("a.bin")));
      // The request already brought packet 1, so acks 1 and 2 bring packets 2 and 3; ack 3 meets
      // the stop.
      for (uint32_t n = 1; n < 3; ++n) ASSERT_EQ(FoeSlave::header(s.say(FoeSlave::msg(foe::kAck, n))).value, n + 1);
      EXPECT_TRUE(s.say_unanswered(FoeSlave::msg(foe::kAck, 3)));
      EXPECT_TRUE(s.say_unanswered(FoeSlave::msg(foe::kAck, 3)));
    } else {
      s.say(FoeSlave::msg(foe::kWriteRequest, 0, bytes_of("b.bin")));
      for (uint32_t n = 1; n <= 3; ++n)
        ASSERT_EQ(FoeSlave::header(s.say(FoeSlave::msg(foe::kData, n, pattern(s.write_room())))).value, n);
      // Repeating the packet does not wake it; nor did the write get a file.
      EXPECT_TRUE(s.say_unanswered(FoeSlave::msg(foe::kData, 4, pattern(s.write_room()))));
      EXPECT_TRUE(s.say_unanswered(FoeSlave::msg(foe::kData, 4, pattern(s.write_room()))));
      EXPECT_FALSE(s.server().file("b.bin"));
    }
    // The master's abort draws no reply either, and the next request starts afresh.
    EXPECT_TRUE(s.say_unanswered(FoeSlave::msg(foe::kError, foe::kErrNotDefined)));
    EXPECT_EQ(s.read("a.bin").data, pattern(1000)) << "a new request is answered";
  }
}

TEST(SimFoe, DataPacketWithAWrongNumber) {
  FoeSlave s("hbm-clipx", with_files({{"a.bin", pattern(500)}}));
  // Data packet 2 goes out carrying number 3, with the bytes of packet 2.
  s.server().faults().wrong_packet_number = 2;
  s.say(FoeSlave::msg(foe::kReadRequest, 0, bytes_of("a.bin")));
  const auto r = s.say(FoeSlave::msg(foe::kAck, 1));
  EXPECT_EQ(FoeSlave::header(r), (FoeHeader{foe::kData, 3}));
  EXPECT_EQ(FoeSlave::payload(r).size(), s.read_room()) << "the bytes of packet 2";
  // Acking the number the packet carried is an ack of a packet not sent.
  EXPECT_EQ(FoeSlave::header(s.say(FoeSlave::msg(foe::kAck, 3))), (FoeHeader{foe::kError, foe::kErrPacketNumber}))
      << "acking the number it carried";
  EXPECT_EQ(s.read("a.bin").data, pattern(500)) << "struck once";
}

TEST(SimFoe, EndlessFileKeepsSendingFullPackets) {
  FoeSlave s("hbm-clipx", with_files({{"a.bin", pattern(150)}}));
  // The server keeps sending full packets past the end of the file, filling the bytes beyond it
  // with zeros.
  s.server().faults().endless = true;
  auto r = s.say(FoeSlave::msg(foe::kReadRequest, 0, bytes_of("a.bin")));
  std::vector<uint8_t> got;
  // 50 packets of 116 bytes run far past the 150-byte file; every one must be full.
  for (uint32_t n = 1; n <= 50; ++n) {
    ASSERT_EQ(FoeSlave::header(r), (FoeHeader{foe::kData, n}));
    const auto chunk = FoeSlave::payload(r);
    ASSERT_EQ(chunk.size(), s.read_room());
    got.insert(got.end(), chunk.begin(), chunk.end());
    r = s.say(FoeSlave::msg(foe::kAck, n));
  }
  std::vector<uint8_t> expected = pattern(150);
  expected.resize(got.size(), 0);
  EXPECT_EQ(got, expected) << "the file, then zeros";
}

TEST(SimFoe, ErrorReplyWhoseLengthCutsItsText) {
  FoeSlave s("hbm-clipx", with_files());
  // The error reply's length field claims less text than the reply carries.
  s.server().faults().truncated_error_text = true;
  const auto r = s.say(FoeSlave::msg(foe::kReadRequest, 0, bytes_of("missing.bin")));
  EXPECT_EQ(FoeSlave::header(r), (FoeHeader{foe::kError, foe::kErrNotFound}));
  // A length of 10 covers the 6-byte FoE header and 4 bytes of text, so payload() would yield "Not
  // ".
  EXPECT_EQ(wire::load_le16(&r[0]), 6 + 4) << "half of 'Not found'";
  // The full text still sits in bytes 12 to 20, and byte 21 is zero.
  EXPECT_EQ(std::string(r.begin() + 12, r.begin() + 21), "Not found") << "the rest lies beyond the length";
  EXPECT_EQ(r[21], 0);
}

// ---------------------------------------------------------------------------
// Firmware-sized files

TEST(SimFoe, FirmwareSizedFileCrossesBothMailboxSizes) {
  // 1 MiB of data: about 1036 packets through the 1012-byte room of "akd" and about 9040 through
  // the 116-byte room of the ClipX.
  const std::vector<uint8_t> firmware = pattern(1u << 20, 0x5A);
  for (const char* device : {"akd", "hbm-clipx"}) {
    SCOPED_TRACE(device);
    FoeSlave s(device, with_files());
    const Outcome wrote = s.write("fw.efw", firmware);
    ASSERT_EQ(wrote.error, 0u);
    ASSERT_EQ(wrote.broken, "");
    EXPECT_EQ(wrote.packets, static_cast<int>(firmware.size() / s.write_room() + 1));
    const Outcome got = s.read("fw.efw");
    EXPECT_EQ(got.broken, "");
    // Compares with ==, so a failure does not print both megabyte vectors.
    EXPECT_TRUE(got.data == firmware);
  }
}

// The server's own work per packet does not grow with the file: a write and
// a read back of 4 MiB cost per packet what they cost for 64 KiB (copying
// the file per packet would make the big one hundreds of times dearer).
TEST(SimFoe, ServerCostPerPacketDoesNotGrowWithTheFile) {
  // Drives a bare FoeServer with no slave or mailbox around it and returns the average wall time
  // per exchange for one write and one read back of size bytes.
  auto per_packet_ns = [](std::size_t size) {
    FoeServer server;
    FoeServer::Context ctx;
    ctx.write_mailbox = ctx.read_mailbox = 128;
    // The data room of one 128-byte packet after foe::kPacketOverhead is taken off.
    const std::size_t room = 128 - foe::kPacketOverhead;
    const std::vector<uint8_t> data = pattern(size);
    // One buffer reused for every message, so the loop itself allocates nothing per packet.
    std::vector<uint8_t> message(FoeHeader::kBytes + room);
    auto exchange = [&](FoeHeader h, const uint8_t* bytes, std::size_t n) {
      h.encode(message.data());
      std::copy(bytes, bytes + n, message.begin() + FoeHeader::kBytes);
      // Passes the header plus n bytes; acks pass a null pointer with n = 0, and the copy then
      // copies nothing.
      return server.request(ctx, message.data(), FoeHeader::kBytes + n);
    };
    const std::string name = "fw.efw";
    const auto start = std::chrono::steady_clock::now();
    exchange({foe::kWriteRequest, 0}, reinterpret_cast<const uint8_t*>(name.data()), name.size());
    uint32_t number = 1;
    // Stops after the first short packet, so number ends as the count of data packets written, the
    // empty closing packet included.
    for (std::size_t at = 0;; at += room, ++number) {
      const std::size_t n = std::min(room, size - at);
      exchange({foe::kData, number}, data.data() + at, n);
      if (n < room) break;
    }
    exchange({foe::kReadRequest, 0}, reinterpret_cast<const uint8_t*>(name.data()), name.size());
    // The read back has as many packets as the write, since both sides use 128 bytes, and so takes
    // number acks to finish.
    for (uint32_t n = 1; n <= number; ++n) exchange({foe::kAck, n}, nullptr, 0);
    const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(server.stats().files_read, 1u);
    EXPECT_EQ(server.file(name), data);
    // number packets each way: write packets plus read acks.
    return ns / (2.0 * number);
  };
  // The fastest of three runs of each size keeps noise from one slow run out of the comparison.
  double small = 1e18, big = 1e18;
  for (int run = 0; run < 3; ++run) {
    small = std::min(small, per_packet_ns(64u << 10));
    big = std::min(big, per_packet_ns(4u << 20));
  }
  // The big file is 64 times the small one. The bound allows 8 times the small cost plus 2000 ns,
  // far below the growth that copying the file per packet would bring.
  EXPECT_LT(big, 8 * small + 2000) << "per packet: " << big << " ns for 4 MiB, " << small << " ns for 64 KiB";
}

}  // namespace
}  // namespace velmora::sim::test
