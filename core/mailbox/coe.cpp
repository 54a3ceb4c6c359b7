#include "core/mailbox/coe.h"

#include <algorithm>
#include <cstring>

#include "core/link/datagram.h"
#include "core/mailbox/error_ops.h"
#include "core/mailbox/mailbox.h"

namespace velmora {
namespace {

using namespace wire;

// The shortest mailbox that holds an initiate message (header, CoE header, 8 bytes).
constexpr int kMinimumMailbox = kSdoNormalData;

SdoHeader sdo_header(const MailboxBuffer& mbx) { return SdoHeader::decode(mbx.data() + SdoHeader::kOffset); }
// A CoE SDO response that is not an abort. An abort transfer (command 0x80)
// is an abort whichever service the slave marks it with, request or
// response: it is never taken as data or as a confirmation.
bool is_sdo_response(const MailboxBuffer& mbx) {
  return MailboxHeader::decode(mbx.data()).type == ECT_MBXT_COE &&
         CoeHeader::decode(mbx.data() + CoeHeader::kOffset).service == ECT_COES_SDORES &&
         sdo_header(mbx).command != ECT_SDO_ABORT;
}

// Builds an SDO request header in a zeroed buffer.
void sdo_request(MasterContext* c, uint16_t slave, MailboxBuffer& mbx, uint16_t length,
                 uint8_t command, uint16_t index, uint8_t subindex) {
  mbx.fill(0);
  ecx_mbx_header(c, slave, mbx.data(), length, ECT_MBXT_COE);
  CoeHeader{0, ECT_COES_SDOREQ}.encode(mbx.data() + CoeHeader::kOffset);
  SdoHeader{command, index, subindex}.encode(mbx.data() + SdoHeader::kOffset);
}

int send(MasterContext* c, uint16_t slave, MailboxBuffer& mbx) {
  return ecx_mbx_send(c, slave, mbx.data(), g_timeouts.tx_mailbox);
}

// The first request of a transfer, which also clears a stale message out of
// the read mailbox (through `reply`).
int send_first(MasterContext* c, uint16_t slave, MailboxBuffer& mbx, MailboxBuffer& reply) {
  return ecx_mbx_send_fresh(c, slave, mbx.data(), reply.data(), g_timeouts.tx_mailbox);
}

int receive(MasterContext* c, uint16_t slave, MailboxBuffer& mbx, int timeout_us) {
  mbx.fill(0);
  return ecx_mbx_receive(c, slave, mbx.data(), timeout_us);
}

// An unacceptable reply: an abort is stored with its code, anything else as
// an unexpected packet.
int refuse(MasterContext* c, uint16_t slave, uint16_t index, uint8_t subindex,
           const MailboxBuffer& reply) {
  if (sdo_header(reply).command == ECT_SDO_ABORT)
    ecx_push_sdo_abort(c, slave, index, subindex, static_cast<int32_t>(load_le32(reply.data() + kSdoData)));
  else
    ecx_push_packet_error(c, slave, index, subindex, kPacketUnexpected);
  return 0;
}

// Abort codes the master sends (CiA 301, SDO abort codes).
constexpr uint32_t kAbortTimeout = 0x05040000;        // SDO protocol timed out
constexpr uint32_t kAbortCommand = 0x05040001;        // command specifier not valid
constexpr uint32_t kAbortOutOfMemory = 0x05040005;    // no room for the data
constexpr uint32_t kAbortGeneral = 0x08000000;        // general error

// Ends a transfer the slave still holds open (a segmented one, or one whose
// wait was cancelled) with an abort request, so that the slave is not left
// waiting for the next segment. Nothing answers an abort.
void abort_transfer(MasterContext* c, uint16_t slave, uint16_t index, uint8_t subindex, uint32_t code) {
  MailboxBuffer mbx;
  sdo_request(c, slave, mbx, kSdoInitiateLength, ECT_SDO_ABORT, index, subindex);
  store_le32(mbx.data() + kSdoData, code);
  send(c, slave, mbx);
}

// A write mailbox too small for an SDO initiate cannot carry SDO transfers.
bool mailbox_fits_sdo(const MasterContext* c, uint16_t slave) {
  const uint16_t l = c->slave_table[slave].mbx_write_length;
  return l == 0 || l >= kMinimumMailbox;
}

// The start of a transfer through a mailbox too small for it: a stale
// message goes, as before every request, and the failure is stored.
int too_small(MasterContext* c, uint16_t slave, uint16_t index, uint8_t subindex, MailboxBuffer& reply) {
  ecx_mbx_receive(c, slave, reply.data(), 0);
  ecx_push_packet_error(c, slave, index, subindex, kPacketBufferTooSmall);
  return 0;
}

// The transfers themselves; the public operations around them end a
// cancelled one on the slave.
int sdo_read(MasterContext* c, uint16_t slave, uint16_t index, uint8_t subindex,
                 bool complete_access, int* size, void* buffer, int timeout_us) {
  MailboxBuffer request, reply;
  reply.fill(0);
  if (!mailbox_fits_sdo(c, slave)) return too_small(c, slave, index, subindex, reply);
  if (complete_access && subindex > 1) subindex = 1;
  sdo_request(c, slave, request, kSdoInitiateLength,
              complete_access ? ECT_SDO_UP_REQ_CA : ECT_SDO_UP_REQ, index, subindex);
  int wkc = send_first(c, slave, request, reply);
  if (wkc <= 0) return wkc;
  wkc = receive(c, slave, reply, timeout_us);
  if (wkc <= 0) return wkc;
  if (!is_sdo_response(reply) || sdo_header(reply).index != index)
    return refuse(c, slave, index, subindex, reply);

  const int capacity = std::max(0, *size);
  uint8_t* out = static_cast<uint8_t*>(buffer);
  const uint8_t command = sdo_header(reply).command;
  if (command & 0x02) {  // expedited
    const int n = 4 - ((command >> 2) & 3);
    if (capacity < n) {
      ecx_push_packet_error(c, slave, index, subindex, kPacketBufferTooSmall);
      return 0;
    }
    std::memcpy(out, reply.data() + kSdoData, static_cast<std::size_t>(n));
    *size = n;
    return wkc;
  }
  const int32_t total = static_cast<int32_t>(load_le32(reply.data() + kSdoData));
  if (total < 0) return refuse(c, slave, index, subindex, reply);
  // Data in this reply: its mailbox length less the fixed part, never more
  // than the read mailbox holds.
  const int room = std::max(0, ecx_mbx_data_bytes(c, slave, reply.data()) + kMbxHeaderBytes - kSdoNormalData);
  const int m = std::min<int>(static_cast<uint16_t>(MailboxHeader::decode(reply.data()).length - kSdoInitiateLength), room);
  if (total > capacity) {
    // Segments would follow: the slave is told the transfer ends here.
    if (m < total) abort_transfer(c, slave, index, subindex, kAbortOutOfMemory);
    ecx_push_packet_error(c, slave, index, subindex, kPacketBufferTooSmall);
    return 0;
  }
  if (m >= total) {
    std::memcpy(out, reply.data() + kSdoNormalData, static_cast<std::size_t>(total));
    *size = total;
    return wkc;
  }

  // Segmented upload. The transfer ends at the last segment, when the data
  // would overrun the announced total, or when no segment has brought data
  // for a whole timeout (a slave that stopped answering or never ends).
  std::memcpy(out, reply.data() + kSdoNormalData, static_cast<std::size_t>(m));
  int got = m;
  uint8_t toggle = 0;
  Timer progress;
  ecx_timer_start(&progress, timeout_us);
  for (;;) {
    sdo_request(c, slave, request, kSdoInitiateLength,
                static_cast<uint8_t>(ECT_SDO_SEG_UP_REQ + toggle), index, subindex);
    wkc = send(c, slave, request);
    const bool delivered = wkc > 0;
    if (delivered) wkc = receive(c, slave, reply, timeout_us);
    if (wkc == EC_MBX_CANCELLED) return wkc;
    if (wkc > 0) {
      const uint8_t cmd = sdo_header(reply).command;
      if (!is_sdo_response(reply) || (cmd & 0xE0) != 0) {
        if (sdo_header(reply).command != ECT_SDO_ABORT) abort_transfer(c, slave, index, subindex, kAbortCommand);
        return refuse(c, slave, index, subindex, reply);
      }
      int k = ecx_mbx_data_bytes(c, slave, reply.data()) - (kSdoSegmentData - kMbxHeaderBytes);
      k = std::max(0, k);
      if ((cmd & 0x01) && k == 7) k = 7 - ((cmd >> 1) & 7);
      if (got + k > total) {
        // More data than the slave announced: the caller's buffer ends here.
        if (!(cmd & 0x01)) abort_transfer(c, slave, index, subindex, kAbortOutOfMemory);
        ecx_push_packet_error(c, slave, index, subindex, kPacketBufferTooSmall);
        return 0;
      }
      std::memcpy(out + got, reply.data() + kSdoSegmentData, static_cast<std::size_t>(k));
      got += k;
      *size = got;
      if (cmd & 0x01) {
        // A transfer that ends short of the announced size is not a success.
        if (got != total) {
          ecx_push_packet_error(c, slave, index, subindex, kPacketUnexpected);
          return 0;
        }
        return wkc;
      }
      if (k > 0) ecx_timer_start(&progress, timeout_us);
    }
    // The slave expects the other toggle only after a request reached it.
    if (delivered) toggle ^= 0x10;
    if (ecx_timer_expired(&progress)) {
      abort_transfer(c, slave, index, subindex, kAbortTimeout);
      if (wkc > 0) {
        ecx_push_packet_error(c, slave, index, subindex, kPacketUnexpected);
        return 0;
      }
      return wkc;
    }
  }
}

int sdo_write(MasterContext* c, uint16_t slave, uint16_t index, uint8_t subindex,
                  bool complete_access, int size, const void* data, int timeout_us) {
  MailboxBuffer request, reply;
  reply.fill(0);
  if (!mailbox_fits_sdo(c, slave)) return too_small(c, slave, index, subindex, reply);
  size = std::max(0, size);
  const uint8_t* in = static_cast<const uint8_t*>(data);
  const int l = c->slave_table[slave].mbx_write_length;
  const int d = std::min(l, EC_MAXMBX) - kSdoNormalData;

  auto acceptable = [&](uint8_t sent_subindex) {
    const SdoHeader h = sdo_header(reply);
    return is_sdo_response(reply) && h.index == index && h.subindex == sent_subindex;
  };

  if (size <= 4 && !complete_access) {
    sdo_request(c, slave, request, kSdoInitiateLength,
                static_cast<uint8_t>(ECT_SDO_DOWN_EXP + ((-size) & 3) * 4), index, subindex);
    if (size > 0) std::memcpy(request.data() + kSdoData, in, static_cast<std::size_t>(size));
    int wkc = send_first(c, slave, request, reply);
    if (wkc <= 0) return wkc;
    wkc = receive(c, slave, reply, timeout_us);
    if (wkc <= 0) return wkc;
    return acceptable(subindex) ? wkc : refuse(c, slave, index, subindex, reply);
  }

  const uint8_t sent_subindex = (complete_access && subindex > 1) ? 1 : subindex;
  const int first = std::min(size, d);
  sdo_request(c, slave, request, static_cast<uint16_t>(first + kSdoInitiateLength),
              complete_access ? ECT_SDO_DOWN_INIT_CA : ECT_SDO_DOWN_INIT, index, sent_subindex);
  store_le32(request.data() + kSdoData, static_cast<uint32_t>(size));
  if (first > 0) std::memcpy(request.data() + kSdoNormalData, in, static_cast<std::size_t>(first));
  int wkc = send_first(c, slave, request, reply);
  if (wkc <= 0) return wkc;
  wkc = receive(c, slave, reply, timeout_us);
  if (wkc <= 0) return wkc;
  if (!acceptable(sent_subindex)) return refuse(c, slave, index, subindex, reply);
  if (size <= d) return wkc;

  int done = first;
  const int capacity = d + 7;  // L - 9
  uint8_t toggle = 0;
  for (;;) {
    const int remaining = size - done;
    int n, length;
    uint8_t command;
    bool last;
    if (remaining > capacity) {
      n = capacity;
      length = capacity + 3;
      command = toggle;
      last = false;
    } else if (remaining >= 7) {
      n = remaining;
      length = remaining + 3;
      command = static_cast<uint8_t>(toggle + 1);
      last = true;
    } else {
      n = remaining;
      length = 10;
      command = static_cast<uint8_t>(toggle + (7 - remaining) * 2 + 1);
      last = true;
    }
    sdo_request(c, slave, request, static_cast<uint16_t>(length), command, 0, 0);
    // A segment's data follows the command byte directly.
    std::memset(request.data() + kSdoSegmentData, 0, 7);
    std::memcpy(request.data() + kSdoSegmentData, in + done, static_cast<std::size_t>(n));
    done += n;
    wkc = send(c, slave, request);
    if (wkc > 0) wkc = receive(c, slave, reply, timeout_us);
    // A segment that was not sent or not confirmed ends the transfer: the
    // next one would leave a gap in the slave's data. A slave still waiting
    // for it is told (unless it has no free mailbox to hear it).
    if (wkc <= 0) {
      if (wkc == EC_MBX_NOMESSAGE) abort_transfer(c, slave, index, sent_subindex, kAbortTimeout);
      return wkc;
    }
    if (!(is_sdo_response(reply) && (sdo_header(reply).command & 0xE0) == 0x20))
      return refuse(c, slave, index, subindex, reply);
    toggle ^= 0x10;
    if (last) return wkc;
  }
}

}  // namespace

// A wait cancelled by the caller leaves the slave mid-transfer (or about to
// answer): it is told with an abort of the object as the request named it.
int ecx_sdo_read(MasterContext* c, uint16_t slave, uint16_t index, uint8_t subindex,
                 bool complete_access, int* size, void* buffer, int timeout_us) {
  const int result = sdo_read(c, slave, index, subindex, complete_access, size, buffer, timeout_us);
  if (result == EC_MBX_CANCELLED)
    abort_transfer(c, slave, index, complete_access && subindex > 1 ? 1 : subindex, kAbortGeneral);
  return result;
}

int ecx_sdo_write(MasterContext* c, uint16_t slave, uint16_t index, uint8_t subindex,
                  bool complete_access, int size, const void* data, int timeout_us) {
  const int result = sdo_write(c, slave, index, subindex, complete_access, size, data, timeout_us);
  if (result == EC_MBX_CANCELLED)
    abort_transfer(c, slave, index, complete_access && subindex > 1 ? 1 : subindex, kAbortGeneral);
  return result;
}

}  // namespace velmora
