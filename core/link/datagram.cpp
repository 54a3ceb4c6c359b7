/*
 * Builds, sends and reads back datagrams. ecx_exchange sends one datagram and ecx_exchange_once
 * sends several in one frame. Inside a batch task both hand their datagrams to the batch
 * scheduler; otherwise they take a free frame index, write the frame, send it, wait and release
 * the index. ecx_setup_datagram starts a frame and ecx_append_datagram extends it, both recording
 * the frame length in tx_lengths. ecx_answer_cursor sizes the answer from that length, and
 * ecx_take_pieces spreads the answer over the pieces.
 */
#include "core/link/datagram.h"

#include <algorithm>

#include "core/link/batch.h"

namespace velmora {
namespace {

using namespace wire;

// The largest datagram data that fits one frame behind the frame header.
constexpr int kMaxDatagramData = EC_BUFSIZE - kSingleDatagramOverhead;

// NOP is treated as a read here: none of these commands sends caller data.
bool is_read_command(uint8_t command) {
  return command == NOP || command == APRD || command == FPRD || command == BRD || command == LRD;
}

// What a datagram carries: the caller's bytes, or zeros for a read.
const uint8_t* payload(uint8_t command, const void* data) {
  return is_read_command(command) ? nullptr : static_cast<const uint8_t*>(data);
}

}  // namespace

// Result: nullopt when the datagram is larger than a frame, EC_NOFRAME when no index is free or a
// batch exchange got no answer. Otherwise it is the working counter that ecx_send_and_confirm
// returns.
std::optional<int> ecx_exchange(Port* port, uint8_t command, uint16_t adp, uint16_t ado,
                                uint16_t length, const void* out, void* in, int timeout_us) {
  // A datagram larger than a frame cannot be sent: nothing goes out.
  if (length > kMaxDatagramData) return std::nullopt;
  if (ecx_in_batch()) {
    // A task of a batch: the datagram shares a frame with the other tasks'.
    FramePiece piece{command, adp, ado, length, out, in};
    const int answered = ecx_batch_exchange(&piece, 1, false, timeout_us);
    // A batch result of 0 (no room in a frame) also comes back as EC_NOFRAME.
    return answered > 0 ? piece.wkc : EC_NOFRAME;
  }
  const uint8_t idx = ecx_get_index(port);
  // Every index is owned by someone else: nothing goes out, no answer comes.
  if (idx >= EC_MAXBUF) return EC_NOFRAME;
  ecx_setup_datagram(port, port->tx_buffers[idx].data(), command, idx, adp, ado, length, out);
  const int wkc = ecx_send_and_confirm(port, idx, timeout_us);
  // Data is copied only when the working counter is above 0, from the single datagram's data area
  // in the receive buffer.
  if (in && wkc > 0) std::memcpy(in, port->rx_buffers[idx].data() + kRxFirstData, length);
  // Without the release the index stays owned, and later exchanges find fewer free indexes.
  ecx_release_index(port, idx);
  return wkc;
}

// Each piece takes a datagram header, its data and the working counter. The sum must fit behind
// the frame's first-datagram offset.
int ecx_pieces_bytes(const FramePiece* pieces, int count) {
  int bytes = 0;
  for (int k = 0; k < count; ++k) bytes += kDgHeaderBytes + pieces[k].length + kDgWkcBytes;
  return bytes;
}

// Result: 0 for no pieces or pieces larger than one frame, and EC_NOFRAME when no index is free or
// no answer came within g_timeouts.ret. It is 1 when answered, with each piece's working counter
// and data filled in. In a batch it makes one attempt without a timeout.
int ecx_exchange_once(Port* port, FramePiece* pieces, int count) {
  if (count <= 0 || ecx_pieces_bytes(pieces, count) > EC_BUFSIZE - kFrameFirstDatagram) return 0;
  if (ecx_in_batch()) return ecx_batch_exchange(pieces, count, true, 0);
  const uint8_t idx = ecx_get_index(port);
  if (idx >= EC_MAXBUF) return EC_NOFRAME;
  uint8_t* tx = port->tx_buffers[idx].data();
  for (int k = 0; k < count; ++k) {
    const FramePiece& p = pieces[k];
    if (k == 0) ecx_setup_datagram(port, tx, p.command, idx, p.adp, p.ado, p.length, p.out);
    else ecx_append_datagram(port, tx, p.command, idx, p.adp, p.ado, p.length, p.out);
  }
  int answer = EC_NOFRAME;
  if (ecx_send_frame(port, idx) >= 0) {
    Timer wait;
    ecx_timer_start(&wait, g_timeouts.ret);
    answer = ecx_wait_frame(port, idx, &wait);
  }
  if (answer >= 0) {
    DatagramCursor cursor = ecx_answer_cursor(port, idx);
    ecx_take_pieces(cursor, pieces, count);
  }
  ecx_release_index(port, idx);
  return answer >= 0 ? 1 : EC_NOFRAME;
}

// std::max keeps a recorded length shorter than the Ethernet header from turning negative.
DatagramCursor ecx_answer_cursor(Port* port, uint8_t index) {
  // The receive buffer holds as many bytes as the frame that was sent.
  return DatagramCursor::of_received(port->rx_buffers[index].data(),
                                     static_cast<std::size_t>(std::max(0, port->tx_lengths[index] - kEthHeaderBytes)));
}

// Pieces are matched to the answer's datagrams in order. A piece without a datagram gets working
// counter 0, and the copy takes the shorter of the piece's length and the datagram's length.
void ecx_take_pieces(DatagramCursor& cursor, FramePiece* pieces, int count) {
  for (int k = 0; k < count; ++k) {
    FramePiece& p = pieces[k];
    DatagramView view;
    p.wkc = cursor.next(view) ? cursor.wkc(view) : 0;
    if (p.in && p.wkc > 0)
      std::memcpy(p.in, cursor.data(view), std::min<std::size_t>(p.length, view.header.length));
  }
}

int ecx_setup_datagram(Port* port, uint8_t* frame, uint8_t command, uint8_t index, uint16_t adp,
                       uint16_t ado, uint16_t length, const void* data) {
  // Longer data is clamped to what fits one frame. The frame is begun anew, so any datagram
  // written there before no longer counts; the result is always 0.
  length = static_cast<uint16_t>(std::min<int>(length, kMaxDatagramData));
  FrameWriter writer = FrameWriter::begin(frame, EC_BUFSIZE);
  writer.append(DatagramHeader::of(command, index, adp, ado, length), payload(command, data));
  port->tx_lengths[index] = static_cast<int32_t>(writer.length());
  return 0;
}

int ecx_append_datagram(Port* port, uint8_t* frame, uint8_t command, uint8_t index, uint16_t adp,
                        uint16_t ado, uint16_t length, const void* data) {
  FrameWriter writer =
      FrameWriter::resume(frame, EC_BUFSIZE, static_cast<std::size_t>(port->tx_lengths[index]));
  // Appends after the recorded length. Result: the new datagram's offset counted from the end of
  // the Ethernet header, or 0 when it does not fit, in which case the recorded length is
  // unchanged.
  const int at = writer.append(DatagramHeader::of(command, index, adp, ado, length), payload(command, data));
  if (at < 0) return 0;
  port->tx_lengths[index] = static_cast<int32_t>(writer.length());
  return at - kEthHeaderBytes;
}

// Each wrapper turns an oversized datagram into 0; EC_NOFRAME and the working counter pass through
// unchanged.
int ecx_brd(Port* port, uint16_t adp, uint16_t ado, uint16_t length, void* data, int timeout_us) {
  return ecx_exchange(port, BRD, adp, ado, length, nullptr, data, timeout_us).value_or(0);
}
int ecx_bwr(Port* port, uint16_t adp, uint16_t ado, uint16_t length, const void* data,
            int timeout_us) {
  return ecx_exchange(port, BWR, adp, ado, length, data, nullptr, timeout_us).value_or(0);
}
int ecx_aprd(Port* port, uint16_t adp, uint16_t ado, uint16_t length, void* data, int timeout_us) {
  return ecx_exchange(port, APRD, adp, ado, length, nullptr, data, timeout_us).value_or(0);
}
int ecx_apwr(Port* port, uint16_t adp, uint16_t ado, uint16_t length, const void* data,
             int timeout_us) {
  return ecx_exchange(port, APWR, adp, ado, length, data, nullptr, timeout_us).value_or(0);
}
int ecx_fprd(Port* port, uint16_t adp, uint16_t ado, uint16_t length, void* data, int timeout_us) {
  return ecx_exchange(port, FPRD, adp, ado, length, nullptr, data, timeout_us).value_or(0);
}
int ecx_fpwr(Port* port, uint16_t adp, uint16_t ado, uint16_t length, const void* data,
             int timeout_us) {
  return ecx_exchange(port, FPWR, adp, ado, length, data, nullptr, timeout_us).value_or(0);
}

}  // namespace velmora
