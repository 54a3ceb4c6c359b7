#include "sim/sii_image.h"

#include <fstream>
#include <iterator>

#include "core/link/wire.h"

namespace velmora::sim {

using wire::load_le16;

uint8_t sii_crc8(const uint8_t* data, std::size_t length) {
  uint8_t crc = 0xFF;
  for (std::size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

SiiImage::SiiImage(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) { parse_categories(); }

std::optional<SiiImage> SiiImage::load(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot open " + path;
    return std::nullopt;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return SiiImage(std::move(bytes));
}

uint16_t SiiImage::word(uint32_t address) const {
  const std::size_t at = static_cast<std::size_t>(address) * 2;
  if (at + 2 <= bytes_.size()) return load_le16(bytes_.data() + at);
  if (at + 1 == bytes_.size()) return static_cast<uint16_t>(0xFF00 | bytes_[at]);
  return 0xFFFF;
}

uint32_t SiiImage::dword(uint32_t address) const {
  return static_cast<uint32_t>(word(address)) | (static_cast<uint32_t>(word(address + 1)) << 16);
}

bool SiiImage::checksum_ok() const {
  if (bytes_.size() < sii::kConfigAreaBytes + 2) return false;
  return sii_crc8(bytes_.data(), sii::kConfigAreaBytes) == (word(sii::kChecksum) & 0xFF);
}

uint32_t SiiImage::declared_bytes() const {
  if (bytes_.size() < (sii::kEepromSize + 1) * 2) return 0;
  return (static_cast<uint32_t>(word(sii::kEepromSize)) + 1) * 128;
}

std::optional<std::array<uint8_t, 4>> SiiImage::ports() const {
  if (!general_found_) return std::nullopt;
  return ports_;
}

// The strict walk: headers from word 0x40 until the end marker, a category
// that runs past the end of the image or past its declared size, or the end.
void SiiImage::parse_categories() {
  uint32_t limit = static_cast<uint32_t>(bytes_.size());
  const uint32_t declared = declared_bytes();
  if (declared != 0 && declared < limit) limit = declared;
  uint32_t at = sii::kFirstCategory * 2;
  while (at + 4 <= limit) {
    const uint16_t type = load_le16(bytes_.data() + at);
    const uint32_t size = static_cast<uint32_t>(load_le16(bytes_.data() + at + 2)) * 2;
    if (type == sii::kCategoryEnd) break;
    const uint32_t body = at + 4;
    if (body + size > limit) break;  // the header claims more than there is
    const uint8_t* p = bytes_.data() + body;
    switch (type) {
      case sii::kCatStrings:
        if (size >= 2 && first_string_.empty() && p[0] >= 1) {
          const uint32_t n = p[1];
          if (2 + n <= size) first_string_.assign(reinterpret_cast<const char*>(p + 2), n);
        }
        break;
      case sii::kCatGeneral:
        if (size >= sii::kGeneralPorts + 2) {
          general_found_ = true;
          const uint16_t code = load_le16(p + sii::kGeneralPorts);
          for (int port = 0; port < 4; ++port) ports_[port] = (code >> (4 * port)) & 0x0F;
        }
        break;
      case sii::kCatFmmu:
        fmmu_usage_.assign(p, p + size);
        break;
      case sii::kCatSyncManager:
        sync_managers_.clear();
        for (uint32_t e = 0; e + sii::kSmEntryBytes <= size; e += sii::kSmEntryBytes) {
          SiiSyncManager sm;
          sm.start = load_le16(p + e + sii::kSmEntryStart);
          sm.length = load_le16(p + e + sii::kSmEntryLength);
          sm.control = p[e + sii::kSmEntryControl];
          sm.enable = p[e + sii::kSmEntryEnable];
          sm.type = p[e + sii::kSmEntryType];
          sync_managers_.push_back(sm);
        }
        break;
      case sii::kCatTxPdo:
        parse_pdos(body, size, input_bits_);
        break;
      case sii::kCatRxPdo:
        parse_pdos(body, size, output_bits_);
        break;
      case sii::kCatDc:
        dc_found_ = true;
        break;
      default:
        break;
    }
    at = body + size;
  }
}

void SiiImage::parse_pdos(uint32_t offset, uint32_t length, std::array<uint32_t, 8>& bits) {
  const uint8_t* p = bytes_.data() + offset;
  uint32_t at = 0;
  while (at + sii::kPdoHeaderBytes <= length) {
    const uint32_t entries = p[at + sii::kPdoEntryCount];
    const uint8_t sm = p[at + sii::kPdoSyncManager];
    at += sii::kPdoHeaderBytes;
    for (uint32_t e = 0; e < entries && at + sii::kPdoEntryBytes <= length; ++e) {
      if (sm < bits.size()) bits[sm] += p[at + sii::kPdoEntryBitLength];
      at += sii::kPdoEntryBytes;
    }
  }
}

}  // namespace velmora::sim
