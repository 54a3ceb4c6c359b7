// Slave state control: reading all AL states, requesting a state, waiting
// until a state is reached.
#pragma once

#include <cstdint>

#include "core/master/context.h"

namespace velmora {

inline constexpr int FPRD_MULTI_MAX = 64;


uint16_t ecx_read_state(MasterContext* context);
int ecx_write_state(MasterContext* context, uint16_t slave);
uint16_t ecx_state_check(MasterContext* context, uint16_t slave, uint16_t requested, int timeout_us);
int ecx_fprd_multi(MasterContext* context, int count, const uint16_t* configured_addresses,
                   AlStatusRecord* results, int timeout_us);

}  // namespace velmora
