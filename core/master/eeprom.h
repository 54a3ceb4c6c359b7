// Slave EEPROM (SII) access through the ESC's EEPROM interface registers.
#pragma once

#include <cstdint>

#include "core/master/context.h"

namespace velmora {

inline constexpr uint16_t ECT_REG_EEPCFG = 0x0500;
inline constexpr uint16_t ECT_REG_EEPCTL = 0x0502;
inline constexpr uint16_t ECT_REG_EEPADR = 0x0504;
inline constexpr uint16_t ECT_REG_EEPDAT = 0x0508;

inline constexpr uint16_t EC_ESTAT_WRITE_ENABLE = 0x0001;
inline constexpr uint16_t EC_ESTAT_R64 = 0x0040;
inline constexpr uint16_t EC_ECMD_READ = 0x0100;
inline constexpr uint16_t EC_ECMD_WRITE = 0x0201;  // write command with write enable
inline constexpr uint16_t EC_ESTAT_NACK = 0x2000;
inline constexpr uint16_t EC_ESTAT_EMASK = 0x7800;
inline constexpr uint16_t EC_ESTAT_BUSY = 0x8000;

int ecx_eeprom_take(MasterContext* context, uint16_t slave);
int ecx_eeprom_release(MasterContext* context, uint16_t slave);
bool ecx_eeprom_wait_idle(MasterContext* context, uint16_t address, uint16_t* status,
                          int timeout_us);
uint64_t ecx_eeprom_read_at(MasterContext* context, uint16_t address, uint16_t word_address,
                            int timeout_us);
int ecx_eeprom_write_at(MasterContext* context, uint16_t address, uint16_t word_address,
                        uint16_t data, int timeout_us);
uint64_t ecx_eeprom_read_slave(MasterContext* context, uint16_t slave, uint16_t word_address,
                               int timeout_us);
void ecx_eeprom_request(MasterContext* context, uint16_t slave, uint16_t word_address);
uint32_t ecx_eeprom_collect(MasterContext* context, uint16_t slave, int timeout_us);

}  // namespace velmora
