#include "core/link/datagram.h"

#include <algorithm>
#include <cstring>

namespace velmora {
namespace {

using namespace wire;

// The largest datagram data that fits one frame behind the frame header.
constexpr int kMaxDatagramData = EC_BUFSIZE - kSingleDatagramOverhead;

bool is_read_command(uint8_t command) {
  return command == NOP || command == APRD || command == FPRD || command == BRD || command == LRD;
}

void write_datagram(uint8_t* dg, uint8_t command, uint8_t index, uint16_t adp, uint16_t ado,
                    uint16_t length, const void* data) {
  dg[kDgCommand] = command;
  dg[kDgIndex] = index;
  store_le16(dg + kDgAdp, adp);
  store_le16(dg + kDgAdo, ado);
  store_le16(dg + kDgLength, length);
  store_le16(dg + kDgIrq, 0);
  uint8_t* payload = dg + kDgHeaderBytes;
  if (length > 0) {
    if (is_read_command(command) || !data)
      std::memset(payload, 0, length);
    else
      std::memcpy(payload, data, length);
  }
  store_le16(payload + length, 0);
}

// One datagram exchange on a fresh index; reads copy the answer on success.
int exchange(Port* port, uint8_t command, uint16_t adp, uint16_t ado, uint16_t length,
             const void* out, void* in, int timeout_us) {
  // A datagram larger than a frame cannot be sent: nothing goes out.
  if (length > kMaxDatagramData) return 0;
  const uint8_t idx = ecx_get_index(port);
  ecx_setup_datagram(port, port->tx_buffers[idx].data(), command, idx, adp, ado, length, out);
  const int wkc = ecx_send_and_confirm(port, idx, timeout_us);
  if (in && wkc > 0) std::memcpy(in, port->rx_buffers[idx].data() + kRxFirstData, length);
  ecx_release_index(port, idx);
  return wkc;
}

}  // namespace

int ecx_setup_datagram(Port* port, uint8_t* frame, uint8_t command, uint8_t index, uint16_t adp,
                       uint16_t ado, uint16_t length, const void* data) {
  length = static_cast<uint16_t>(std::min<int>(length, kMaxDatagramData));
  store_le16(frame + kFrameEcatHeader,
             static_cast<uint16_t>((kEcatTypeCommands << kEcatTypeShift) +
                                   kDgHeaderBytes + length + kDgWkcBytes));
  write_datagram(frame + kFrameFirstDatagram, command, index, adp, ado, length, data);
  port->tx_lengths[index] = kSingleDatagramOverhead + length;
  return 0;
}

int ecx_append_datagram(Port* port, uint8_t* frame, uint8_t command, uint8_t index, uint16_t adp,
                        uint16_t ado, uint16_t length, const void* data) {
  const int prev = port->tx_lengths[index];
  // What does not fit the frame is not appended.
  if (prev + kDgHeaderBytes + length + kDgWkcBytes > EC_BUFSIZE) return 0;
  const uint16_t header = load_le16(frame + kFrameEcatHeader);
  store_le16(frame + kFrameEcatHeader,
             static_cast<uint16_t>(header + kDgHeaderBytes + length + kDgWkcBytes));
  uint8_t* first = frame + kFrameFirstDatagram;
  store_le16(first + kDgLength, static_cast<uint16_t>(load_le16(first + kDgLength) | kDgMoreFollows));
  write_datagram(frame + prev, command, index, adp, ado, length, data);
  port->tx_lengths[index] = prev + kDgHeaderBytes + length + kDgWkcBytes;
  return prev + kDgHeaderBytes - kEthHeaderBytes;
}

int ecx_brd(Port* port, uint16_t adp, uint16_t ado, uint16_t length, void* data, int timeout_us) {
  return exchange(port, BRD, adp, ado, length, nullptr, data, timeout_us);
}
int ecx_bwr(Port* port, uint16_t adp, uint16_t ado, uint16_t length, const void* data,
            int timeout_us) {
  return exchange(port, BWR, adp, ado, length, data, nullptr, timeout_us);
}
int ecx_aprd(Port* port, uint16_t adp, uint16_t ado, uint16_t length, void* data, int timeout_us) {
  return exchange(port, APRD, adp, ado, length, nullptr, data, timeout_us);
}
int ecx_apwr(Port* port, uint16_t adp, uint16_t ado, uint16_t length, const void* data,
             int timeout_us) {
  return exchange(port, APWR, adp, ado, length, data, nullptr, timeout_us);
}
int ecx_fprd(Port* port, uint16_t adp, uint16_t ado, uint16_t length, void* data, int timeout_us) {
  return exchange(port, FPRD, adp, ado, length, nullptr, data, timeout_us);
}
int ecx_fpwr(Port* port, uint16_t adp, uint16_t ado, uint16_t length, const void* data,
             int timeout_us) {
  return exchange(port, FPWR, adp, ado, length, data, nullptr, timeout_us);
}

}  // namespace velmora
