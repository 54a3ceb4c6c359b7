// Tools for running distributed clocks beyond their configuration: the
// burst of system time distributions that lets every slave's time control
// loop match its clock's speed to the reference before cycling starts
// (static drift compensation), and the read-back of how far each slave's
// system time still is from the reference's.
#pragma once

#include <cstdint>

#include "core/master/context.h"

namespace velmora {

// Sends `count` frames, each one FRMW of the reference clock's system time
// (0x0910 of the slave named by entry 0's dc_next): the reference reads its
// time into the datagram and every later DC slave compares it with its own
// copy. Result: the number of distributions that came back processed by at
// least one slave, or 0 when there is no reference (run ecx_config_dc
// first). Blocks for `count` datagram exchanges.
int ecx_dc_distribute(MasterContext* context, int count);

// Reads the system time difference (0x092C) of every DC slave along the DC
// chain into `differences_ns[slave]` (slave 1..slave count; entries of
// slaves without DC are left alone): the slave's copy of the system time
// minus the time it last received, in ns. A slave that does not answer gets
// INT32_MIN. Result: the largest magnitude read, or -1 when no DC slave
// answered.
int64_t ecx_dc_differences(MasterContext* context, int32_t* differences_ns);

// The register's sign-and-magnitude format as a signed number: bit 31 set
// means the local copy is smaller than the received time.
inline int32_t ecx_dc_decode_difference(uint32_t raw) {
  const int32_t magnitude = static_cast<int32_t>(raw & 0x7FFFFFFFu);
  return (raw & 0x80000000u) ? -magnitude : magnitude;
}

}  // namespace velmora
