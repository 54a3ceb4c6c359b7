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

uint8_t ecx_sii_byte(MasterContext* context, uint16_t slave, uint16_t address);
uint16_t ecx_sii_category(MasterContext* context, uint16_t slave, uint16_t type);
void ecx_sii_name(MasterContext* context, uint16_t slave, char* destination);
void ecx_sii_general(MasterContext* context, uint16_t slave);
uint8_t ecx_sii_first_sm(MasterContext* context, uint16_t slave, SiiSmRecord* record);
bool ecx_sii_nth_sm(MasterContext* context, uint16_t slave, SiiSmRecord* record, uint8_t n);
uint8_t ecx_sii_fmmus(MasterContext* context, uint16_t slave, SiiFmmuRecord* record);
uint16_t ecx_sii_pdo_bits(MasterContext* context, uint16_t slave, SiiPdoRecord* record,
                          uint8_t direction);

}  // namespace velmora
