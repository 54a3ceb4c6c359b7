// Cyclic process data exchange: the send step transmits every frame of the
// group without waiting, the receive step collects them in send order.
#pragma once

#include <cstdint>

#include "core/master/context.h"

namespace velmora {

inline constexpr uint16_t kDcTimeBytes = 8;

int ecx_send_processdata(MasterContext* context, int overlap);
int ecx_receive_processdata(MasterContext* context, int timeout_us);
void ecx_push_index(MasterContext* context, uint8_t index, uint8_t* data, uint16_t length,
                    uint16_t dc_offset);
int ecx_pull_index(MasterContext* context);

}  // namespace velmora
