// Far-end edits of frames shared by the tests and the benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/link/wire.h"

namespace velmora::testing {

// Adds `delta` to the working counter of a frame's last datagram, as that
// many slaves processing it would; a chain that is cut off is left alone.
inline void add_to_last_wkc(uint8_t* frame, std::size_t length, uint16_t delta) {
  using namespace velmora::wire;
  DatagramCursor cursor = DatagramCursor::of_frame(frame, length);
  DatagramView view;
  while (cursor.next(view)) {
    if (cursor.complete()) {
      uint8_t* wkc = frame + view.wkc_offset();
      store_le16(wkc, static_cast<uint16_t>(load_le16(wkc) + delta));
    }
  }
}

// The far end of a one-slave segment (a RawEcho edit).
inline void count_like_one_slave(uint8_t* frame, int length) {
  add_to_last_wkc(frame, static_cast<std::size_t>(length), 1);
}

// A one-datagram FPRD of `n` bytes in `frame` (Ethernet header included);
// returns the frame length.
inline std::size_t write_fprd(uint8_t* frame, std::size_t capacity, uint8_t index, uint16_t adp,
                              uint16_t ado, uint16_t n) {
  using namespace velmora::wire;
  FrameWriter writer = FrameWriter::begin(frame, capacity);
  writer.append(DatagramHeader::of(FPRD, index, adp, ado, n), nullptr);
  return writer.length();
}

}  // namespace velmora::testing
