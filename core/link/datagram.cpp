#include "core/link/datagram.h"

#include <algorithm>

namespace velmora {
namespace {

using namespace wire;

// The largest datagram data that fits one frame behind the frame header.
constexpr int kMaxDatagramData = EC_BUFSIZE - kSingleDatagramOverhead;

bool is_read_command(uint8_t command) {
  return command == NOP || command == APRD || command == FPRD || command == BRD || command == LRD;
}

// What a datagram carries: the caller's bytes, or zeros for a read.
const uint8_t* payload(uint8_t command, const void* data) {
  return is_read_command(command) ? nullptr : static_cast<const uint8_t*>(data);
}

}  // namespace

std::optional<int> ecx_exchange(Port* port, uint8_t command, uint16_t adp, uint16_t ado,
                                uint16_t length, const void* out, void* in, int timeout_us) {
  // A datagram larger than a frame cannot be sent: nothing goes out.
  if (length > kMaxDatagramData) return std::nullopt;
  const uint8_t idx = ecx_get_index(port);
  // Every index is owned by someone else: nothing goes out, no answer comes.
  if (idx >= EC_MAXBUF) return EC_NOFRAME;
  ecx_setup_datagram(port, port->tx_buffers[idx].data(), command, idx, adp, ado, length, out);
  const int wkc = ecx_send_and_confirm(port, idx, timeout_us);
  if (in && wkc > 0) std::memcpy(in, port->rx_buffers[idx].data() + kRxFirstData, length);
  ecx_release_index(port, idx);
  return wkc;
}

int ecx_setup_datagram(Port* port, uint8_t* frame, uint8_t command, uint8_t index, uint16_t adp,
                       uint16_t ado, uint16_t length, const void* data) {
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
  const int at = writer.append(DatagramHeader::of(command, index, adp, ado, length), payload(command, data));
  if (at < 0) return 0;
  port->tx_lengths[index] = static_cast<int32_t>(writer.length());
  return at - kEthHeaderBytes;
}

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
