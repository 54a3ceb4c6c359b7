// IO map construction: logical addresses for every slave's process data,
// FMMU programming, datagram segments, expected working counter, SAFE-OP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/master/context.h"

namespace velmora {

// Build the IO map: discover every slave's process data layout, give each a
// logical address range, program its FMMUs, split the map into segments,
// compute the expected working counters and request SAFE-OP (unless state
// changes are manual). ecx_config_overlap_map lets inputs and outputs share
// addresses. Nothing goes to the error list here (the layout discovery may
// push mailbox errors). Both block for many mailbox and datagram exchanges.
// Both return the map size in bytes (0 without slaves). `map_size` is the
// capacity of `map`: a map that does not fit is not left usable (the group
// then has no process data and the slaves no image pointers), so nothing
// can be exchanged into memory beyond the buffer; the size is still returned
// for the caller to report.
int ecx_config_map(MasterContext* context, uint8_t* map,
                   std::size_t map_size = std::numeric_limits<std::size_t>::max());
int ecx_config_overlap_map(MasterContext* context, uint8_t* map,
                           std::size_t map_size = std::numeric_limits<std::size_t>::max());
// Map one direction of one slave at logical `address`/`bit` (advanced past
// it), programming its FMMUs and setting its image pointer into `map`.
void ecx_map_outputs(MasterContext* context, uint8_t* map, uint16_t slave, uint32_t* address,
                     uint8_t* bit);
void ecx_map_inputs(MasterContext* context, uint8_t* map, uint16_t slave, uint32_t* address,
                    uint8_t* bit);

}  // namespace velmora
