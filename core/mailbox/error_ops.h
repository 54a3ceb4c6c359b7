// Operations on the master's error list. None blocks; the list is not
// locked (one mailbox or configuration operation runs at a time per master).
#pragma once

#include "core/master/context.h"

namespace velmora {

// Stores an entry (time and signal are set here); a full list drops its oldest.
void ecx_push_error(MasterContext* context, const ErrorEntry& entry);
// Takes the oldest entry; false (and the error flag cleared) when none is pending.
bool ecx_pop_error(MasterContext* context, ErrorEntry* out);

void ecx_push_sdo_abort(MasterContext* context, uint16_t slave, uint16_t index, uint8_t subindex,
                        int32_t abort_code);
void ecx_push_sdo_info_abort(MasterContext* context, uint16_t slave, uint16_t index,
                             uint8_t subindex, int32_t abort_code);
void ecx_push_packet_error(MasterContext* context, uint16_t slave, uint16_t index,
                           uint8_t subindex, uint16_t error_code);
void ecx_push_soe_error(MasterContext* context, uint16_t slave, uint16_t idn, uint16_t error_code);

}  // namespace velmora
