/*
 * Holds an SII EEPROM image, answers word and dword reads with erased filler (0xFF bytes) past its
 * end, and walks the category area once at construction to cache the general, strings, FMMU, sync
 * manager, PDO and DC facts. derive_image copies a base image, overwrites identity and mailbox
 * words, collects the categories with the same strict walk, and replaces the strings, sync manager
 * and PDO categories as the patch asks. It then writes the categories back after the fixed area
 * behind a new end marker, pads to a multiple of 128 bytes, and builds a new SiiImage so the
 * cached facts come from the patched bytes.
 */
#include "sim/sii_image.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "core/link/wire.h"

namespace velmora::sim {

using wire::load_le16;

// MSB-first with no final XOR; checksum_ok compares this over the first 14 bytes with the low byte
// of word 7.
uint8_t sii_crc8(const uint8_t* data, std::size_t length) {
  uint8_t crc = 0xFF;
  for (std::size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

// Parsing happens only here, and the accessors read the cached fields, so the facts always match
// the bytes given at construction.
SiiImage::SiiImage(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) { parse_categories(); }

std::optional<SiiImage> SiiImage::load(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot open " + path;
    return std::nullopt;
  }
  // An empty file is not an error: it gives an image whose every word reads 0xFFFF and which has
  // no categories.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return SiiImage(std::move(bytes));
}

uint16_t SiiImage::word(uint32_t address) const {
  // Word addresses are doubled into byte offsets. With a 5-byte image, word 2 starts at byte 4;
  // only one byte remains, so the result is 0xFF00 | bytes_[4], the missing high byte read as
  // erased.
  const std::size_t at = static_cast<std::size_t>(address) * 2;
  if (at + 2 <= bytes_.size()) return load_le16(bytes_.data() + at);
  if (at + 1 == bytes_.size()) return static_cast<uint16_t>(0xFF00 | bytes_[at]);
  return 0xFFFF;
}

uint32_t SiiImage::dword(uint32_t address) const {
  // Low word first: dword(0x08) joins words 0x08 and 0x09 into one little-endian value.
  return static_cast<uint32_t>(word(address)) | (static_cast<uint32_t>(word(address + 1)) << 16);
}

bool SiiImage::checksum_ok() const {
  // The image must hold the checksum word as well as the 14 bytes it covers.
  if (bytes_.size() < sii::kConfigAreaBytes + 2) return false;
  return sii_crc8(bytes_.data(), sii::kConfigAreaBytes) == (word(sii::kChecksum) & 0xFF);
}

uint32_t SiiImage::declared_bytes() const {
  // Word 0x3E must lie wholly inside the image (128 bytes); otherwise 0 is returned, which callers
  // treat as no declared limit. For example, a word value of 7 gives (7 + 1) * 128 = 1024 bytes.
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
  // The walk stops at the smaller of the real size and a nonzero declared size.
  uint32_t limit = static_cast<uint32_t>(bytes_.size());
  const uint32_t declared = declared_bytes();
  if (declared != 0 && declared < limit) limit = declared;
  uint32_t at = sii::kFirstCategory * 2;
  while (at + 4 <= limit) {
    const uint16_t type = load_le16(bytes_.data() + at);
    // The header counts its body in words, so the size is doubled into bytes.
    const uint32_t size = static_cast<uint32_t>(load_le16(bytes_.data() + at + 2)) * 2;
    if (type == sii::kCategoryEnd) break;
    const uint32_t body = at + 4;
    // One truncated category ends the whole walk, so any categories after it are never seen.
    if (body + size > limit) break;  // the header claims more than there is
    const uint8_t* p = bytes_.data() + body;
    switch (type) {
      case sii::kCatStrings:
        // Only the first strings category that supplies a value is kept, for first_string_ and for
        // strings_ alike.
        if (size >= 2 && first_string_.empty() && p[0] >= 1) {
          const uint32_t n = p[1];
          if (2 + n <= size) first_string_.assign(reinterpret_cast<const char*>(p + 2), n);
        }
        if (size >= 1 && strings_.empty()) {
          uint32_t q = 1;
          // A string that would run past the body ends the list. For example, body 02 02 'a' 'b'
          // 01 'c' gives "ab" and "c".
          for (uint32_t i = 0; i < p[0] && q < size; ++i) {
            const uint32_t n = p[q];
            if (q + 1 + n > size) break;
            strings_.emplace_back(reinterpret_cast<const char*>(p + q + 1), n);
            q += 1 + n;
          }
        }
        break;
      case sii::kCatGeneral:
        // The category must reach the two port bytes. Each port is one nibble, so code 0x0033
        // gives ports {3, 3, 0, 0}. A later general category overwrites an earlier one.
        if (size >= sii::kGeneralPorts + 2) {
          general_found_ = true;
          name_index_ = p[sii::kGeneralNameIndex];
          coe_details_ = p[sii::kGeneralCoeDetails];
          const uint16_t code = load_le16(p + sii::kGeneralPorts);
          for (int port = 0; port < 4; ++port) ports_[port] = (code >> (4 * port)) & 0x0F;
        }
        break;
      case sii::kCatFmmu:
        fmmu_usage_.assign(p, p + size);
        break;
      case sii::kCatSyncManager:
        // A later sync manager category replaces an earlier one, and a trailing partial entry is
        // ignored.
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
        // PDOs from repeated PDO categories accumulate, both in pdos_ and in the bit counts.
        parse_pdos(body, size, input_bits_, true);
        break;
      case sii::kCatRxPdo:
        parse_pdos(body, size, output_bits_, false);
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

// Each entry's bit length is added to bits[sync manager]. A PDO whose sync manager is 0xFF
// (unassigned) or 8 or above is still listed but counted nowhere. For example, sync manager 2 with
// entries of 16 and 8 bits adds 24 to bits[2].
void SiiImage::parse_pdos(uint32_t offset, uint32_t length, std::array<uint32_t, 8>& bits, bool inputs) {
  const uint8_t* p = bytes_.data() + offset;
  uint32_t at = 0;
  while (at + sii::kPdoHeaderBytes <= length) {
    SiiPdo pdo;
    pdo.inputs = inputs;
    pdo.index = load_le16(p + at);
    pdo.sync_manager = p[at + sii::kPdoSyncManager];
    pdo.flags = load_le16(p + at + sii::kPdoFlags);
    const uint32_t entries = p[at + sii::kPdoEntryCount];
    const uint8_t sm = p[at + sii::kPdoSyncManager];
    at += sii::kPdoHeaderBytes;
    // An entry count larger than the body stops at the body's end, and the PDO is kept with the
    // entries that fit.
    for (uint32_t e = 0; e < entries && at + sii::kPdoEntryBytes <= length; ++e) {
      if (sm < bits.size()) bits[sm] += p[at + sii::kPdoEntryBitLength];
      SiiPdoEntry entry;
      entry.index = load_le16(p + at + sii::kPdoEntryIndex);
      entry.subindex = p[at + sii::kPdoEntrySubindex];
      entry.data_type = p[at + sii::kPdoEntryDataType];
      entry.bits = p[at + sii::kPdoEntryBitLength];
      pdo.entries.push_back(entry);
      at += sii::kPdoEntryBytes;
    }
    pdos_.push_back(std::move(pdo));
  }
}

std::string SiiImage::device_name() const {
  // The index is 1-based, and 0 means no name.
  if (name_index_ == 0 || name_index_ > strings_.size()) return {};
  return strings_[name_index_ - 1];
}

namespace {

struct Category {
  uint16_t type;
  std::vector<uint8_t> body;
};

void put16(std::vector<uint8_t>& b, std::size_t at, uint16_t v) {
  // The vector grows with 0xFF bytes, as erased EEPROM, so a write past the end of a short image
  // lands at its proper offset.
  if (b.size() < at + 2) b.resize(at + 2, 0xFF);
  wire::store_le16(b.data() + at, v);
}

}  // namespace

SiiImage derive_image(const SiiImage& base, const SiiPatch& patch) {
  std::vector<uint8_t> bytes = base.bytes();
  // The fixed area must exist for the identity writes and for the copy into out further down.
  if (bytes.size() < sii::kFirstCategory * 2) bytes.resize(sii::kFirstCategory * 2, 0xFF);
  auto put32 = [&bytes](int word, uint32_t v) {
    put16(bytes, static_cast<std::size_t>(word) * 2, static_cast<uint16_t>(v));
    put16(bytes, static_cast<std::size_t>(word) * 2 + 2, static_cast<uint16_t>(v >> 16));
  };
  if (patch.vendor_id) put32(sii::kVendorId, *patch.vendor_id);
  if (patch.product_code) put32(sii::kProductCode, *patch.product_code);
  if (patch.revision) put32(sii::kRevision, *patch.revision);
  if (patch.serial) put32(sii::kSerial, *patch.serial);
  auto put_word = [&bytes](int word, const std::optional<uint16_t>& v) {
    if (v) put16(bytes, static_cast<std::size_t>(word) * 2, *v);
  };
  put_word(sii::kRxMailboxOffset, patch.rx_mailbox_offset);
  put_word(sii::kRxMailboxSize, patch.rx_mailbox_size);
  put_word(sii::kTxMailboxOffset, patch.tx_mailbox_offset);
  put_word(sii::kTxMailboxSize, patch.tx_mailbox_size);
  put_word(sii::kBootRxMailboxOffset, patch.boot_rx_mailbox_offset);
  put_word(sii::kBootRxMailboxSize, patch.boot_rx_mailbox_size);
  put_word(sii::kBootTxMailboxOffset, patch.boot_tx_mailbox_offset);
  put_word(sii::kBootTxMailboxSize, patch.boot_tx_mailbox_size);
  put_word(sii::kMailboxProtocols, patch.mailbox_protocols);

  // The categories as the strict walk finds them.
  std::vector<Category> cats;
  // The same strict walk as parse_categories, so categories after an end marker or after a
  // truncated header are dropped from the derived image.
  uint32_t limit = static_cast<uint32_t>(bytes.size());
  if (base.declared_bytes() != 0 && base.declared_bytes() < limit) limit = base.declared_bytes();
  for (uint32_t at = sii::kFirstCategory * 2; at + 4 <= limit;) {
    const uint16_t type = load_le16(bytes.data() + at);
    const uint32_t size = static_cast<uint32_t>(load_le16(bytes.data() + at + 2)) * 2;
    if (type == sii::kCategoryEnd || at + 4 + size > limit) break;
    cats.push_back({type, std::vector<uint8_t>(bytes.begin() + at + 4, bytes.begin() + at + 4 + size)});
    at += 4 + size;
  }
  auto find = [&cats](uint16_t type) -> Category* {
    for (Category& c : cats)
      if (c.type == type) return &c;
    return nullptr;
  };
  if (patch.name || patch.order || patch.group) {
    std::vector<std::string> strings = base.strings();
    Category* general = find(sii::kCatGeneral);
    // A general category too short to hold the name index counts as absent; texts are then only
    // appended as strings, and no index points to them.
    if (general && general->body.size() <= sii::kGeneralNameIndex) general = nullptr;
    auto set = [&strings, general](int field, const std::optional<std::string>& text) {
      if (!text) return;
      if (!general) {
        strings.push_back(*text);
        return;
      }
      std::vector<uint8_t>& g = general->body;
      // Sharing is checked across the group, image, order and name indexes. For example, if order
      // and name both point to string 1, setting the name appends a new string for it and repoints
      // the name, and the order later overwrites string 1.
      const uint8_t index = g[static_cast<std::size_t>(field)];
      bool shared = false;
      for (int other = sii::kGeneralGroupIndex; other <= sii::kGeneralNameIndex; ++other)
        shared = shared || (other != field && g[static_cast<std::size_t>(other)] == index);
      if (index != 0 && index <= strings.size() && !shared) {
        strings[index - 1u] = *text;
      } else if (strings.size() < 255) {
        strings.push_back(*text);
        g[static_cast<std::size_t>(field)] = static_cast<uint8_t>(strings.size());
      }
    };
    // The order number last: where it shares its string with the name, the
    // name moves to a new string and the type keeps the shared one.
    set(sii::kGeneralGroupIndex, patch.group);
    set(sii::kGeneralNameIndex, patch.name);
    set(sii::kGeneralOrderIndex, patch.order);
    std::vector<uint8_t> body{static_cast<uint8_t>(strings.size())};
    for (const std::string& str : strings) {
      body.push_back(static_cast<uint8_t>(std::min<std::size_t>(str.size(), 255)));
      body.insert(body.end(), str.begin(), str.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(str.size(), 255)));
    }
    // A newly made strings category goes first among the categories.
    if (Category* c = find(sii::kCatStrings)) c->body = body;
    else cats.insert(cats.begin(), Category{sii::kCatStrings, body});
  }
  // Without a general category long enough to hold the byte, coe_details is ignored.
  if (patch.coe_details)
    if (Category* g = find(sii::kCatGeneral); g && g->body.size() > sii::kGeneralCoeDetails)
      g->body[sii::kGeneralCoeDetails] = *patch.coe_details;
  auto replace = [&cats](uint16_t type, std::vector<uint8_t> body, bool keep) {
    // Every category of this type is removed and the new one goes to the end; an empty body
    // removes the category entirely.
    cats.erase(std::remove_if(cats.begin(), cats.end(), [type](const Category& c) { return c.type == type; }),
               cats.end());
    if (keep) cats.push_back(Category{type, std::move(body)});
  };
  if (patch.sync_managers) {
    std::vector<uint8_t> body;
    for (const SiiSyncManager& sm : *patch.sync_managers) {
      uint8_t e[sii::kSmEntryBytes] = {};
      wire::store_le16(e + sii::kSmEntryStart, sm.start);
      wire::store_le16(e + sii::kSmEntryLength, sm.length);
      e[sii::kSmEntryControl] = sm.control;
      e[sii::kSmEntryEnable] = sm.enable;
      e[sii::kSmEntryType] = sm.type;
      body.insert(body.end(), e, e + sii::kSmEntryBytes);
    }
    replace(sii::kCatSyncManager, body, !body.empty());
  }
  if (patch.pdos) {
    // Both PDO categories are rebuilt, so a patch listing only inputs removes the RxPDO category.
    for (bool inputs : {true, false}) {
      std::vector<uint8_t> body;
      for (const SiiPdo& pdo : *patch.pdos) {
        if (pdo.inputs != inputs) continue;
        uint8_t h[sii::kPdoHeaderBytes] = {};
        wire::store_le16(h, pdo.index);
        h[sii::kPdoEntryCount] = static_cast<uint8_t>(pdo.entries.size());
        h[sii::kPdoSyncManager] = pdo.sync_manager;
        wire::store_le16(h + sii::kPdoFlags, pdo.flags);
        body.insert(body.end(), h, h + sii::kPdoHeaderBytes);
        for (const SiiPdoEntry& entry : pdo.entries) {
          uint8_t e[sii::kPdoEntryBytes] = {};
          wire::store_le16(e + sii::kPdoEntryIndex, entry.index);
          e[sii::kPdoEntrySubindex] = entry.subindex;
          e[sii::kPdoEntryDataType] = entry.data_type;
          e[sii::kPdoEntryBitLength] = entry.bits;
          body.insert(body.end(), e, e + sii::kPdoEntryBytes);
        }
      }
      replace(inputs ? sii::kCatTxPdo : sii::kCatRxPdo, body, !body.empty());
    }
  }
  std::vector<uint8_t> out(bytes.begin(), bytes.begin() + sii::kFirstCategory * 2);
  for (Category& c : cats) {
    // Bodies are padded to whole words because the header counts words.
    if (c.body.size() % 2) c.body.push_back(0);
    const std::size_t at = out.size();
    out.resize(at + 4);
    wire::store_le16(out.data() + at, c.type);
    wire::store_le16(out.data() + at + 2, static_cast<uint16_t>(c.body.size() / 2));
    out.insert(out.end(), c.body.begin(), c.body.end());
  }
  // The end marker.
  out.push_back(0xFF);
  out.push_back(0xFF);
  // The image never shrinks below the base. For example, 300 written bytes on a 256-byte base are
  // padded to 384, which gives a declared word of 2.
  std::size_t total = std::max(out.size(), base.bytes().size());
  total = (total + 127) / 128 * 128;
  out.resize(total, 0xFF);
  const uint16_t declared = static_cast<uint16_t>(total / 128 - 1);
  // The declared size is only raised, or set when the base declared none. Words 0-7 come unchanged
  // from the base, so the checksum stays as it was.
  if (load_le16(out.data() + sii::kEepromSize * 2) < declared || base.declared_bytes() == 0)
    wire::store_le16(out.data() + sii::kEepromSize * 2, declared);
  return SiiImage(std::move(out));
}

}  // namespace velmora::sim
