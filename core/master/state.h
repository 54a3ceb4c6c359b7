// Slave state control: reading all AL states, requesting a state, waiting
// until a state is reached.
#pragma once

#include <cstdint>

#include "core/master/context.h"

namespace velmora {

inline constexpr int FPRD_MULTI_MAX = 64;


// Reads the AL status of all slaves (one broadcast, or one frame of FPRDs
// per 64 slaves when they differ) into the table's `state` and
// `al_status_code`. Result: the lowest state found. Blocks for up to a few
// datagram exchanges; nothing goes to the error list.
uint16_t ecx_read_state(MasterContext* context);
// Writes the table's `state` of `slave` (0: every slave, by broadcast) to AL
// control. Result: the working counter.
int ecx_write_state(MasterContext* context, uint16_t slave);
// Polls the AL status of `slave` (0: all) every millisecond until it reads
// `requested` or `timeout_us` passes; records the state read. Result: the
// state last read (0 when the slave number is beyond the table).
uint16_t ecx_state_check(MasterContext* context, uint16_t slave, uint16_t requested, int timeout_us);
// Reads the AL status block of `count` (at most 64) slaves in one frame.
// `results` keeps what the caller preset for records that did not arrive.
// Result: the working counter of the frame, or EC_NOFRAME.
int ecx_fprd_multi(MasterContext* context, int count, const uint16_t* configured_addresses,
                   AlStatusRecord* results, int timeout_us);

}  // namespace velmora
