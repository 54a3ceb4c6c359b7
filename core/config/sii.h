// SII (slave EEPROM) access through a one-slave byte cache, the category
// search and the readers of the categories the master uses.
#pragma once

#include <cstdint>

#include "core/master/context.h"

namespace velmora {

enum SiiCategory : uint16_t {
  ECT_SII_STRING = 10,
  ECT_SII_GENERAL = 30,
  ECT_SII_FMMU = 40,
  ECT_SII_SM = 41,
  ECT_SII_PDO = 50,  // TxPDO; RxPDO is 51
  ECT_SII_END = 0xFFFF,
};

// SII word addresses of the header.
inline constexpr uint16_t ECT_SII_MANUF = 0x0008;
inline constexpr uint16_t ECT_SII_ID = 0x000A;
inline constexpr uint16_t ECT_SII_REV = 0x000C;
inline constexpr uint16_t ECT_SII_SERIAL = 0x000E;
inline constexpr uint16_t ECT_SII_RXMBXADR = 0x0018;
inline constexpr uint16_t ECT_SII_TXMBXADR = 0x001A;
inline constexpr uint16_t ECT_SII_MBXPROTO = 0x001C;
inline constexpr uint16_t ECT_SII_SIZE = 0x003E;  // EEPROM size in kbit, less one
inline constexpr uint16_t kSiiFirstCategoryByte = 0x0080;

struct SiiPdoRecord {
  uint16_t start_position;
  uint16_t length;
  uint16_t pdo_count;
  uint16_t index[EC_MAXPDO];
  uint16_t sync_manager[EC_MAXPDO];
  uint16_t bit_size[EC_MAXPDO];
  uint16_t sm_bit_size[EC_MAXSM];
};
static_assert(sizeof(SiiPdoRecord) == 3094);

// One SII byte of `slave` through the one-slave cache (reading 4 or 8 bytes
// from the EEPROM on a miss). Result: the byte; 0xFF beyond the cache.
// Blocks for one EEPROM read on a miss; nothing goes to the error list.
uint8_t ecx_sii_byte(MasterContext* context, uint16_t slave, uint16_t address);
// Result: the SII byte address of category `type`'s size word, 0 when absent.
uint16_t ecx_sii_category(MasterContext* context, uint16_t slave, uint16_t type);
// Copies the device name (string 1 of the strings category, at most
// EC_MAXNAME bytes) into `destination`, or "? M:... I:..." without strings.
void ecx_sii_name(MasterContext* context, uint16_t slave, char* destination);
// Reads the general category into the slave record (mailbox details,
// blockLRW, E-bus current).
void ecx_sii_general(MasterContext* context, uint16_t slave);
// The sync manager category: the first entry and its count, then entry n.
// Results: the number of entries; whether entry n exists.
uint8_t ecx_sii_first_sm(MasterContext* context, uint16_t slave, SiiSmRecord* record);
bool ecx_sii_nth_sm(MasterContext* context, uint16_t slave, SiiSmRecord* record, uint8_t n);
// The FMMU category. Result: the number of FMMU functions listed.
uint8_t ecx_sii_fmmus(MasterContext* context, uint16_t slave, SiiFmmuRecord* record);
// Sums the bits of the RxPDOs (direction 1) or TxPDOs (direction 0) per sync
// manager. Result: the total bits.
uint16_t ecx_sii_pdo_bits(MasterContext* context, uint16_t slave, SiiPdoRecord* record,
                          uint8_t direction);

}  // namespace velmora
