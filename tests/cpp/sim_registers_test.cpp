// Register file: reset values, read-only registers, write masks, sync manager
// locking, error counters, ESC reset.
#include "sim_frame.h"

namespace velmora::sim::test {
namespace {

// number() gives the first slave this station address, so FPRD and FPWR to it reach the EK1100.
constexpr uint16_t kStation = 0x1001;

TEST(SimRegisters, ResetValuesAfterPowerUp) {
  Line line({"ek1100"});
  struct Case { uint16_t address; int width; uint32_t value; const char* name; };
  const std::vector<Case> cases = {
      {0x0000, 1, 0x11, "type"},
      {0x0004, 1, 8, "FMMUs"},
      {0x0005, 1, 8, "sync managers"},
      {0x0006, 1, 8, "RAM kilobytes"},
      {0x0007, 1, 0x3B, "ports: MII, EBUS, MII, none"},
      {0x0010, 2, 0x0000, "station address"},
      {0x0100, 4, 0x00070001, "DL control"},
      {0x0120, 2, 0x0001, "AL control"},
      {0x0130, 2, 0x0001, "AL status INIT"},
      {0x0134, 2, 0x0000, "AL status code"},
      {0x0140, 2, 0x0D00, "PDI control from SII word 0"},
      {0x0400, 2, 0x09C2, "watchdog divider"},
      {0x0410, 2, 0x03E8, "PDI watchdog"},
      {0x0420, 2, 0x03E8, "process data watchdog"},
      {0x0930, 2, 0x1000, "DC speed counter start"},
      {0x0934, 2, 0x0C04, "DC filter depths: system time difference 4, speed counter 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer is filled with 0xAA, so a byte that the read left untouched would show.
    const Dg back = line.one({wire::APRD, 0, c.address, std::vector<uint8_t>(c.width, 0xAA)});
    uint32_t v = 0;
    // Assembles the register little endian from its width in bytes.
    for (int i = 0; i < c.width; ++i) v |= static_cast<uint32_t>(back.data[i]) << (8 * i);
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(back.wkc, 1);
  }
  EXPECT_TRUE(line.reg16(0, 0x0008) & reg::kFeatureDc);
}

TEST(SimRegisters, WritesObeyTheMasksButAlwaysCount) {
  struct Case { uint16_t address; std::vector<uint8_t> write; std::vector<uint8_t> after; const char* name; };
  // Only the bits in a register's write mask take, as the DL control write of all ones shows. 8 KB
  // of RAM from 0x1000 end at 0x2FFF, so 0x3000 reads 0.
  const std::vector<Case> cases = {
      {0x0000, {0xFF}, {0x11}, "type is read-only"},
      {0x0012, {0x34, 0x12}, {0x00, 0x00}, "alias is read-only for the master"},
      {0x0130, {0x08, 0x00}, {0x01, 0x00}, "AL status is read-only"},
      {0x0100, {0xFF, 0xFF, 0xFF, 0xFF}, {0x03, 0xFF, 0x4F, 0x01}, "DL control bits"},
      {0x0400, {0x34, 0x12}, {0x34, 0x12}, "watchdog divider"},
      {0x0F00, {0x5A}, {0x5A}, "digital outputs"},
      {0x0E00, {0x5A}, {0x00}, "reserved"},
      {0x2FFF, {0x5A}, {0x5A}, "last byte of process RAM"},
      {0x3000, {0x5A}, {0x00}, "beyond the RAM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Line line({"ek1100"});
    line.number();
    // The working counter is 1 even where nothing of the write took.
    EXPECT_EQ(line.one({wire::FPWR, kStation, c.address, c.write}).wkc, 1);
    EXPECT_EQ(line.one({wire::FPRD, kStation, c.address, std::vector<uint8_t>(c.after.size(), 0xAA)}).data,
              c.after);
  }
}

TEST(SimRegisters, SyncManagerIsFixedWhileEnabled) {
  Line line({"ek1100"});
  line.number();
  // The first write sets up SM0 at 0x1000, 0x80 bytes long, with byte 6 = 1 enabling it. The
  // second write, to 0x1100, is ignored, as the checks show.
  line.one({wire::FPWR, kStation, 0x0800, {0x00, 0x10, 0x80, 0x00, 0x26, 0x00, 0x01, 0x00}});
  line.one({wire::FPWR, kStation, 0x0800, {0x00, 0x11, 0x40, 0x00, 0x22, 0x00, 0x01, 0x00}});
  EXPECT_EQ(line.reg16(0, 0x0800), 0x1000);
  EXPECT_EQ(line.reg16(0, 0x0802), 0x0080);
  // Clearing the enable byte unlocks the start address for the next write.
  line.one({wire::FPWR, kStation, 0x0806, {0x00}});
  line.one({wire::FPWR, kStation, 0x0800, {0x00, 0x11}});
  EXPECT_EQ(line.reg16(0, 0x0800), 0x1100);
  // A sync manager the ESC does not have is not writable.
  SlaveOptions small;
  small.esc.sync_managers = 2;
  Line two({"ek1100"}, small);
  two.number();
  // With 2 sync managers, SM2 at 0x0810 does not exist and keeps reading 0.
  two.one({wire::FPWR, kStation, 0x0810, {0x00, 0x10}});
  EXPECT_EQ(two.reg16(0, 0x0810), 0);
}

TEST(SimRegisters, ErrorCountersCountBrokenFramesAndClearOnWrite) {
  Line line({"ek1100", "el2004"});
  line.number();
  std::vector<uint8_t> broken = build_frame({{wire::BRD, 0, 0, {0}}});
  // A frame one byte shorter than the one build_frame made.
  broken.pop_back();
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> f = broken;
    // Each pass gets a fresh copy, since process takes the bytes writable.
    line.seg.process(f.data(), f.size());
  }
  // The first slave's counter at 0x0300 went up once for each of the three broken frames.
  EXPECT_EQ(line.one({wire::FPRD, kStation, 0x0300, {0, 0}}).data, (std::vector<uint8_t>{3, 0}));
  // Writing any value clears the counter.
  line.one({wire::FPWR, kStation, 0x0300, {0x55}});
  EXPECT_EQ(line.reg8(0, 0x0300), 0);
}

TEST(SimRegisters, EscResetSequenceResetsTheSlave) {
  Line line({"ek1100"});
  line.number();
  line.one({wire::FPWR, kStation, 0x0120, {0x02, 0}});
  ASSERT_EQ(line.reg8(0, 0x0130), 0x02);
  // The reset takes 'R', 'E' and 'S' written to 0x0040 in turn; after the first two the station
  // address still stands.
  for (uint8_t c : {'R', 'E'}) line.one({wire::FPWR, kStation, 0x0040, {c}});
  EXPECT_EQ(line.reg16(0, 0x0010), kStation) << "not yet";
  line.one({wire::FPWR, kStation, 0x0040, {'S'}});
  EXPECT_EQ(line.reg16(0, 0x0010), 0);
  EXPECT_EQ(line.reg8(0, 0x0130), 0x01);
}

}  // namespace
}  // namespace velmora::sim::test
