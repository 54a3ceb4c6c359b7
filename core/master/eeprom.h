// Slave EEPROM (SII) access through the ESC's EEPROM interface registers.
#pragma once

#include <cstdint>
#include <optional>

#include "core/master/context.h"

namespace velmora {

// Takes the EEPROM interface from the PDI (nothing sent when the master has
// it). Result: 1 when the master already had control, else the working
// counter of the last ownership write. Blocks for up to 8 datagram exchanges.
int ecx_eeprom_take(MasterContext* context, uint16_t slave);
// Offers the EEPROM interface to the PDI. Result: 1 when the PDI already had
// it, else the working counter of the ownership write.
int ecx_eeprom_release(MasterContext* context, uint16_t slave);
// Polls the control/status word until busy is clear or `timeout_us` passes;
// `status` gets the last word read (0 when the read failed). Result: true
// when the last status read showed the busy bit clear.
bool ecx_eeprom_wait_idle(MasterContext* context, uint16_t address, uint16_t* status,
                          int timeout_us);
// Reads 4 or 8 bytes (as the slave's status word says) at `word_address`.
// Result: the bytes little-endian, 0 when nothing could be read. Blocks up
// to about three busy waits of `timeout_us`. Nothing goes to the error list.
uint64_t ecx_eeprom_read_at(MasterContext* context, uint16_t address, uint16_t word_address,
                            int timeout_us);
// Writes one word. Result: 1 written and acknowledged, 0 failed.
int ecx_eeprom_write_at(MasterContext* context, uint16_t address, uint16_t word_address,
                        uint16_t data, int timeout_us);
// ecx_eeprom_take, then ecx_eeprom_read_at at the slave's configured address.
uint64_t ecx_eeprom_read_slave(MasterContext* context, uint16_t slave, uint16_t word_address,
                               int timeout_us);
// First half of a split read: starts a read command and returns at once.
void ecx_eeprom_request(MasterContext* context, uint16_t slave, uint16_t word_address);
// Second half: waits for the interface and reads 4 data bytes. Result: the
// bytes, 0 when nothing could be read.
uint32_t ecx_eeprom_collect(MasterContext* context, uint16_t slave, int timeout_us);

// The same reads for core helpers that must tell a failed read from a read
// of zeros: empty when the interface stayed busy, refused the command (NACK
// three times) or the data could not be read.
std::optional<uint64_t> ecx_eeprom_try_read_at(MasterContext* context, uint16_t address,
                                               uint16_t word_address, int timeout_us);
std::optional<uint32_t> ecx_eeprom_try_collect(MasterContext* context, uint16_t slave,
                                                int timeout_us);

}  // namespace velmora
