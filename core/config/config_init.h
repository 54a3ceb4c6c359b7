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

// ESC registers used by enumeration.
inline constexpr uint16_t ECT_REG_TYPE = 0x0000;
inline constexpr uint16_t ECT_REG_PORTDES = 0x0007;
inline constexpr uint16_t ECT_REG_ESCSUP = 0x0008;
inline constexpr uint16_t ECT_REG_STADR = 0x0010;
inline constexpr uint16_t ECT_REG_ALIAS = 0x0012;
inline constexpr uint16_t ECT_REG_DLCTL = 0x0100;
inline constexpr uint16_t ECT_REG_DLPORT = 0x0101;
inline constexpr uint16_t ECT_REG_DLALIAS = 0x0103;
inline constexpr uint16_t ECT_REG_DLSTAT = 0x0110;
inline constexpr uint16_t ECT_REG_PDICTL = 0x0140;
inline constexpr uint16_t ECT_REG_IRQMASK = 0x0200;
inline constexpr uint16_t ECT_REG_RXERR = 0x0300;
inline constexpr uint16_t ECT_REG_FMMU0 = 0x0600;
inline constexpr uint16_t ECT_REG_SM0 = 0x0800;
inline constexpr uint16_t ECT_REG_DCSYSTIME = 0x0910;
inline constexpr uint16_t ECT_REG_DCSPEEDCNT = 0x0930;
inline constexpr uint16_t ECT_REG_DCTIMEFILT = 0x0934;
inline constexpr uint16_t ECT_REG_DCSYNCACT = 0x0981;

int ecx_config_init(MasterContext* context, bool use_table);
int ecx_count_slaves(MasterContext* context);
void ecx_reset_slaves(MasterContext* context);
bool ecx_copy_identical_sii(MasterContext* context, uint16_t slave);

}  // namespace velmora
