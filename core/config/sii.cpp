/*
 * Reads a slave's SII EEPROM through a byte cache in the master context that serves one slave at a
 * time. A cache miss reads one 4- or 8-byte block starting at the even address below the byte and
 * marks those bytes in a bitmap. The category readers find their category by walking type and size
 * words from kSiiFirstCategoryByte, stopping at the size the SII declares, and then read fixed
 * offsets of its data. Each public reader holds a ReleaseRule for the whole call. ecx_sii_nth_sm
 * relies on the record that ecx_sii_first_sm filled.
 */
#include "core/config/sii.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <cstring>

#include "core/master/eeprom.h"

namespace velmora {
namespace {

// Category data offsets.
constexpr uint16_t kGeneralCoe = 5;
constexpr uint16_t kGeneralFoe = 6;
constexpr uint16_t kGeneralEoe = 7;
constexpr uint16_t kGeneralSoe = 8;
constexpr uint16_t kGeneralFlags = 11;
constexpr uint16_t kGeneralEbusCurrent = 12;
constexpr uint8_t kGeneralFlagBlockLrw = 0x02;
constexpr uint16_t kSmEntryBytes = 8;
constexpr uint16_t kPdoHeaderBytes = 8;
constexpr uint16_t kPdoEntryBytes = 8;
constexpr uint16_t kPdoEntryBitLength = 5;

// Little-endian word from two bytes. A negative address, or one whose second byte would pass
// 0xFFFF, reads as 0xFFFF, which is the end marker of a category walk.
uint16_t sii_word(MasterContext* c, uint16_t slave, int address) {
  if (address < 0 || address + 1 >= 0x10000) return 0xFFFF;
  return static_cast<uint16_t>(ecx_sii_byte(c, slave, static_cast<uint16_t>(address)) |
                               (ecx_sii_byte(c, slave, static_cast<uint16_t>(address + 1)) << 8));
}

// The range is checked against the cache size EC_MAXEEPBUF rather than the 16-bit address space;
// outside it the byte reads 0xFF.
uint8_t sii_at(MasterContext* c, uint16_t slave, int address) {
  if (address < 0 || address >= EC_MAXEEPBUF) return 0xFF;
  return ecx_sii_byte(c, slave, static_cast<uint16_t>(address));
}

// Readers give the EEPROM back to the PDI at their end when it was there at
// their start.
struct ReleaseRule {
  MasterContext* c;
  uint16_t slave;
  bool was_at_pdi;
  // Notes at construction whether the slave's EEPROM sits at the PDI, before any cache miss calls
  // ecx_eeprom_take.
  ReleaseRule(MasterContext* context, uint16_t s)
      : c(context), slave(s), was_at_pdi(context->slave_table[s].eeprom_at_pdi != 0) {}
  ~ReleaseRule() {
    if (was_at_pdi) ecx_eeprom_release(c, slave);
  }
};

// The bytes the SII declares in its size word ((kbit + 1) x 128 bytes), no
// more than the cache holds. The category walk stops there: an empty or
// broken EEPROM without an end marker is not read to its last word.
int declared_bytes(MasterContext* c, uint16_t slave) {
  // ECT_SII_SIZE is a word address, hence the doubling. A size word of 1 gives (1 + 1) x 128 = 256
  // bytes; an erased word 0xFFFF gives far more and is capped at the cache size.
  const int size_word = sii_word(c, slave, 2 * ECT_SII_SIZE);
  return std::min((size_word + 1) * 128, static_cast<int>(EC_MAXEEPBUF));
}

// Each category is a type word, then a size word counting data words, then the data. Result: the
// byte address of the size word, or 0. Example: if the type at 0x80 differs and its size word at
// 0x82 says 10, the next type is at 0x82 + 2 + 20 = 0x98 and its size word at 0x9A.
uint16_t find_category(MasterContext* c, uint16_t slave, uint16_t type) {
  const int end = declared_bytes(c, slave);
  int position = kSiiFirstCategoryByte + 2;
  // The smallest declared size, 128 bytes, ends before the first size word at 0x82, so such an SII
  // has no categories.
  if (position > end) return 0;
  uint16_t found = sii_word(c, slave, kSiiFirstCategoryByte);
  while (found != type && found != ECT_SII_END) {
    const uint16_t size = sii_word(c, slave, position);
    const int next_type = position + 2 + 2 * static_cast<int>(size);
    // The walk always moves forward and ends where the SII does.
    if (next_type + 2 > end) return 0;
    found = sii_word(c, slave, next_type);
    position = next_type + 2;
  }
  // The loop also stops on the end marker, which yields 0.
  return found == type ? static_cast<uint16_t>(position) : 0;
}

// Reads an 8-byte entry at byte address `at`: start and length words, then control, status,
// activate and type bytes.
void read_sm_entry(MasterContext* c, uint16_t slave, int at, SiiSmRecord* r) {
  r->physical_start = sii_word(c, slave, at);
  r->length = sii_word(c, slave, at + 2);
  r->control = sii_at(c, slave, at + 4);
  r->status = sii_at(c, slave, at + 5);
  r->activate = sii_at(c, slave, at + 6);
  r->type = sii_at(c, slave, at + 7);
}

}  // namespace

uint8_t ecx_sii_byte(MasterContext* c, uint16_t slave, uint16_t address) {
  // Switching slave clears only the bitmap; the old bytes stay in the cache but count as missing.
  if (slave != c->sii_cache_slave) {
    std::memset(c->sii_cache_map, 0, sizeof(uint32_t) * EC_MAXEEPBITMAP);
    c->sii_cache_slave = slave;
  }
  if (address >= EC_MAXEEPBUF) return 0xFF;
  // Byte `address` is cached when bit address % 32 of map word address / 32 is set.
  if (c->sii_cache_map[address / 32] & (1u << (address % 32))) return c->sii_cache[address];

  SlaveRecord& s = c->slave_table[slave];
  ecx_eeprom_take(c, slave);
  // The read addresses words, hence address / 2.
  const std::optional<uint64_t> read =
      ecx_eeprom_try_read_at(c, s.configured_address, address / 2, g_timeouts.eeprom);
  // A failed read is not cached as data: it reads as erased EEPROM (0xFF),
  // which ends a category walk at once, and the next access asks again.
  if (!read) return 0xFF;
  const uint64_t data = *read;
  // The block starts at the even byte of the word read. Address 0x85 gives start 0x84 and caches
  // 0x84 to 0x87, or up to 0x8B when the slave reads 8 bytes at once. The loop stops at the cache
  // end.
  const int start = address & ~1;
  const int count = s.eeprom_8byte ? 8 : 4;
  for (int k = 0; k < count && start + k < EC_MAXEEPBUF; ++k) {
    const int a = start + k;
    c->sii_cache[a] = static_cast<uint8_t>(data >> (8 * k));
    c->sii_cache_map[a / 32] |= 1u << (a % 32);
  }
  return c->sii_cache[address];
}

uint16_t ecx_sii_category(MasterContext* c, uint16_t slave, uint16_t type) {
  ReleaseRule rule(c, slave);
  return find_category(c, slave, type);
}

void ecx_sii_name(MasterContext* c, uint16_t slave, char* destination) {
  ReleaseRule rule(c, slave);
  const SlaveRecord& s = c->slave_table[slave];
  const uint16_t position = find_category(c, slave, ECT_SII_STRING);
  // Without a strings category, the name shows the slave record's eep_man and eep_id as eight hex
  // digits each.
  if (position == 0) {
    std::snprintf(destination, EC_MAXNAME + 1, "? M:%8.8x I:%8.8x", s.eep_man, s.eep_id);
    return;
  }
  int n = 0;
  // The byte after the size word counts the strings; with none, the name is empty. Otherwise
  // string 1 follows as a length byte and its characters, cut to EC_MAXNAME, so `destination`
  // needs EC_MAXNAME + 1 bytes.
  if (sii_at(c, slave, position + 2) > 0) {
    const int length = sii_at(c, slave, position + 3);
    for (int k = 0; k < length && n < EC_MAXNAME; ++k)
      destination[n++] = static_cast<char>(sii_at(c, slave, position + 4 + k));
  }
  destination[n] = '\0';
}

void ecx_sii_general(MasterContext* c, uint16_t slave) {
  ReleaseRule rule(c, slave);
  const uint16_t position = find_category(c, slave, ECT_SII_GENERAL);
  if (position == 0) return;
  SlaveRecord& s = c->slave_table[slave];
  // The data starts after the size word; the kGeneral constants are byte offsets into it.
  const int data = position + 2;
  s.coe_details = sii_at(c, slave, data + kGeneralCoe);
  s.foe_details = sii_at(c, slave, data + kGeneralFoe);
  s.eoe_details = sii_at(c, slave, data + kGeneralEoe);
  s.soe_details = sii_at(c, slave, data + kGeneralSoe);
  // Slave 0 holds totals for the whole line: it counts the slaves that set this flag and, below,
  // adds up every slave's E-bus current. Each call adds to these totals again.
  if (sii_at(c, slave, data + kGeneralFlags) & kGeneralFlagBlockLrw) {
    s.blockLRW = 1;
    c->slave_table[0].blockLRW++;
  }
  s.ebus_current = static_cast<int16_t>(sii_word(c, slave, data + kGeneralEbusCurrent));
  c->slave_table[0].ebus_current = static_cast<int16_t>(c->slave_table[0].ebus_current + s.ebus_current);
}

uint8_t ecx_sii_first_sm(MasterContext* c, uint16_t slave, SiiSmRecord* r) {
  ReleaseRule rule(c, slave);
  r->sm_count = 0;
  r->start_position = find_category(c, slave, ECT_SII_SM);
  if (r->start_position) {
    // The size counts words and each entry takes 8 bytes, so 16 words give 4 entries. Entry 0 goes
    // into `r` at once.
    r->sm_count = static_cast<uint8_t>(sii_word(c, slave, r->start_position) / 4);
    read_sm_entry(c, slave, r->start_position + 2, r);
  }
  return r->sm_count;
}

bool ecx_sii_nth_sm(MasterContext* c, uint16_t slave, SiiSmRecord* r, uint8_t n) {
  ReleaseRule rule(c, slave);
  if (n >= r->sm_count) return false;
  // Entry n starts at start_position + 2 + 8n (entry 2 at start_position + 18). It overwrites the
  // entry fields of `r`; sm_count stays.
  read_sm_entry(c, slave, r->start_position + 2 + kSmEntryBytes * n, r);
  return true;
}

uint8_t ecx_sii_fmmus(MasterContext* c, uint16_t slave, SiiFmmuRecord* r) {
  ReleaseRule rule(c, slave);
  r->fmmu_count = 0;
  std::memset(r->function, 0, sizeof r->function);
  r->start_position = find_category(c, slave, ECT_SII_FMMU);
  if (r->start_position) {
    const int at = r->start_position;
    // One byte per FMMU, so the low byte of the word count is doubled: 2 words give 4 functions.
    // Only the first four functions are read; the others stay zero.
    r->fmmu_count = static_cast<uint8_t>(sii_at(c, slave, at) * 2);
    sii_at(c, slave, at + 1);  // high byte of the size, not used
    r->function[0] = sii_at(c, slave, at + 2);
    r->function[1] = sii_at(c, slave, at + 3);
    if (r->fmmu_count > 2) {
      r->function[2] = sii_at(c, slave, at + 4);
      r->function[3] = sii_at(c, slave, at + 5);
    }
  }
  return r->fmmu_count;
}

uint16_t ecx_sii_pdo_bits(MasterContext* c, uint16_t slave, SiiPdoRecord* r, uint8_t direction) {
  ReleaseRule rule(c, slave);
  r->length = 0;
  r->pdo_count = 0;
  r->index[1] = 0;
  std::memset(r->sm_bit_size, 0, sizeof r->sm_bit_size);
  uint16_t total = 0;
  // Direction 0 looks for category 50, direction 1 for category 51.
  r->start_position = find_category(c, slave, static_cast<uint16_t>(ECT_SII_PDO + direction));
  if (!r->start_position) return total;
  r->length = sii_word(c, slave, r->start_position);
  int at = r->start_position + 2;
  // `words` counts the category words consumed so far, starting at 1, and the loop ends once it
  // reaches the declared length. A PDO header takes 4 words (3 here, 1 below) and each entry takes
  // 4. Example: one PDO of 2 entries gives 1 + 4 + 8 = 13, which ends a category of length 12. At
  // least one PDO is always read.
  int words = 1;
  do {
    // PDOs are numbered from 1, and the count stops at EC_MAXPDO - 1 so every number fits the
    // arrays.
    const uint16_t p = ++r->pdo_count;
    r->index[p] = sii_word(c, slave, at);
    r->bit_size[p] = 0;
    const uint8_t entries = sii_at(c, slave, at + 2);
    r->sync_manager[p] = sii_at(c, slave, at + 3);
    at += kPdoHeaderBytes;
    words += 3;
    // A sync manager number not below EC_MAXSM skips the PDO's entries without counting their
    // bits.
    if (r->sync_manager[p] < EC_MAXSM) {
      for (int e = 0; e < entries; ++e) {
        r->bit_size[p] = static_cast<uint16_t>(r->bit_size[p] + sii_at(c, slave, at + kPdoEntryBitLength));
        at += kPdoEntryBytes;
      }
      words += 4 * entries;
      r->sm_bit_size[r->sync_manager[p]] =
          static_cast<uint16_t>(r->sm_bit_size[r->sync_manager[p]] + r->bit_size[p]);
      total = static_cast<uint16_t>(total + r->bit_size[p]);
    } else {
      at += kPdoEntryBytes * entries;
      words += 4 * entries;
    }
    words += 1;
  } while (r->pdo_count < EC_MAXPDO - 1 && words < r->length);
  return total;
}

}  // namespace velmora
