// SII EEPROM interface: command protocol, busy time, 4/8-byte reads, write
// enable, NACK, error clearing, ownership and reload.
#include "sim_frame.h"

namespace velmora::sim::test {
namespace {

// Configured station address the FPRD/FPWR helpers target; number() gives the first slave this
// address, as the faults test shows with 0x1003 on the third of three slaves.
constexpr uint16_t kStation = 0x1001;
// EEPROM busy time in microseconds; options() feeds it to the slave, and the helpers advance
// exactly this long so each command has finished before they read its result.
constexpr int64_t kBusyUs = 300;

// A single-slave Line that is numbered at construction so kStation reaches it; the helpers wrap
// the register protocol at 0x0502 (control/status, then address) and 0x0508 (data).
struct Eeprom : Line {
  explicit Eeprom(const char* name = "el2828", SlaveOptions o = options()) : Line({name}, o) { number(); }
  static SlaveOptions options() {
    SlaveOptions o;
    // Converts to nanoseconds, so 300 µs becomes 300000 ns of busy time per command.
    o.eeprom_busy_ns = kBusyUs * 1000;
    return o;
  }
  // The command block: control word, then the word address.
  uint16_t command(uint16_t control, uint32_t word) {
    // One FPWR covers control and address together: command(0x0100, 8) sends 00 01 08 00 00 00,
    // little-endian, starting at 0x0502.
    std::vector<uint8_t> block = le16(control);
    auto a = le32(word);
    block.insert(block.end(), a.begin(), a.end());
    // Returns the working counter, so a caller can tell whether the slave accepted the block.
    return one({wire::FPWR, kStation, 0x0502, block}).wkc;
  }
  uint16_t status() {
    const auto d = one({wire::FPRD, kStation, 0x0502, {0, 0}}).data;
    return static_cast<uint16_t>(d[0] | (d[1] << 8));
  }
  // The data window starts at 0x0508; asking for 8 bytes returns the whole window even when the
  // model delivers only 4.
  std::vector<uint8_t> data(std::size_t n) { return one({wire::FPRD, kStation, 0x0508, std::vector<uint8_t>(n, 0)}).data; }
  std::vector<uint8_t> read(uint32_t word, std::size_t n) {
    // The data is fetched only after the busy time, because reading earlier returns zeros, as the
    // first test checks.
    command(0x0100, word);
    advance_us(kBusyUs);
    return data(n);
  }
  void write_word(uint32_t word, uint16_t value) {
    // The data goes in before the command, since the write starts at once and copies whatever the
    // data register holds; control 0x0201 sets bit 0, and the case table shows 0x0200 alone fails
    // with 0x4000.
    one({wire::FPWR, kStation, 0x0508, le16(value)});
    command(0x0201, word);
    advance_us(kBusyUs);
  }
};

std::vector<uint8_t> image_bytes(const char* name, uint32_t word, std::size_t n) {
  const SiiImage img = device(name);
  // A word address is doubled to get the byte offset, so word 0x0008 with n = 8 yields image bytes
  // 16 to 23; the caller keeps word*2+n inside the image.
  return std::vector<uint8_t>(img.bytes().begin() + word * 2, img.bytes().begin() + word * 2 + n);
}

TEST(SimEeprom, ReadIsBusyForItsTimeThenDeliversTheWords) {
  Eeprom e;
  e.command(0x0100, 0x0008);
  const uint16_t busy = e.status();
  EXPECT_TRUE(busy & 0x8000);
  EXPECT_EQ(busy & 0x0700, 0x0100) << "the command in progress reads back";
  EXPECT_EQ(e.data(8), std::vector<uint8_t>(8, 0)) << "no data before the read finished";
  // One microsecond short of the busy time must still show busy, which pins the completion to
  // exactly kBusyUs.
  e.advance_us(kBusyUs - 1);
  EXPECT_TRUE(e.status() & 0x8000);
  e.advance_us(1);
  const uint16_t done = e.status();
  EXPECT_EQ(done & 0xFF00, 0) << "idle, no errors";
  EXPECT_EQ(done & 0x0040, 0x0040) << "reads deliver 8 bytes";
  EXPECT_EQ(e.data(8), image_bytes("el2828", 0x0008, 8)) << "vendor id and product code";
}

TEST(SimEeprom, ReadSizeFollowsTheEscModel) {
  SlaveOptions four = Eeprom::options();
  four.esc.eeprom_read8 = false;
  Eeprom e("el2828", four);
  EXPECT_EQ(e.status() & 0x0040, 0);
  // With eeprom_read8 off, status bit 0x0040 is clear and only the first 4 bytes of the window are
  // filled, while the rest stay zero.
  auto got = e.read(0x000A, 8);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 4), image_bytes("el2828", 0x000A, 4));
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 4, got.end()), std::vector<uint8_t>(4, 0));
}

TEST(SimEeprom, CommandErrorsAndTheirClearing) {
  struct Case {
    const char* name;
    uint16_t control;
    uint32_t word;
    uint16_t error;
  };
  const std::vector<Case> cases = {
      {"write without write enable", 0x0200, 0x0010, 0x4000},
      {"write beyond the EEPROM", 0x0201, 0x0400, 0x2000},
      {"read beyond the EEPROM", 0x0100, 0x0400, 0x2000},
      {"two commands at once", 0x0300, 0x0010, 0x2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Eeprom e;
    // A fresh Eeprom for each case, plus a baseline of word 0x0010, lets the test prove the
    // failing command changed nothing.
    const auto before = e.read(0x0010, 2);
    e.command(c.control, c.word);
    e.advance_us(kBusyUs);
    EXPECT_EQ(e.status() & 0xF800, c.error);
    EXPECT_EQ(e.read(0x0010, 2), before) << "nothing was written";
    // The failing command is raised again so that the clearing below acts on a fresh error rather
    // than on whatever the intervening read left.
    e.command(c.control, c.word);
    e.advance_us(kBusyUs);
    e.command(0x0000, 0);  // "no command" clears the command error bits
    EXPECT_EQ(e.status() & 0xF800, 0);
  }
}

TEST(SimEeprom, WriteWithEnableChangesTheWordAndSurvivesPowerCycle) {
  Eeprom e;
  e.write_word(0x0010, 0xBEEF);
  // Mask 0xF801 takes in the error bits and bit 0, so this also checks that write enable drops
  // after the write.
  EXPECT_EQ(e.status() & 0xF801, 0) << "done, no error, write enable cleared";
  EXPECT_EQ(e.read(0x0010, 2), (std::vector<uint8_t>{0xEF, 0xBE}));
  e.seg.power_cycle(0);
  // The power cycle loses the station address, so it has to be assigned again before kStation
  // reaches the slave.
  e.number();
  EXPECT_EQ(e.read(0x0010, 2), (std::vector<uint8_t>{0xEF, 0xBE}));
}

TEST(SimEeprom, CommandsAndDataWritesAreIgnoredWhileBusy) {
  Eeprom e;
  e.command(0x0100, 0x0008);
  e.command(0x0100, 0x000A);  // ignored
  // 0x0504 is the address field of the command block; writing it while busy must not retarget the
  // running read.
  e.one({wire::FPWR, kStation, 0x0504, le32(0x0020)});
  e.advance_us(kBusyUs);
  EXPECT_EQ(e.data(4), image_bytes("el2828", 0x0008, 4));
  EXPECT_EQ(e.reg16(0, 0x0504), 0x0008);
}

TEST(SimEeprom, PdiOwnershipBlocksTheMasterUntilForcedBack) {
  Eeprom e;
  e.one({wire::FPWR, kStation, 0x0500, {0x01}});  // offer to the PDI
  // Writing 0x01 only offers the interface; the PDI has to claim it through the Esc before master
  // commands are ignored.
  e.seg.with_slave(0, [](Esc& esc) { esc.set_pdi_eeprom_access(true); });
  e.command(0x0100, 0x0008);
  EXPECT_EQ(e.status() & 0x8000, 0) << "command ignored: the PDI holds the interface";
  e.one({wire::FPWR, kStation, 0x0500, {0x02}});  // force back to EtherCAT
  EXPECT_EQ(e.reg8(0, 0x0501) & 0x01, 0);
  EXPECT_EQ(e.read(0x0008, 4), image_bytes("el2828", 0x0008, 4));
}

TEST(SimEeprom, ReloadTakesTheAliasOnlyWithAGoodChecksum) {
  Eeprom e;
  // Changing word 4 without updating the checksum in word 7 makes the reload fail, and the alias
  // register 0x0012 stays zero.
  e.write_word(0x0004, 0x0123);
  e.command(0x0400, 0);
  e.advance_us(kBusyUs);
  EXPECT_EQ(e.status() & 0x1800, 0x1800) << "checksum error, configuration not loaded";
  EXPECT_EQ(e.reg16(0, 0x0012), 0x0000);

  // The first 14 bytes are words 0 to 6; bytes 8 and 9 are word 4 in little-endian, so they become
  // 23 01, and their CRC is written to word 7.
  std::vector<uint8_t> area = image_bytes("el2828", 0, 14);
  area[8] = 0x23;
  area[9] = 0x01;
  e.write_word(0x0007, sii_crc8(area.data(), area.size()));
  e.command(0x0400, 0);
  e.advance_us(kBusyUs);
  EXPECT_EQ(e.status() & 0x1800, 0);
  EXPECT_EQ(e.reg16(0, 0x0012), 0x0123);
}

TEST(SimEeprom, LargeImageUsesTwoAddressBytesAndReadsWrapAtTheEnd) {
  Eeprom e("hbm-clipx");
  EXPECT_EQ(e.status() & 0x0080, 0x0080);
  // 0x07FF*2 = 4094, so bytes 0 and 1 are image bytes 4094 and 4095, and byte 2 wraps around to
  // image byte 0.
  const auto last = e.read(0x07FF, 8);  // last word, then words 0..2
  const auto img = device("hbm-clipx").bytes();
  EXPECT_EQ(last[0], img[4094]);
  EXPECT_EQ(last[2], img[0]);
}

TEST(SimEeprom, SlaveWithoutImageNacksEveryAccess) {
  Line line({});
  // An empty SiiImage gives a slave with no EEPROM; append returns its position, 0.
  ASSERT_EQ(line.seg.append(SiiImage(), {}), 0);
  line.number();
  for (uint16_t control : {uint16_t{0x0400}, uint16_t{0x0201}, uint16_t{0x0100}}) {
    // Control is sent little-endian with a two-byte zero address, for reload, write and read in
    // turn; none of them may leave busy set.
    line.one({wire::FPWR, kStation, 0x0502, {static_cast<uint8_t>(control), static_cast<uint8_t>(control >> 8), 0, 0}});
    line.advance_us(100);
    EXPECT_EQ(line.reg16(0, 0x0502) & 0x8000, 0);
  }
  EXPECT_EQ(line.reg16(0, 0x0502) & 0x3800, 0x3800) << "NACK, not loaded, checksum error";
  // The slave still answers ordinary register reads, so the missing EEPROM affects only the SII
  // interface.
  EXPECT_EQ(line.one({wire::BRD, 0, 0, {0}}).wkc, 1);
}

}  // namespace
}  // namespace velmora::sim::test
