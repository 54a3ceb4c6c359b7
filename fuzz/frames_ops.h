// What fuzz_frames does with a master: a small process data group, and the
// operations whose answers the far end makes from the input. Shared with
// the corpus generator, which runs the same operations against the virtual
// segment and records its answers in the same input format.
//
// Input: the group (kGroupBytes), then operations until the input ends. An
// operation is its number and its parameters, all read before its first
// frame goes out; the answers to its frames follow it in the input (see
// `answer`), read by the far end as the frames are sent.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "core/link/datagram.h"
#include "core/link/port.h"
#include "core/link/registers.h"
#include "core/master/context.h"
#include "core/master/processdata.h"
#include "core/master/state.h"
#include "fuzz/fuzz_input.h"

namespace velmora::fuzz {

// ---- answers ----

// One transmitted frame's answers: a control byte whose bits 0..2 say how
// many frames come back (kCounts: mostly one, no answer one time in eight,
// since each unanswered frame costs a whole wait) and whose bit 3 sends
// them to the other adapter of a redundant ring (as a ring returns the
// primary's frames at the secondary), then per frame a frame control byte,
// a 16-bit length and that many bytes.
namespace answer {
inline constexpr uint8_t kCountMask = 0x07;
inline constexpr uint8_t kCounts[8] = {0, 1, 1, 1, 2, 3, 1, 2};
inline constexpr uint8_t kOtherAdapter = 0x08;
// Frame control bits.
inline constexpr uint8_t kOverlay = 0x01;      // XOR the bytes onto the sent frame behind its Ethernet header
inline constexpr uint8_t kSetIndex = 0x02;     // first datagram's index: the sent one plus bits 2..4
inline constexpr int kIndexDeltaShift = 2;
inline constexpr uint8_t kIndexDeltaMask = 0x07;
inline constexpr uint8_t kSetEtherType = 0x20; // EtherType 0x88A4
inline constexpr uint8_t kCountOne = 0x40;     // last working counter + 1, as one slave would
inline constexpr uint8_t kOwnLength = 0x80;    // overlay: length 14 + bytes instead of the sent length
}  // namespace answer

// Writes a recorded answer (the frame as it came back, at the adapter it
// was sent on or at the other one) as one chunk.
inline void write_recorded_answer(InputWriter& out, const uint8_t* frame, std::size_t length, bool other_adapter) {
  out.u8(static_cast<uint8_t>(1 | (other_adapter ? answer::kOtherAdapter : 0)));
  out.u8(0);
  out.u16(static_cast<uint16_t>(length));
  out.bytes(frame, length);
}
// A transmitted frame that got no answer.
inline void write_no_answer(InputWriter& out) { out.u8(0); }

// ---- the group ----

inline constexpr int kGroupBytes = 6;
inline constexpr uint8_t kGroupDc = 0x01;
inline constexpr uint8_t kGroupBlockLrw = 0x02;
inline constexpr uint8_t kGroupRedundant = 0x04;  // the port is a redundant pair
// Bits 3..4: the layout the group says it holds (GroupLayout; 3 counts as
// overlapping). Bits 5..6: the IO map it lies in: the master's (0, whose
// bounds the group does not know, as for a group set up by hand), or a
// buffer of exactly the separate layout's size (1), the overlapping
// layout's (2), or half the separate one's (3), whose bounds the group knows.
inline constexpr int kGroupLayoutShift = 3;
inline constexpr int kGroupMapShift = 5;
inline constexpr int kMaxGroupSlaves = 8;
inline constexpr uint32_t kMaxImageBytes = 1200;  // per direction

// Splits `total` bytes into segments as the IO map does: at most
// SEGMENT_BYTES_MAX each, the first DC_DATAGRAM_RESERVE shorter when the DC
// datagram rides in it.
inline void split_segments(GroupRecord& g, uint32_t total, bool dc) {
  g.segment_count = 0;
  uint32_t limit = dc ? SEGMENT_BYTES_MAX - DC_DATAGRAM_RESERVE : SEGMENT_BYTES_MAX;
  while (total > 0 && g.segment_count < EC_MAXIOSEGMENTS) {
    const uint32_t n = std::min(total, limit);
    g.io_segments[g.segment_count++] = n;
    total -= n;
    limit = SEGMENT_BYTES_MAX;
  }
}

struct GroupSetup {
  int slaves = 1;
  uint32_t outputs = 0;
  uint32_t inputs = 0;
  uint8_t flags = 0;
};

inline GroupSetup read_group(FuzzInput& in) {
  GroupSetup g;
  g.slaves = 1 + in.u8() % kMaxGroupSlaves;
  g.outputs = in.u16() % (kMaxImageBytes + 1);
  g.inputs = in.u16() % (kMaxImageBytes + 1);
  g.flags = in.u8();
  return g;
}

inline void write_group(InputWriter& out, const GroupSetup& g) {
  out.u8(static_cast<uint8_t>(g.slaves - 1));
  out.u16(static_cast<uint16_t>(g.outputs));
  out.u16(static_cast<uint16_t>(g.inputs));
  out.u8(g.flags);
}

// Slaves 1..n with the configured addresses of an enumeration, and group 0
// with its outputs and inputs at logical address 0 of the IO map, outputs
// first, split into segments; a DC datagram and LRD/LWR instead of LRW as
// the flags say.
inline void setup_group(MasterContext* c, const GroupSetup& setup) {
  *c->slave_count = setup.slaves;
  for (int i = 1; i <= setup.slaves; ++i) {
    c->slave_table[i].configured_address = static_cast<uint16_t>(0x1000 + i);
    c->slave_table[i].has_dc = 1;
  }
  GroupRecord& g = c->group_table[0];
  g.logical_start_address = 0;
  g.output_bytes = setup.outputs;
  g.input_bytes = setup.inputs;
  g.has_dc = (setup.flags & kGroupDc) ? 1 : 0;
  g.dc_next = 1;
  g.blockLRW = (setup.flags & kGroupBlockLrw) ? 1 : 0;
  split_segments(g, setup.outputs + setup.inputs, g.has_dc != 0);
  // The segment where the inputs start, and their offset in it.
  uint32_t at = setup.outputs;
  g.input_segment = 0;
  while (g.input_segment + 1 < g.segment_count && at >= g.io_segments[g.input_segment]) {
    at -= g.io_segments[g.input_segment];
    ++g.input_segment;
  }
  g.input_offset = static_cast<uint16_t>(at);
}

// Points the group's images into `map` (outputs first, inputs behind them).
inline void place_group(MasterContext* c, uint8_t* map) {
  GroupRecord& g = c->group_table[0];
  g.outputs = map;
  g.inputs = map + g.output_bytes;
}

// The bytes of the IO map the setup asks for (0: the master's own).
inline std::size_t group_map_bytes(const GroupSetup& setup) {
  const uint32_t o = setup.outputs, i = setup.inputs;
  switch ((setup.flags >> kGroupMapShift) & 3) {
    case 1: return o + i;
    case 2: return o + std::max(o, i);
    case 3: return (o + i) / 2;
    default: return 0;
  }
}

// Places the group in `map` of `bytes` (the master's own when null, bounds
// unknown) with the layout the setup names.
inline void place_group_in(MasterContext* c, const GroupSetup& setup, uint8_t* map, std::size_t bytes,
                           uint8_t* own_map) {
  GroupRecord& g = c->group_table[0];
  place_group(c, map ? map : own_map);
  const int layout = (setup.flags >> kGroupLayoutShift) & 3;
  g.layout = static_cast<uint8_t>(layout == 3 ? LayoutOverlap : layout);
  g.io_map = map;
  g.io_map_bytes = map ? bytes : 0;
}

// ---- operations ----

enum FrameOp : uint8_t {
  kBroadcastRead,   // BRD of the AL status through ecx_brd
  kRegisterRead,    // FPRD of a chosen length (also longer than a frame)
  kRegisterWrite,   // FPWR of a chosen length
  kReceiveByHand,   // send, a few ecx_receive_frame, then ecx_wait_frame
  kTwoInFlight,     // two indexes sent before either is waited for
  kChainConfirm,    // a frame of several datagrams through ecx_send_and_confirm
  kProcessData,     // ecx_send_processdata and ecx_receive_processdata
  kReadState,       // ecx_read_state: a broadcast, then one FPRD per slave
  kMultiRead,       // ecx_fprd_multi of up to 64 AL status records
  kFrameOpCount,
};

inline constexpr int kMaxOps = 48;

// Runs one operation: reads its number and parameters, then exchanges its
// frames. `timeout_us` bounds every wait. Result: what the core operation
// returned (a working counter, a state, EC_NOFRAME), to compare a replay
// with its recording.
inline int run_frame_op(MasterContext* c, FuzzInput& in, int timeout_us) {
  Port* port = c->port;
  const int op = in.u8() % kFrameOpCount;
  uint8_t data[EC_BUFSIZE] = {};
  switch (op) {
    case kBroadcastRead: {
      return ecx_brd(port, 0, ECT_REG_ALSTAT, 2, data, timeout_us);
    }
    case kRegisterRead:
    case kRegisterWrite: {
      const uint16_t slave = static_cast<uint16_t>(0x1000 + 1 + in.u8() % kMaxGroupSlaves);
      const uint16_t reg = in.u16();
      const uint16_t length = static_cast<uint16_t>(in.u16() % (EC_BUFSIZE + 8));
      for (int k = 0; k < length && k < EC_BUFSIZE; ++k) data[k] = static_cast<uint8_t>(k);
      const std::optional<int> wkc =
          op == kRegisterRead ? ecx_exchange(port, wire::FPRD, slave, reg, length, nullptr, data, timeout_us)
                              : ecx_exchange(port, wire::FPWR, slave, reg, length, data, nullptr, timeout_us);
      return wkc.value_or(-100);
    }
    case kReceiveByHand: {
      const uint16_t length = in.u8();
      const int polls = in.u8() % 4;
      const uint8_t idx = ecx_get_index(port);
      ecx_setup_datagram(port, port->tx_buffers[idx].data(), wire::FPRD, idx, 0x1001, ECT_REG_ALSTAT,
                         length, nullptr);
      ecx_send_frame(port, idx);
      int wkc = EC_NOFRAME;
      for (int k = 0; k < polls && wkc < 0; ++k) wkc = ecx_receive_frame(port, idx, k & 1);
      if (wkc < 0) {
        Timer timer;
        ecx_timer_start(&timer, static_cast<uint32_t>(timeout_us));
        wkc = ecx_wait_frame(port, idx, &timer);
      }
      if (wkc >= 0) ecx_frame_wkc(port->rx_buffers[idx].data(), port->tx_lengths[idx] - wire::kEthHeaderBytes);
      ecx_release_index(port, idx);
      return wkc;
    }
    case kTwoInFlight: {
      const uint16_t first_length = in.u8();
      const uint16_t second_length = in.u8();
      const bool first_waits_first = in.u8() & 1;
      const uint8_t a = ecx_get_index(port);
      ecx_setup_datagram(port, port->tx_buffers[a].data(), wire::BRD, a, 0, ECT_REG_TYPE, first_length, nullptr);
      const uint8_t b = ecx_get_index(port);
      ecx_setup_datagram(port, port->tx_buffers[b].data(), wire::LRD, b, 0, 0, second_length, nullptr);
      ecx_send_frame(port, a);
      ecx_send_frame(port, b);
      int sum = 0;
      for (uint8_t idx : first_waits_first ? std::array<uint8_t, 2>{a, b} : std::array<uint8_t, 2>{b, a}) {
        Timer timer;
        ecx_timer_start(&timer, static_cast<uint32_t>(timeout_us));
        sum = sum * 16 + ecx_wait_frame(port, idx, &timer);
      }
      ecx_release_index(port, a);
      ecx_release_index(port, b);
      return sum;
    }
    case kChainConfirm: {
      const int count = 1 + in.u8() % 6;
      const uint16_t length = static_cast<uint16_t>(in.u8() * 2);
      const uint8_t idx = ecx_get_index(port);
      uint8_t* frame = port->tx_buffers[idx].data();
      ecx_setup_datagram(port, frame, wire::FPRD, idx, 0x1001, ECT_REG_ALSTAT, 6, nullptr);
      for (int k = 1; k < count; ++k)
        ecx_append_datagram(port, frame, k & 1 ? wire::LRW : wire::FPWR, idx, static_cast<uint16_t>(0x1001 + k),
                            ECT_REG_ALCTL, length, data);
      const int wkc = ecx_send_and_confirm(port, idx, timeout_us);
      ecx_release_index(port, idx);
      return wkc;
    }
    case kProcessData: {
      const int overlap = in.u8() & 1;
      ecx_send_processdata(c, overlap);
      return ecx_receive_processdata(c, timeout_us);
    }
    case kReadState: {
      return ecx_read_state(c);
    }
    case kMultiRead: {
      const int count = in.u8() % (FPRD_MULTI_MAX + 2);
      uint16_t addresses[FPRD_MULTI_MAX];
      AlStatusRecord results[FPRD_MULTI_MAX];
      for (int k = 0; k < FPRD_MULTI_MAX; ++k) {
        addresses[k] = static_cast<uint16_t>(0x1001 + k);
        results[k] = AlStatusRecord{0, 0, 0};
      }
      return ecx_fprd_multi(c, count, addresses, results, timeout_us);
    }
  }
  return 0;
}

}  // namespace velmora::fuzz
