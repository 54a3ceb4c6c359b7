// Distributed clocks: finding the DC slaves, measuring the propagation delay
// of each from the reference clock (the first DC slave), setting their system
// time offsets and delays, and programming one slave's SYNC0/SYNC1 pulses.
#pragma once

#include <cstdint>

#include "core/master/context.h"

namespace velmora {

// Makes every slave latch the arrival time of one broadcast frame at each of
// its ports, chains the DC slaves in table order (entry 0's and the
// reference slave's group's has_dc/dc_next name the reference), works out
// entry and parent ports from the latched times, computes each DC slave's
// propagation delay and writes its system time offset (0x0920) and, when it
// has a DC parent, its system time delay (0x0928). Result: 1 when at least
// one DC slave was found, else 0. Working counters are not checked: a port
// time whose read fails repeats the last time read in this run; a slave
// whose processing-unit time (0x0918) cannot be read keeps its offset.
// Blocks for up to seven datagram exchanges per DC slave.
uint8_t ecx_config_dc(MasterContext* context);

// Programs the cyclic unit of `slave`: SYNC0 off, start time on a cycle
// boundary about 100 ms after the slave's current system time (plus
// `shift_ns`), the SYNC0 cycle, then activation 0x03 (act nonzero) or off.
// A cycle of 0 leaves the start time unrounded. Records act, shift and cycle
// in the slave's dc_active/dc_shift/dc_cycle. Nothing is checked.
void ecx_dc_sync0(MasterContext* context, uint16_t slave, uint8_t act, uint32_t cycle_ns,
                  int32_t shift_ns);
// As ecx_dc_sync0 with SYNC1 as well (activation 0x07): the start is rounded
// to the combined period cycle0 + cycle1 - (cycle1 mod cycle0), and SYNC1's
// cycle (a delay after SYNC0) is written too. A cycle0 of 0, or a combined
// period that computes to 0 in 32 bits, leaves the start unrounded.
void ecx_dc_sync01(MasterContext* context, uint16_t slave, uint8_t act, uint32_t cycle0_ns,
                   uint32_t cycle1_ns, int32_t shift_ns);

// Receive time of `slave` at `port` (0..3); 0 for any other port.
int32_t ecx_port_time(const MasterContext* context, uint16_t slave, uint8_t port);
// The port a frame circulating 0 -> 3 -> 1 -> 2 -> 0 passed through before
// `port`, skipping ports without a link; `port` itself when no other port
// has a link or `port` is above 3.
uint8_t ecx_previous_port(const MasterContext* context, uint16_t slave, uint8_t port);

}  // namespace velmora
