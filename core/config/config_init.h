// Slave enumeration: count, reset and address the slaves, read identity and
// mailbox layout from the SII, work out the topology, set up the mailbox
// sync managers and ask for PRE-OP.
#pragma once

#include <cstdint>

#include "core/master/context.h"

namespace velmora {

inline constexpr int EC_SLAVECOUNTEXCEEDED = -4;
inline constexpr uint16_t EC_NODEOFFSET = 0x1000;  // configured address of slave i: 0x1000 + i
inline constexpr uint16_t EC_DEFAULTMBXSM0 = 0x1000;
inline constexpr uint16_t EC_DEFAULTMBXSM1 = 0x1080;
inline constexpr uint16_t EC_DEFAULTMBXLENGTH = 0x0080;

// Enumerates the segment: counts the slaves, resets and addresses them,
// reads identity and mailbox layout from their EEPROMs, finds the topology,
// programs the mailbox sync managers and requests PRE-OP. Result: the number
// of slaves, 0 or EC_NOFRAME when none answered, EC_SLAVECOUNTEXCEEDED when
// the table is too small. Blocks for many datagram exchanges; nothing goes
// to the error list.
int ecx_config_init(MasterContext* context, bool use_table);
// Resets the alias and AL control, then counts the slaves with a broadcast
// read. Result: the working counter (the count), or EC_SLAVECOUNTEXCEEDED.
int ecx_count_slaves(MasterContext* context);
// Broadcasts the register defaults of a fresh enumeration to every slave.
void ecx_reset_slaves(MasterContext* context);
// Copies the SII-derived fields of an earlier slave with the same identity.
// Result: true when one was found (no EEPROM is read then).
bool ecx_copy_identical_sii(MasterContext* context, uint16_t slave);

}  // namespace velmora
