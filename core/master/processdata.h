// Cyclic process data exchange: the send step transmits every frame of the
// group without waiting, the receive step collects them in send order.
#pragma once

#include <cstdint>

#include "core/master/context.h"

namespace velmora {

inline constexpr uint16_t kDcTimeBytes = 8;

// Sends one frame per IO segment (LRW, or LRD and LWR when a slave blocks
// LRW; the DC datagram rides in the first) and records each on the index
// stack. A frame that gets no free buffer index or no room on the index
// stack is not sent; the receive reports it as missing, and so is a segment
// whose data or answer would lie outside the IO map the mapping used.
// Result: 1 when the group has process data, 0 when it has none or was
// mapped in the other layout (`overlap` must match the mapping). Does not
// wait.
int ecx_send_processdata(MasterContext* context, int overlap);
// Collects the recorded frames in send order, each waited for up to
// `timeout_us`, copies inputs into the IO map and stores the DC time.
// Result: the sum of the working counters (LWR counts double), or
// EC_NOFRAME when no frame came back. Nothing goes to the error list.
// The two steps below, one after the other.
int ecx_receive_processdata(MasterContext* context, int timeout_us);
// The receive step's waiting half: waits for every recorded frame in send
// order, each up to `timeout_us`, and leaves the answers in the receive
// buffers, their indexes still owned. Touches neither the IO map nor the
// DC time, so a cycle thread runs it without the lock that guards them.
// Result: how many of the recorded frames came back.
int ecx_wait_processdata(MasterContext* context, int timeout_us);
// The receive step's copying half, once per cycle after the wait: copies
// the inputs of the answered frames into the IO map, stores the DC time,
// gives every index back and empties the stack. Does not wait. Result: as
// ecx_receive_processdata.
int ecx_collect_processdata(MasterContext* context);
// Records one frame on the index stack: the last `length` bytes of its
// process data datagram's answer go to `data` (null: nothing). Result: 1
// recorded, 0 when the stack is full (the caller then must not send the
// frame and releases its index).
int ecx_push_index(MasterContext* context, uint8_t index, uint8_t* data, uint16_t length,
                   uint16_t dc_offset);
// The position of the next recorded frame on the stack, -1 when none is left.
int ecx_pull_index(MasterContext* context);

}  // namespace velmora
