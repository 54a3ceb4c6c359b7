// EtherCAT datagrams: building frames in the port's transmit buffers and the
// blocking primitive commands (one datagram, one answer).
#pragma once

#include <cstdint>
#include <optional>

#include "core/link/port.h"

namespace velmora {

// Builds a one-datagram frame in transmit buffer `index` and sets its
// transmit length. Read commands (NOP, APRD, FPRD, BRD, LRD) carry zeroed
// data; the others copy `length` bytes from `data`. A length beyond one
// frame is cut to what a frame holds. Returns 0; sends nothing.
int ecx_setup_datagram(Port* port, uint8_t* frame, uint8_t command, uint8_t index, uint16_t adp,
                       uint16_t ado, uint16_t length, const void* data);
// Appends a datagram to the frame in transmit buffer `index`, chaining it to
// the frame's last datagram (more-follows), and grows the transmit length.
// Returns the offset of its data in the receive buffer, or 0 (nothing
// appended) when it does not fit the frame. Sends nothing.
int ecx_append_datagram(Port* port, uint8_t* frame, uint8_t command, uint8_t index, uint16_t adp,
                        uint16_t ado, uint16_t length, const void* data);

// Blocking primitives: one datagram on a fresh index, resent until an answer
// comes or `timeout_us` passes; the index is released on every path.
// Result: the working counter (0: no slave processed it, or the datagram
// was longer than a frame and nothing was sent), or EC_NOFRAME /
// EC_FOREIGNFRAME when no answer came; EC_NOFRAME also when all sixteen
// indexes were owned by other requesters (nothing was sent). Reads copy the answer into `data`
// only when the working counter is above 0; the caller's buffer is untouched
// otherwise. Nothing goes to the error list. They block up to `timeout_us`.
int ecx_brd(Port* port, uint16_t adp, uint16_t ado, uint16_t length, void* data, int timeout_us);
int ecx_bwr(Port* port, uint16_t adp, uint16_t ado, uint16_t length, const void* data,
            int timeout_us);
int ecx_aprd(Port* port, uint16_t adp, uint16_t ado, uint16_t length, void* data, int timeout_us);
int ecx_apwr(Port* port, uint16_t adp, uint16_t ado, uint16_t length, const void* data,
             int timeout_us);
int ecx_fprd(Port* port, uint16_t adp, uint16_t ado, uint16_t length, void* data, int timeout_us);
int ecx_fpwr(Port* port, uint16_t adp, uint16_t ado, uint16_t length, const void* data,
             int timeout_us);

// The exchange behind the primitives, for core helpers that must tell "not
// sent: longer than a frame" (empty result) from a working counter of 0.
// No free index gives EC_NOFRAME, as an answer that never came.
std::optional<int> ecx_exchange(Port* port, uint8_t command, uint16_t adp, uint16_t ado,
                                uint16_t length, const void* out, void* in, int timeout_us);

// One datagram of a frame built from several: its command and address, the
// bytes a write sends (`out`), where a read's answer goes (`in`, copied only
// when the working counter is above 0), and, once answered, its working
// counter.
struct FramePiece {
  uint8_t command = wire::NOP;
  uint16_t adp = 0;
  uint16_t ado = 0;
  uint16_t length = 0;
  const void* out = nullptr;
  void* in = nullptr;
  int wkc = 0;
};

// Sends one frame of `count` datagrams once, with no resend, and waits one
// retry period (g_timeouts.ret) for its answer: for exchanges in which a
// resent frame would not mean the same as the first (a read that empties a
// mailbox). Result: 1 with each piece's working counter set; EC_NOFRAME
// when no answer came or no index was free; 0 when the pieces do not fit
// one frame (nothing was sent).
int ecx_exchange_once(Port* port, FramePiece* pieces, int count);

// The bytes `count` pieces take in a frame, behind the EtherCAT header.
int ecx_pieces_bytes(const FramePiece* pieces, int count);
// A cursor over the answer in receive buffer `index` (as long as the frame
// that was sent).
wire::DatagramCursor ecx_answer_cursor(Port* port, uint8_t index);
// Fills the working counters (and reads' data) of `count` pieces from the
// next datagrams of `cursor`, which were built from them in that order.
void ecx_take_pieces(wire::DatagramCursor& cursor, FramePiece* pieces, int count);

// Position address of slave `slave` (1 = first): 1 - slave, modulo 65536.
inline uint16_t ecx_position_address(uint16_t slave) { return static_cast<uint16_t>(1 - slave); }

}  // namespace velmora
