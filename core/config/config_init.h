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

int ecx_config_init(MasterContext* context, bool use_table);
int ecx_count_slaves(MasterContext* context);
void ecx_reset_slaves(MasterContext* context);
bool ecx_copy_identical_sii(MasterContext* context, uint16_t slave);

}  // namespace velmora
