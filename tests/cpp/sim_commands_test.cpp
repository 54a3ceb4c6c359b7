// Frame processing: every command with its addressing and working counter,
// datagram chains, exact lengths, and broken frames.
#include <random>

#include "sim_frame.h"

namespace velmora::sim::test {
namespace {

constexpr uint16_t kRam = 0x1000;

// Three slaves; slave i holds 0x10+i in the first RAM byte and 0x1001+i as
// station address.
struct ThreeSlaves : Line {
  ThreeSlaves() : Line({"ek1100", "el2004", "el2889"}) {
    number();
    for (int i = 0; i < 3; ++i) {
      const uint8_t v = static_cast<uint8_t>(0x10 + i);
      seg.write(i, kRam, &v, 1);
    }
  }
  std::vector<uint8_t> ram() { return {reg8(0, kRam), reg8(1, kRam), reg8(2, kRam)}; }
};

struct CommandCase {
  const char* name;
  uint8_t command;
  uint16_t adp;
  uint8_t data;
  uint16_t wkc;
  uint8_t data_back;
  uint16_t adp_back;
  std::vector<uint8_t> ram_after;  // first RAM byte of slaves 0, 1, 2
};

TEST(SimCommands, EachCommandAddressesReadsWritesAndCounts) {
  const std::vector<CommandCase> cases = {
      {"NOP", wire::NOP, 0, 0x80, 0, 0x80, 0, {0x10, 0x11, 0x12}},
      {"APRD second", wire::APRD, 0xFFFF, 0x00, 1, 0x11, 2, {0x10, 0x11, 0x12}},
      {"APRD beyond the line", wire::APRD, 0xFFFD, 0x00, 0, 0x00, 0, {0x10, 0x11, 0x12}},
      {"APWR third", wire::APWR, 0xFFFE, 0x55, 1, 0x55, 1, {0x10, 0x11, 0x55}},
      {"APRW first", wire::APRW, 0, 0x66, 3, 0x10, 3, {0x66, 0x11, 0x12}},
      {"FPRD", wire::FPRD, 0x1002, 0x00, 1, 0x11, 0x1002, {0x10, 0x11, 0x12}},
      {"FPRD unknown station", wire::FPRD, 0x2002, 0x00, 0, 0x00, 0x2002, {0x10, 0x11, 0x12}},
      {"FPWR", wire::FPWR, 0x1003, 0x77, 1, 0x77, 0x1003, {0x10, 0x11, 0x77}},
      {"FPRW", wire::FPRW, 0x1001, 0x88, 3, 0x10, 0x1001, {0x88, 0x11, 0x12}},
      {"BRD ORs all", wire::BRD, 0, 0x00, 3, 0x13, 3, {0x10, 0x11, 0x12}},
      {"BWR", wire::BWR, 0, 0x44, 3, 0x44, 3, {0x44, 0x44, 0x44}},
      // Each slave writes the data as it arrives and passes it on ORed with its own.
      {"BRW", wire::BRW, 0, 0x40, 9, 0x53, 3, {0x40, 0x50, 0x51}},
      // The addressed slave reads, the others write what reaches them.
      {"ARMW second reads", wire::ARMW, 0xFFFF, 0x99, 3, 0x11, 2, {0x99, 0x11, 0x11}},
      {"FRMW first reads", wire::FRMW, 0x1001, 0x99, 3, 0x10, 0x1001, {0x10, 0x10, 0x10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThreeSlaves line;
    const Dg back = line.one({c.command, c.adp, kRam, {c.data}});
    EXPECT_EQ(back.wkc, c.wkc);
    ASSERT_EQ(back.data.size(), 1u);
    EXPECT_EQ(back.data[0], c.data_back);
    EXPECT_EQ(back.adp, c.adp_back);
    EXPECT_EQ(line.ram(), c.ram_after);
  }
}

TEST(SimCommands, DatagramChainIsProcessedUpToTheLastMoreFollowsBit) {
  ThreeSlaves line;
  std::vector<uint8_t> f = build_frame({{wire::FPRD, 0x1001, kRam, {0}}, {wire::FPRD, 0x1003, kRam, {0}}});
  // Append a third datagram the chain does not announce: it must stay untouched.
  const std::vector<uint8_t> tail = build_frame({{wire::BWR, 0, kRam, {0x5A}}});
  f.insert(f.end(), tail.begin() + wire::kFrameFirstDatagram, tail.end());
  ASSERT_GE(line.seg.process(f.data(), f.size()).end, 0);
  const auto dgs = parse_frame(f);
  ASSERT_EQ(dgs.size(), 2u);
  EXPECT_EQ(dgs[0].data[0], 0x10);
  EXPECT_EQ(dgs[1].data[0], 0x12);
  EXPECT_EQ(dgs[0].wkc + dgs[1].wkc, 2);
  EXPECT_EQ(line.ram(), (std::vector<uint8_t>{0x10, 0x11, 0x12}));
  const std::size_t third_wkc = f.size() - 2;
  EXPECT_EQ(wire::load_le16(&f[third_wkc]), 0);
}

TEST(SimCommands, DataLengthIsHonouredExactly) {
  ThreeSlaves line;
  // One byte written to the station address changes only its low byte.
  EXPECT_EQ(line.one({wire::FPWR, 0x1002, 0x0010, {0x34}}).wkc, 1);
  EXPECT_EQ(line.reg16(1, 0x0010), 0x1034);
  // Three bytes read from 0x0010: station address and the alias's low byte,
  // followed by the working counter where it belongs.
  const Dg back = line.one({wire::FPRD, 0x1034, 0x0010, {0xEE, 0xEE, 0xEE}});
  EXPECT_EQ(back.data, (std::vector<uint8_t>{0x34, 0x10, 0x00}));
  EXPECT_EQ(back.wkc, 1);
  // A zero-length datagram is addressed and counted.
  EXPECT_EQ(line.one({wire::BRD, 0, 0x0000, {}}).wkc, 3);
}

TEST(SimCommands, ConfiguredAddressMatchesAliasOnlyWhenEnabled) {
  SlaveOptions with_alias;
  with_alias.alias = 0x0BEE;
  Line line({"el2828"}, with_alias);
  line.number();
  EXPECT_EQ(line.reg16(0, 0x0012), 0x0BEE) << "alias loaded from SII word 4";
  EXPECT_EQ(line.one({wire::FPRD, 0x0BEE, 0x0000, {0}}).wkc, 0);
  EXPECT_EQ(line.one({wire::FPWR, 0x1001, 0x0103, {0x01}}).wkc, 1);
  EXPECT_EQ(line.one({wire::FPRD, 0x0BEE, 0x0000, {0}}).wkc, 1);
  EXPECT_EQ(line.one({wire::FPRD, 0x1001, 0x0000, {0}}).wkc, 1) << "station address still matches";
}

TEST(SimCommands, LogicalCommandsMoveBitsThroughFmmusAndCount) {
  // Slave 0 maps logical 0x10000.4-7 to physical 0x1000.0-3 for writing (an
  // output nibble), slave 1 maps logical 0x10000.0-3 to 0x1000.4-7 for
  // reading and 0x10001 (whole byte) to 0x1001 for writing.
  Line line({"el2004", "el2004"});
  line.number();
  auto fmmu = [&](uint16_t station, int index, uint32_t logical, uint16_t length, uint8_t start_bit,
                  uint8_t stop_bit, uint16_t physical, uint8_t phys_bit, uint8_t type) {
    std::vector<uint8_t> r(16, 0);
    wire::store_le32(&r[0], logical);
    wire::store_le16(&r[4], length);
    r[6] = start_bit;
    r[7] = stop_bit;
    wire::store_le16(&r[8], physical);
    r[10] = phys_bit;
    r[11] = type;
    r[12] = 1;
    ASSERT_EQ(line.one({wire::FPWR, station, static_cast<uint16_t>(0x0600 + 16 * index), r}).wkc, 1);
  };
  fmmu(0x1001, 0, 0x10000, 1, 4, 7, 0x1000, 0, 0x02);
  fmmu(0x1002, 0, 0x10000, 1, 0, 3, 0x1000, 4, 0x01);
  fmmu(0x1002, 1, 0x10001, 1, 0, 7, 0x1001, 0, 0x02);
  const uint8_t in = 0xA0;  // slave 1's input nibble lives in its 0x1000 bits 4-7
  line.seg.write(1, 0x1000, &in, 1);

  auto logical = [&](uint8_t cmd, std::vector<uint8_t> data) {
    Dg d{cmd, 0, 0, std::move(data)};
    d.adp = 0x0000;
    d.ado = 0x0001;  // logical address 0x00010000
    return line.one(d);
  };
  struct Case { const char* name; uint8_t cmd; uint16_t wkc; uint8_t byte0_back; uint8_t out0; uint8_t out1; };
  const std::vector<Case> cases = {
      {"LRD: only the reader counts", wire::LRD, 1, 0x3A, 0x00, 0x00},
      {"LWR: each writer counts 1", wire::LWR, 2, 0x35, 0x03, 0xC4},
      {"LRW: read 1 + write 2 + write 2", wire::LRW, 5, 0x3A, 0x03, 0xC4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint8_t zero[2] = {0, 0};
    line.seg.write(0, 0x1000, zero, 1);
    line.seg.write(1, 0x1001, zero, 1);
    const Dg back = logical(c.cmd, {0x35, 0xC4});
    EXPECT_EQ(back.wkc, c.wkc);
    EXPECT_EQ(back.data[0], c.byte0_back);
    EXPECT_EQ(line.reg8(0, 0x1000) & 0x0F, c.out0);
    EXPECT_EQ(line.reg8(1, 0x1001), c.out1);
  }
  // A datagram outside every FMMU is not counted.
  Dg miss{wire::LRW, 0x0000, 0x0002, {0}};
  EXPECT_EQ(line.one(miss).wkc, 0);
}

struct BrokenCase {
  const char* name;
  std::vector<uint8_t> frame;
};

TEST(SimCommands, BrokenFramesNeverComeBackAndTouchNothing) {
  const std::vector<uint8_t> good = build_frame({{wire::BWR, 0, 0x1000, {0x77}}, {wire::BRD, 0, 0x1000, {0}}});
  auto cut = [&](std::size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + n); };
  auto with_len = [&](std::size_t dg_offset, uint16_t len) {
    std::vector<uint8_t> f = good;
    wire::store_le16(&f[dg_offset + wire::kDgLength], len);
    return f;
  };
  const std::size_t second = wire::kFrameFirstDatagram + wire::kDgHeaderBytes + 1 + wire::kDgWkcBytes;
  const std::vector<BrokenCase> cases = {
      {"only an Ethernet header", cut(wire::kEthHeaderBytes)},
      {"EtherCAT header cut", cut(wire::kEthHeaderBytes + 1)},
      {"datagram header cut", cut(wire::kFrameFirstDatagram + 6)},
      {"last working counter cut", cut(good.size() - 1)},
      {"first length runs past the end", with_len(wire::kFrameFirstDatagram, 0x8000 | 200)},
      {"last length runs past the end", with_len(second, 0x7FF)},
      {"more-follows with nothing after", with_len(second, 0x8001)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Line line({"ek1100", "el2004"});
    std::vector<uint8_t> f = c.frame;
    EXPECT_EQ(line.seg.process(f.data(), f.size()).end, -1);
    EXPECT_EQ(line.reg8(0, 0x1000), 0) << "no write of a broken frame takes effect";
    EXPECT_EQ(line.reg8(1, 0x1000), 0);
    EXPECT_EQ(line.reg8(0, 0x0300), 1) << "invalid frame counter of port 0";
    EXPECT_EQ(line.reg8(1, 0x0300), 0);
  }
}

TEST(SimCommands, NonEtherCatFramesAreDestroyedAndUnknownCommandsPassUntouched) {
  Line line({"ek1100", "el2004"});
  std::vector<uint8_t> f = build_frame({{wire::BRD, 0, 0, {0}}});
  wire::store_be16(&f[wire::kEthTypeOffset], 0x0800);
  EXPECT_EQ(line.seg.process(f.data(), f.size()).end, -1);

  const auto back = line.send({{0x3F, 0x1234, 0x5678, {0xAB}}, {wire::BRD, 0, 0x0000, {0}}});
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].adp, 0x1234);
  EXPECT_EQ(back[0].data[0], 0xAB);
  EXPECT_EQ(back[0].wkc, 0);
  EXPECT_EQ(back[1].wkc, 2);
}

TEST(SimCommands, ProcessedFramesMarkTheSourceAddressLocallyAdministered) {
  Line line({"el2004"});
  std::vector<uint8_t> f = build_frame({{wire::NOP, 0, 0, {}}});
  f[wire::kEthSourceOffset] = 0x00;
  ASSERT_EQ(line.seg.process(f.data(), f.size()).end, 0);
  EXPECT_EQ(f[wire::kEthSourceOffset], 0x02);
}

TEST(SimCommands, EventRequestsAreOredIntoTheIrqField) {
  Line line({"akd"});
  line.number();
  line.one({wire::FPWR, 0x1001, 0x0200, le16(0x0008)});  // AL status event enabled
  line.one({wire::FPWR, 0x1001, 0x0120, {0x03}});         // illegal: INIT -> BOOT w/o mailbox, status changes
  line.advance_us(2000);
  std::vector<uint8_t> f = build_frame({{wire::NOP, 0, 0, {}}});
  line.seg.process(f.data(), f.size());
  EXPECT_EQ(wire::load_le16(&f[wire::kFrameFirstDatagram + wire::kDgIrq]) & 0x0008, 0x0008);
  line.one({wire::FPRD, 0x1001, 0x0130, {0, 0}});  // reading AL status clears the event
  f = build_frame({{wire::NOP, 0, 0, {}}});
  line.seg.process(f.data(), f.size());
  EXPECT_EQ(wire::load_le16(&f[wire::kFrameFirstDatagram + wire::kDgIrq]) & 0x0008, 0);
}

// Random and mutated frames: the engine must neither crash nor read outside
// the frame (run under a sanitizer to see the latter).
TEST(SimCommands, SurvivesRandomAndMutatedFrames) {
  Line line({"ek1100", "el2004", "akd"});
  std::mt19937 rng(7);
  const std::vector<uint8_t> seed = build_frame({{wire::FPRW, 0, 0x0120, {2, 0}},
                                                 {wire::LRW, 0, 0, std::vector<uint8_t>(20, 0)},
                                                 {wire::APWR, 0, 0x0502, {0, 1, 0, 0}}});
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> f;
    if (i % 2) {
      f.resize(rng() % 200);
      for (auto& b : f) b = static_cast<uint8_t>(rng());
      if (f.size() >= 14) wire::store_be16(&f[wire::kEthTypeOffset], wire::kEtherTypeEcat);
    } else {
      f = seed;
      for (int k = 0; k < 4; ++k) f[rng() % f.size()] = static_cast<uint8_t>(rng());
      f.resize(rng() % (f.size() + 1));
    }
    line.seg.process(f.data(), f.size());
  }
  EXPECT_EQ(line.one({wire::BRD, 0, 0, {0}}).wkc, 3);
}

}  // namespace
}  // namespace velmora::sim::test
