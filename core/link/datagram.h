// EtherCAT datagrams: building frames in the port's transmit buffers and the
// blocking primitive commands (one datagram, one answer).
#pragma once

#include <cstdint>

#include "core/link/port.h"

namespace velmora {

// Builds a one-datagram frame in transmit buffer `index`. Read commands (NOP,
// APRD, FPRD, BRD, LRD) carry zeroed data; the others copy `length` bytes
// from `data`. Sets the transmit length. Returns 0.
int ecx_setup_datagram(Port* port, uint8_t* frame, uint8_t command, uint8_t index, uint16_t adp,
                       uint16_t ado, uint16_t length, const void* data);
// Appends a datagram to the frame in transmit buffer `index` and returns the
// offset of its data in the receive buffer.
int ecx_append_datagram(Port* port, uint8_t* frame, uint8_t command, uint8_t index, uint16_t adp,
                        uint16_t ado, uint16_t length, const void* data);

// Blocking primitives. Reads copy the answer into `data` only when the
// working counter is above 0; the caller's buffer is untouched otherwise.
int ecx_brd(Port* port, uint16_t adp, uint16_t ado, uint16_t length, void* data, int timeout_us);
int ecx_bwr(Port* port, uint16_t adp, uint16_t ado, uint16_t length, const void* data,
            int timeout_us);
int ecx_aprd(Port* port, uint16_t adp, uint16_t ado, uint16_t length, void* data, int timeout_us);
int ecx_apwr(Port* port, uint16_t adp, uint16_t ado, uint16_t length, const void* data,
             int timeout_us);
int ecx_fprd(Port* port, uint16_t adp, uint16_t ado, uint16_t length, void* data, int timeout_us);
int ecx_fpwr(Port* port, uint16_t adp, uint16_t ado, uint16_t length, const void* data,
             int timeout_us);

// Position address of slave `slave` (1 = first): 1 - slave, modulo 65536.
inline uint16_t ecx_position_address(uint16_t slave) { return static_cast<uint16_t>(1 - slave); }

}  // namespace velmora
