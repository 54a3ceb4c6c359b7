// Every real device image loads; its slave answers with the identity,
// mailbox words and ports the devices README states, read over the wire
// through the EEPROM interface.
#include <filesystem>
#include <set>

#include "sim_frame.h"

namespace velmora::sim::test {
namespace {

// One row of expected facts per device image, keyed by the image's file stem. The numeric fields
// are compared with SII dwords and registers read from the running segment.
struct DeviceFacts {
  const char* file;
  uint32_t vendor, product, revision;
  // The two offset and size pairs are the low and high halves of the SII dwords at word addresses
  // 0x18 and 0x1A, for example akd's 0x1800 and 1024. Protocols is the low half of the dword at
  // 0x1C.
  uint16_t rx_offset, rx_size, tx_offset, tx_size, protocols;
  uint8_t port_descriptor;  // register 0x0007 from the SII ports
  bool config_ok;           // header checksum
};

// From the devices README (summary table and per-device facts).
const std::vector<DeviceFacts> kDevices = {
    {"ek1100", 0x2, 0x044C2C52, 0x00120000, 0, 0, 0, 0, 0x0000, 0x3B, true},
    {"el2004", 0x2, 0x07D43052, 0x00100000, 0, 0, 0, 0, 0x0000, 0x0A, true},
    {"el2262", 0x2, 0x08D63052, 0x00030000, 0, 0, 0, 0, 0x0000, 0x0A, true},
    {"el2828", 0x2, 0x0B0C3052, 0x00110000, 0, 0, 0, 0, 0x0000, 0x0A, true},
    {"el2889", 0x2, 0x0B493052, 0x00110000, 0, 0, 0, 0, 0x0000, 0x0A, true},
    {"akd", 0x6A, 0x00414B44, 0x00000002, 0x1800, 1024, 0x1C00, 1024, 0x000E, 0x0F, true},
    // No general category by the strict walk: two MII ports assumed.
    {"akd-null-strings", 0x6A, 0x00414B44, 0x00000002, 0x1800, 1024, 0x1C00, 1024, 0x000E, 0x0F, true},
    {"hbm-clipx", 0x11D, 0x00000F01, 0x00000001, 0x1000, 128, 0x1080, 128, 0x000C, 0x0F, true},
    {"empty-eeprom", 0x1, 0x0, 0x0, 0, 0, 0, 0, 0x0000, 0x0F, false},
};

// Reads SII words through the slave's EEPROM registers with APWR/APRD.
uint32_t sii_dword(Line& line, uint16_t position, uint32_t word) {
  // One APWR at 0x0502 carries the 16-bit value 0x0100 followed by the 32-bit word address, so the
  // address lands at 0x0504. After 100 µs of simulated time, a four-byte APRD at 0x0508 returns
  // the dword, read little-endian. A working counter other than 1 means no slave sat at that
  // position; it fails the test without stopping it.
  std::vector<uint8_t> block = le16(0x0100);
  auto a = le32(word);
  block.insert(block.end(), a.begin(), a.end());
  EXPECT_EQ(line.one({wire::APWR, position, 0x0502, block}).wkc, 1);
  line.advance_us(100);
  const auto d = line.one({wire::APRD, position, 0x0508, {0, 0, 0, 0}}).data;
  return wire::load_le32(d.data());
}

// Keeps the table and the directory in step. The set of .bin stems must equal the set of table
// names, so both an image without a row and a row without an image fail. Files with other
// extensions are ignored.
TEST(SimDevices, EveryImageInTheDirectoryIsInTheTable) {
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(VELMORA_DEVICES_DIR))
    if (entry.path().extension() == ".bin") files.insert(entry.path().stem().string());
  std::set<std::string> known;
  for (const auto& d : kDevices) known.insert(d.file);
  EXPECT_EQ(files, known);
}

TEST(SimDevices, EachSlaveAnswersWithItsDevicesIdentityMailboxAndPorts) {
  // All devices in one line, so that auto-increment reaches each in turn.
  std::vector<std::string> names;
  for (const auto& d : kDevices) names.push_back(d.file);
  Line line(names);
  // This is an ASSERT because the loop below addresses slaves by table position and would reach
  // missing slaves if the count differed.
  ASSERT_EQ(line.seg.slave_count(), static_cast<int>(kDevices.size()));
  // Every slave counts a broadcast read, so its working counter equals the number of slaves.
  EXPECT_EQ(line.one({wire::BRD, 0, 0x0000, {0}}).wkc, kDevices.size());
  for (std::size_t i = 0; i < kDevices.size(); ++i) {
    const DeviceFacts& d = kDevices[i];
    SCOPED_TRACE(d.file);
    // The auto-increment position of the i-th slave: 0, then 0xFFFF, 0xFFFE and so on, since the
    // negation wraps in 16 bits.
    const uint16_t pos = static_cast<uint16_t>(-static_cast<int>(i));
    EXPECT_EQ(sii_dword(line, pos, 0x08), d.vendor);
    EXPECT_EQ(sii_dword(line, pos, 0x0A), d.product);
    EXPECT_EQ(sii_dword(line, pos, 0x0C), d.revision);
    const uint32_t rx = sii_dword(line, pos, 0x18);
    const uint32_t tx = sii_dword(line, pos, 0x1A);
    EXPECT_EQ(rx & 0xFFFF, d.rx_offset);
    EXPECT_EQ(rx >> 16, d.rx_size);
    EXPECT_EQ(tx & 0xFFFF, d.tx_offset);
    EXPECT_EQ(tx >> 16, d.tx_size);
    EXPECT_EQ(sii_dword(line, pos, 0x1C) & 0xFFFF, d.protocols);
    EXPECT_EQ(line.one({wire::APRD, pos, 0x0007, {0}}).data[0], d.port_descriptor);
    // reg16 reads the register from the simulated slave by index, not through a frame. The 0x0800
    // bit of 0x0502 must be clear exactly when the row's header checksum is good, so among these
    // rows only empty-eeprom expects it set.
    const uint16_t eeprom_status = static_cast<uint16_t>(line.reg16(static_cast<int>(i), 0x0502));
    EXPECT_EQ((eeprom_status & 0x0800) == 0, d.config_ok);
    // Bit 0 of 0x0110 must follow the same checksum flag.
    EXPECT_EQ((line.reg16(static_cast<int>(i), 0x0110) & 1) == 1, d.config_ok) << "PDI operational";
  }
}

TEST(SimDevices, ImageParsingMatchesTheReadme) {
  // The out and in arrays are compared whole. A short initializer such as {0, 0, 32} leaves the
  // other slots zero, so any extra nonzero slot fails.
  struct Case { const char* file; std::size_t sms; std::array<uint32_t, 8> out; std::array<uint32_t, 8> in; bool general; };
  const std::vector<Case> cases = {
      {"el2004", 1, {4}, {}, true},
      {"el2262", 3, {53, 53}, {0, 0, 32}, true},
      {"el2889", 2, {8, 8}, {}, true},
      {"akd", 4, {0, 0, 48}, {0, 0, 0, 48}, true},
      {"akd-null-strings", 0, {}, {}, false},
      {"hbm-clipx", 4, {}, {}, true},
      {"empty-eeprom", 0, {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const SiiImage img = device(c.file);
    EXPECT_EQ(img.sync_managers().size(), c.sms);
    EXPECT_EQ(img.output_bits(), c.out);
    EXPECT_EQ(img.input_bits(), c.in);
    EXPECT_EQ(img.has_general(), c.general);
  }
  // at() turns a missing third sync manager into a failure instead of a read past the end.
  EXPECT_EQ(device("hbm-clipx").sync_managers().at(2).length, 200);
  EXPECT_EQ(device("el2004").first_string(), "EL2004");
}

// The group, image, order and name string indexes of an image's general category.
std::array<uint8_t, 4> general_indexes(const std::vector<uint8_t>& bytes) {
  // The category list starts at word kFirstCategory, hence the byte offset ×2. Each header holds a
  // type word and a size in words, and the walk skips 4 header bytes plus that size. The result is
  // all zeros when the end marker comes first, the bytes run out, or the general category is cut
  // short.
  for (std::size_t at = sii::kFirstCategory * 2; at + 4 <= bytes.size();) {
    const uint16_t type = wire::load_le16(&bytes[at]);
    const std::size_t size = wire::load_le16(&bytes[at + 2]) * 2u;
    if (type == sii::kCategoryEnd) break;
    if (type == sii::kCatGeneral && at + 8 <= bytes.size()) return {bytes[at + 4], bytes[at + 5], bytes[at + 6], bytes[at + 7]};
    at += 4 + size;
  }
  return {};
}

TEST(SimDevices, DerivedImagesTakeTheirOwnGroupOrderAndNameStrings) {
  // el2004: group 2 "DigOut", order 1 "EL2004", name 4, nine strings.
  std::vector<uint8_t> shared = device("el2004").bytes();
  std::array<uint8_t, 4> g = general_indexes(shared);
  // This is an ASSERT because the loop below walks without bounds checks and stops only at a
  // general category, which a nonzero result here proves exists.
  ASSERT_EQ(g, (std::array<uint8_t, 4>{2, 0, 1, 4}));
  // The same image with its name pointing to the order number's string.
  for (std::size_t at = sii::kFirstCategory * 2;; at += 4 + wire::load_le16(&shared[at + 2]) * 2u) {
    if (wire::load_le16(&shared[at]) != sii::kCatGeneral) continue;
    // Points the name index at string 1, the one the order index already uses, so order and name
    // share one string.
    shared[at + 4 + sii::kGeneralNameIndex] = 1;
    break;
  }
  struct Case {
    const char* name;
    SiiImage base;
    std::optional<std::string> group, order, device_name;
    std::array<uint8_t, 4> indexes;  // group, image, order, name afterwards
    std::vector<std::string> strings;  // the first strings afterwards
    std::size_t count;
  };
  // In the third case the order becomes "X1" in string 1, so the name, which shared it, must move
  // to a new tenth string and the count rises from 9 to 10. In the fourth, hbm-clipx had group
  // index 0; the group is appended as string 4.
  const std::vector<Case> cases = {
      {"each in place of the string it replaces", device("el2004"), "DigIn", "DI4", "DI4 4-channel digital input",
       {2, 0, 1, 4}, {"DI4", "DigIn", "Digitale Ausgangklemmen (EL2xxx)", "DI4 4-channel digital input", "Channel 1"}, 9},
      {"only the order number", device("el2004"), std::nullopt, "DI4", std::nullopt,
       {2, 0, 1, 4}, {"DI4", "DigOut", "Digitale Ausgangklemmen (EL2xxx)", "EL2004 4K. Dig. Ausgang 24V, 0.5A"}, 9},
      {"a name that shared the order number's string moves to a new one", SiiImage(shared), std::nullopt, "X1",
       "X1 terminal", {2, 0, 1, 10}, {"X1", "DigOut"}, 10},
      {"a group where the category points to none", device("hbm-clipx"), "Measuring", std::nullopt, std::nullopt,
       {4, 1, 2, 3}, {}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SiiPatch p;
    p.group = c.group;
    p.order = c.order;
    p.name = c.device_name;
    const SiiImage image = derive_image(c.base, p);
    const std::array<uint8_t, 4> got = general_indexes(image.bytes());
    EXPECT_EQ(got, c.indexes);
    // This is an ASSERT because the lookups below index strings by the reported indexes.
    ASSERT_EQ(image.strings().size(), c.count);
    for (std::size_t i = 0; i < c.strings.size(); ++i) EXPECT_EQ(image.strings()[i], c.strings[i]) << "string " << i + 1;
    // String indexes are one-based, so index 1 is strings()[0].
    if (c.group) EXPECT_EQ(image.strings()[got[0] - 1u], *c.group);
    if (c.order) EXPECT_EQ(image.strings()[got[2] - 1u], *c.order);
    // Without a new name, the derived image keeps its base's device name.
    EXPECT_EQ(image.device_name(), c.device_name.value_or(c.base.device_name()));
    // Whatever moved, the name index must still resolve to the device name.
    EXPECT_EQ(image.strings()[got[3] - 1u], image.device_name());
  }
}

}  // namespace
}  // namespace velmora::sim::test
