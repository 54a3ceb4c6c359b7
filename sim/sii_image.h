// An SII (slave information interface) EEPROM image and what an emulated
// slave takes from it: the ESC configuration area (words 0-7), identity,
// mailbox layout, and the categories that describe ports, sync managers and
// process data. Parsing is bounded by the image and by the declared EEPROM
// size; a malformed image yields fewer facts, never a failure.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::sim {

// Word addresses of the fixed SII area (all values 16-bit little-endian words).
namespace sii {
inline constexpr int kPdiControl = 0x0000;
inline constexpr int kPdiConfig = 0x0001;
inline constexpr int kSyncImpulseLength = 0x0002;
inline constexpr int kPdiConfigExtended = 0x0003;
inline constexpr int kStationAlias = 0x0004;
inline constexpr int kChecksum = 0x0007;    // low byte: CRC-8 over words 0-6
inline constexpr int kConfigAreaBytes = 14; // bytes covered by the checksum
inline constexpr int kVendorId = 0x0008;    // 2 words each
inline constexpr int kProductCode = 0x000A;
inline constexpr int kRevision = 0x000C;
inline constexpr int kSerial = 0x000E;
inline constexpr int kBootRxMailboxOffset = 0x0014;
inline constexpr int kBootRxMailboxSize = 0x0015;
inline constexpr int kBootTxMailboxOffset = 0x0016;
inline constexpr int kBootTxMailboxSize = 0x0017;
inline constexpr int kRxMailboxOffset = 0x0018;  // master -> slave
inline constexpr int kRxMailboxSize = 0x0019;
inline constexpr int kTxMailboxOffset = 0x001A;  // slave -> master
inline constexpr int kTxMailboxSize = 0x001B;
inline constexpr int kMailboxProtocols = 0x001C;
inline constexpr int kEepromSize = 0x003E;       // (kbit - 1): bytes = (w + 1) * 128
inline constexpr int kFirstCategory = 0x0040;
inline constexpr uint16_t kCategoryEnd = 0xFFFF;

enum Category : uint16_t {
  kCatNop = 0,
  kCatStrings = 10,
  kCatGeneral = 30,
  kCatFmmu = 40,
  kCatSyncManager = 41,
  kCatTxPdo = 50,  // slave inputs
  kCatRxPdo = 51,  // slave outputs
  kCatDc = 60,
};
// Byte offsets inside categories.
inline constexpr int kGeneralGroupIndex = 0;  // string indexes: the group,
inline constexpr int kGeneralImageIndex = 1;  // the image,
inline constexpr int kGeneralOrderIndex = 2;  // the order number (type)
inline constexpr int kGeneralNameIndex = 3;   // and the device name
inline constexpr int kGeneralCoeDetails = 5;  // bit 0 SDO, 1 SDO info, 2 PDO assign, 3 PDO config, 5 complete access
inline constexpr int kGeneralPorts = 16;  // 2 bytes: 4 bits per port
inline constexpr int kSmEntryBytes = 8;
inline constexpr int kSmEntryStart = 0;
inline constexpr int kSmEntryLength = 2;
inline constexpr int kSmEntryControl = 4;
inline constexpr int kSmEntryEnable = 6;
inline constexpr int kSmEntryType = 7;
inline constexpr int kPdoHeaderBytes = 8;
inline constexpr int kPdoEntryCount = 2;
inline constexpr int kPdoSyncManager = 3;
inline constexpr int kPdoFlags = 6;          // 2 bytes
inline constexpr uint16_t kPdoFlagFixed = 0x0010;  // fixed content
inline constexpr int kPdoEntryIndex = 0;     // 2 bytes
inline constexpr int kPdoEntrySubindex = 2;
inline constexpr int kPdoEntryDataType = 4;
inline constexpr int kPdoEntryBytes = 8;
inline constexpr int kPdoEntryBitLength = 5;
// Port codes of the general category.
inline constexpr uint8_t kSiiPortNone = 0;
inline constexpr uint8_t kSiiPortMii = 1;
inline constexpr uint8_t kSiiPortEbus = 3;
// Sync manager types of the sync manager category.
inline constexpr uint8_t kSmTypeMailboxOut = 1;
inline constexpr uint8_t kSmTypeMailboxIn = 2;
inline constexpr uint8_t kSmTypeOutputs = 3;
inline constexpr uint8_t kSmTypeInputs = 4;
}  // namespace sii

// CRC-8 (polynomial 0x07, initial value 0xFF) as used for the configuration area.
uint8_t sii_crc8(const uint8_t* data, std::size_t length);

struct SiiPdoEntry {
  uint16_t index = 0;
  uint8_t subindex = 0;
  uint8_t data_type = 0;
  uint8_t bits = 0;
};

// A PDO of the TxPDO (inputs) or RxPDO (outputs) category.
struct SiiPdo {
  bool inputs = false;
  uint16_t index = 0;
  uint8_t sync_manager = 0;  // 0xFF: not assigned by default
  uint16_t flags = 0;
  std::vector<SiiPdoEntry> entries;
};

struct SiiSyncManager {
  uint16_t start = 0;
  uint16_t length = 0;
  uint8_t control = 0;
  uint8_t enable = 0;
  uint8_t type = 0;
};

class SiiImage {
 public:
  SiiImage() = default;
  explicit SiiImage(std::vector<uint8_t> bytes);
  // Reads a file; returns nullopt (and a reason) when it cannot be read.
  static std::optional<SiiImage> load(const std::string& path, std::string* error = nullptr);

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  // Word at a word address; 0xFFFF (erased EEPROM) beyond the image.
  uint16_t word(uint32_t address) const;
  uint32_t dword(uint32_t address) const;

  bool checksum_ok() const;
  // Bytes the image declares in word 0x3E.
  uint32_t declared_bytes() const;

  uint32_t vendor_id() const { return dword(sii::kVendorId); }
  uint32_t product_code() const { return dword(sii::kProductCode); }
  uint32_t revision() const { return dword(sii::kRevision); }
  uint32_t serial() const { return dword(sii::kSerial); }
  uint16_t station_alias() const { return word(sii::kStationAlias); }
  uint16_t rx_mailbox_offset() const { return word(sii::kRxMailboxOffset); }
  uint16_t rx_mailbox_size() const { return word(sii::kRxMailboxSize); }
  uint16_t tx_mailbox_offset() const { return word(sii::kTxMailboxOffset); }
  uint16_t tx_mailbox_size() const { return word(sii::kTxMailboxSize); }
  uint16_t boot_rx_mailbox_offset() const { return word(sii::kBootRxMailboxOffset); }
  uint16_t boot_rx_mailbox_size() const { return word(sii::kBootRxMailboxSize); }
  uint16_t boot_tx_mailbox_offset() const { return word(sii::kBootTxMailboxOffset); }
  uint16_t boot_tx_mailbox_size() const { return word(sii::kBootTxMailboxSize); }
  uint16_t mailbox_protocols() const { return word(sii::kMailboxProtocols); }
  bool has_mailbox() const { return rx_mailbox_size() != 0 && tx_mailbox_size() != 0; }

  // ---- from the categories (strict walk, bounded) ----
  bool has_general() const { return general_found_; }
  // Four port codes of the general category (port 0 first); nullopt without one.
  std::optional<std::array<uint8_t, 4>> ports() const;
  const std::vector<SiiSyncManager>& sync_managers() const { return sync_managers_; }
  const std::vector<uint8_t>& fmmu_usage() const { return fmmu_usage_; }
  // Bits of the PDOs assigned to each sync manager (0..7).
  const std::array<uint32_t, 8>& output_bits() const { return output_bits_; }
  const std::array<uint32_t, 8>& input_bits() const { return input_bits_; }
  bool has_dc() const { return dc_found_; }
  // First string of the strings category (empty without one).
  const std::string& first_string() const { return first_string_; }
  // All strings; string index i (1-based in the SII) is strings()[i - 1].
  const std::vector<std::string>& strings() const { return strings_; }
  // The device name (general category), empty without one.
  std::string device_name() const;
  // CoE details byte of the general category (0 without one).
  uint8_t coe_details() const { return coe_details_; }
  const std::vector<SiiPdo>& pdos() const { return pdos_; }

 private:
  void parse_categories();
  void parse_pdos(uint32_t byte_offset, uint32_t byte_length, std::array<uint32_t, 8>& bits, bool inputs);

  std::vector<uint8_t> bytes_;
  bool general_found_ = false;
  std::array<uint8_t, 4> ports_{};
  std::vector<SiiSyncManager> sync_managers_;
  std::vector<uint8_t> fmmu_usage_;
  std::array<uint32_t, 8> output_bits_{};
  std::array<uint32_t, 8> input_bits_{};
  bool dc_found_ = false;
  std::string first_string_;
  std::vector<std::string> strings_;
  uint8_t name_index_ = 0;
  uint8_t coe_details_ = 0;
  std::vector<SiiPdo> pdos_;
};

// Changes to an image, for devices no published image describes (an input
// terminal made from an output terminal's image, a drive that declares SoE,
// a smaller mailbox). Categories given replace the image's. The group, order
// number (type) and name strings of the general category are replaced where
// it points, unless another of its indexes points to the same string: then,
// or when it points to none, the text is added as a new string. So the
// derived device's type takes the place of the original's, often string 1,
// the one masters show as a slave's name. The configuration area (words 0-7)
// is left alone.
struct SiiPatch {
  std::optional<uint32_t> vendor_id, product_code, revision, serial;
  std::optional<std::string> name, order, group;
  std::optional<uint16_t> rx_mailbox_offset, rx_mailbox_size, tx_mailbox_offset, tx_mailbox_size;
  std::optional<uint16_t> boot_rx_mailbox_offset, boot_rx_mailbox_size, boot_tx_mailbox_offset, boot_tx_mailbox_size;
  std::optional<uint16_t> mailbox_protocols;
  std::optional<uint8_t> coe_details;
  std::optional<std::vector<SiiSyncManager>> sync_managers;
  // Replaces both PDO categories.
  std::optional<std::vector<SiiPdo>> pdos;
};
SiiImage derive_image(const SiiImage& base, const SiiPatch& patch);

}  // namespace velmora::sim
