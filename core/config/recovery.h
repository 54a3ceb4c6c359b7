// Repair of single slaves of a configured network: giving a restarted or
// replaced slave its configured station address back, and taking one slave
// from INIT up to SAFE-OP again with its sync managers and FMMUs rewritten.
#pragma once

#include <cstdint>

#include "core/master/context.h"

namespace velmora {

// Station address a slave holds while it is being recovered.
inline constexpr uint16_t EC_TEMPNODE = 0xFFFF;

// Looks at the position of `slave` in the line. When the slave there answers
// with its configured address, the result is 1. When a slave without an
// address (0) sits there, it gets the temporary address, and only when its
// alias register and its EEPROM's product code, vendor and revision (in that
// order, stopping at the first difference) match the record does it get the
// configured address back: the result is then the working counter of that
// write. Every other outcome is 0 and leaves no temporary address on the
// wire. The record's configured_address is EC_TEMPNODE during the identity
// check and restored before returning. `timeout_us` applies to each datagram
// (the EEPROM reads use the EEPROM timeout). Nothing goes to the error list.
int ecx_recover_slave(MasterContext* context, uint16_t slave, int timeout_us);

// Requests INIT, hands the EEPROM to the PDI, writes the record's sync
// managers (those with a start address), requests PRE-OP, runs the PRE-OP
// to SAFE-OP hook, requests SAFE-OP and writes the FMMUs the mapping used.
// Result: 0 when the INIT request reached nobody; otherwise the state read
// back (low 4 bits): INIT or PRE-OP when the slave stopped on the way,
// else what the SAFE-OP request reached. `timeout_us` applies to each
// datagram; the state waits use the state timeout. Nothing goes to the
// error list.
int ecx_reconfig_slave(MasterContext* context, uint16_t slave, int timeout_us);

}  // namespace velmora
