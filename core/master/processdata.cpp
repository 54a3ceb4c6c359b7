#include "core/master/processdata.h"

#include <algorithm>
#include <cstring>

#include "core/link/datagram.h"

namespace velmora {
namespace {

using namespace wire;

// Whether the `n` bytes at `p` lie inside the group's IO map; always true
// when the group does not know its map (set up by hand).
bool inside_map(const GroupRecord& g, const uint8_t* p, std::size_t n) {
  if (!g.io_map || !p) return true;
  const auto lo = reinterpret_cast<std::uintptr_t>(g.io_map);
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  return at >= lo && at - lo <= g.io_map_bytes && n <= g.io_map_bytes - (at - lo);
}

// Builds, records and transmits one logical datagram; the DC datagram rides
// in the first frame of a cycle that goes out. The last `answer_bytes` bytes
// of its answer go to `answer_to` (null: none). A frame that finds no free
// index, or no room on the index stack, is not sent: the receive step counts
// it as missing. A frame is recorded before it is transmitted, so that the
// receive step releases its index whatever happens to it on the way.
void send_segment(MasterContext* c, uint8_t command, uint32_t address, uint16_t length,
                  const uint8_t* source, uint8_t* answer_to, uint16_t answer_bytes, bool* first_with_dc) {
  Port* port = c->port;
  GroupRecord& g = c->group_table[0];
  // Nothing is read from or copied to memory outside the IO map, whatever
  // the group's figures say: such a segment is not sent, and an answer
  // with nowhere to go is not kept.
  if (!inside_map(g, source, length)) return;
  if (!inside_map(g, answer_to, answer_bytes)) answer_bytes = 0;
  const uint8_t idx = ecx_get_index(port);
  if (idx >= EC_MAXBUF) return;
  uint8_t* frame = port->tx_buffers[idx].data();
  ecx_setup_datagram(port, frame, command, idx, static_cast<uint16_t>(address & 0xFFFF),
                     static_cast<uint16_t>(address >> 16), length, source);
  uint16_t dc_offset = 0;
  if (*first_with_dc) {
    uint8_t time[kDcTimeBytes];
    store_le64(time, static_cast<uint64_t>(*c->dc_time));
    dc_offset = static_cast<uint16_t>(ecx_append_datagram(
        port, frame, FRMW, idx, c->slave_table[g.dc_next].configured_address,
        ECT_REG_DCSYSTIME, kDcTimeBytes, time));
  }
  if (!ecx_push_index(c, idx, answer_bytes ? answer_to : nullptr, answer_bytes, dc_offset)) {
    ecx_release_index(port, idx);
    return;
  }
  *first_with_dc = false;
  ecx_send_frame(port, idx);
}

}  // namespace

int ecx_push_index(MasterContext* c, uint8_t index, uint8_t* data, uint16_t length,
                   uint16_t dc_offset) {
  IndexStack* st = c->index_stack;
  if (st->pushed >= EC_MAXBUF) return 0;
  st->index[st->pushed] = index;
  st->data[st->pushed] = data;
  st->length[st->pushed] = length;
  st->dc_offset[st->pushed] = dc_offset;
  st->answer[st->pushed] = EC_NOFRAME;  // until the wait step has seen it
  st->pushed++;
  return 1;
}

int ecx_pull_index(MasterContext* c) {
  IndexStack* st = c->index_stack;
  if (st->pulled >= st->pushed) return -1;
  return st->pulled++;
}

int ecx_send_processdata(MasterContext* c, int overlap) {
  GroupRecord& g = c->group_table[0];
  // Each layout has its own exchange: the other one would place the answers
  // where the layout has no room for them.
  if (g.layout != LayoutNone && g.layout != (overlap ? LayoutOverlap : LayoutSeparate)) return 0;
  const uint32_t o = g.output_bytes, i = g.input_bytes;
  uint32_t remaining = overlap ? std::max(o, i) : o + i;
  if (remaining == 0 || g.segment_count == 0) return 0;
  bool first = g.has_dc != 0;
  uint32_t a = g.logical_start_address;
  const int segments = std::min<int>(g.segment_count, EC_MAXIOSEGMENTS);

  if (!g.blockLRW) {
    uint8_t* source = o ? g.outputs : g.inputs;
    const uint32_t shift = (overlap && o) ? o : 0;
    uint32_t outputs_left = overlap ? 0 : o;
    for (int k = 0; remaining > 0 && k < segments; ++k) {
      const uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(g.io_segments[k] & 0xFFFF, remaining));
      // In the separate layout the answer's bytes at the outputs' addresses
      // come back as they went out, and in the IO map those bytes are the
      // application's: they may have been written since this send. Only
      // the inputs behind them are taken from the answer.
      const uint16_t skip = static_cast<uint16_t>(std::min<uint32_t>(n, outputs_left));
      send_segment(c, LRW, a, n, source, source + shift + skip, static_cast<uint16_t>(n - skip), &first);
      outputs_left -= skip;
      a += n;
      source += n;
      remaining -= n;
    }
    return 1;
  }

  if (i > 0) {
    // Inputs follow the outputs in the logical image, or share their
    // addresses in the overlapping layout.
    a = g.logical_start_address + (overlap ? 0 : o);
    uint8_t* source = g.inputs;
    uint32_t left = i;
    for (int k = g.input_segment; left > 0 && k < segments; ++k) {
      uint32_t n = g.io_segments[k] & 0xFFFF;
      if (k == g.input_segment) n -= std::min<uint32_t>(n, g.input_offset);
      n = std::min(n, left);
      send_segment(c, LRD, a, static_cast<uint16_t>(n), nullptr, source, static_cast<uint16_t>(n), &first);
      a += n;
      source += n;
      left -= n;
      if (n == 0 && k != g.input_segment) break;
    }
  }
  if (o > 0) {
    a = g.logical_start_address;
    uint8_t* source = g.outputs;
    uint32_t left = o;
    for (int k = 0; left > 0 && k < segments; ++k) {
      const uint32_t n = std::min<uint32_t>(g.io_segments[k] & 0xFFFF, left);
      send_segment(c, LWR, a, static_cast<uint16_t>(n), source, nullptr, 0, &first);
      a += n;
      source += n;
      left -= n;
    }
  }
  return 1;
}

int ecx_receive_processdata(MasterContext* c, int timeout_us) {
  ecx_wait_processdata(c, timeout_us);
  return ecx_collect_processdata(c);
}

int ecx_wait_processdata(MasterContext* c, int timeout_us) {
  Port* port = c->port;
  IndexStack* st = c->index_stack;
  int answered = 0;
  for (int p = st->pulled; p < st->pushed; ++p) {
    Timer deadline;
    ecx_timer_start(&deadline, timeout_us);
    st->answer[p] = ecx_wait_frame(port, st->index[p], &deadline);
    answered += st->answer[p] >= 0;
  }
  return answered;
}

int ecx_collect_processdata(MasterContext* c) {
  Port* port = c->port;
  IndexStack* st = c->index_stack;
  int total = 0;
  bool valid = false;
  for (int p = ecx_pull_index(c); p >= 0; p = ecx_pull_index(c)) {
    const uint8_t idx = st->index[p];
    const int w = st->answer[p];
    if (w >= 0) {
      // The receive buffer holds as many bytes as the frame that was sent:
      // the process data datagram first, the DC datagram behind it.
      const uint8_t* rx = port->rx_buffers[idx].data();
      DatagramCursor cursor = DatagramCursor::of_received(
          rx, static_cast<std::size_t>(std::max(0, port->tx_lengths[idx] - kEthHeaderBytes)));
      DatagramView data, dc;
      const bool has_data = cursor.next(data);
      const bool has_dc = st->dc_offset[p] > 0 && has_data && cursor.next(dc) &&
                          dc.header.length >= kDcTimeBytes;
      const uint8_t command = has_data ? data.header.command : static_cast<uint8_t>(NOP);
      const uint16_t length = st->length[p];
      // With the DC datagram in the frame the frame's last counter is the
      // DC datagram's: the process data counter is the first datagram's.
      const int wkc = has_dc ? cursor.wkc(data) : w;
      if (command == LRD || command == LRW) {
        // The datagram's last `length` bytes are those the IO map takes.
        if (st->data[p] && length <= data.header.length)
          std::memcpy(st->data[p], cursor.data(data) + (data.header.length - length), length);
        total = has_dc ? wkc : total + wkc;
        valid = true;
      } else if (command == LWR) {
        total = has_dc ? 2 * wkc : total + 2 * wkc;
        valid = true;
      }
      if (has_dc && (command == LRD || command == LRW || command == LWR))
        *c->dc_time = static_cast<int64_t>(load_le64(cursor.data(dc)));
    }
    ecx_release_index(port, idx);
  }
  st->pushed = 0;
  st->pulled = 0;
  return valid ? total : EC_NOFRAME;
}

}  // namespace velmora
