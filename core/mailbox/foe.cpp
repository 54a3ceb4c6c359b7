#include "core/mailbox/foe.h"

#include <algorithm>
#include <cstring>

#include "core/link/timebase.h"

namespace velmora {
namespace {

using namespace wire;

constexpr int kMaxName = EC_MAXMBX - kFoeData;  // 1474
// A busy slave (erasing flash for a firmware file, say) may keep saying so
// for this many timeouts without acknowledging anything: 20 s at the
// default 200 ms.
constexpr int64_t kBusyPatience = 100;

// Data bytes per packet: the write mailbox less the headers. A mailbox that
// leaves none cannot carry a file (every packet would be "full", and a read
// would never end).
int packet_bytes(const MasterContext* c, uint16_t slave) {
  return static_cast<int>(c->slave_table[slave].mbx_write_length) - kFoeData;
}

// Builds an FoE message of `data_bytes` behind the FoE header in a zeroed
// buffer; the mailbox counter advances.
void foe_message(MasterContext* c, uint16_t slave, MailboxBuffer& mbx, FoeHeader h,
                 const void* data, int data_bytes) {
  mbx.fill(0);
  ecx_mbx_header(c, slave, mbx.data(), static_cast<uint16_t>(FoeHeader::kBytes + data_bytes), ECT_MBXT_FOE);
  h.encode(mbx.data() + FoeHeader::kOffset);
  if (data_bytes > 0) std::memcpy(mbx.data() + kFoeData, data, static_cast<std::size_t>(data_bytes));
}

int send(MasterContext* c, uint16_t slave, MailboxBuffer& mbx) {
  return ecx_mbx_send(c, slave, mbx.data(), g_timeouts.tx_mailbox);
}

// A read or write request: the password and the file name, cut to what one
// message carries.
// The read or write request that opens a transfer; a stale message in the
// read mailbox goes meanwhile (through `scratch`).
int send_request(MasterContext* c, uint16_t slave, MailboxBuffer& mbx, MailboxBuffer& scratch,
                 uint8_t opcode, const char* name, uint32_t password) {
  const int length = std::min<int>(static_cast<int>(strnlen(name, kMaxName)), packet_bytes(c, slave));
  foe_message(c, slave, mbx, FoeHeader{opcode, password}, name, length);
  return ecx_mbx_send_fresh(c, slave, mbx.data(), scratch.data(), g_timeouts.tx_mailbox);
}

// A transfer that cannot start: a stale message goes all the same, as
// before every request.
int refuse_start(MasterContext* c, uint16_t slave, MailboxBuffer& scratch) {
  ecx_mbx_receive(c, slave, scratch.data(), 0);
  return 0;
}

// The slave's error reply: its code and as much of its text as the message
// claims and the record holds.
void record_error(MasterContext* c, uint16_t slave, const MailboxBuffer& mbx, uint32_t code) {
  FoeStatus& status = c->foe_status[slave];
  status.error_code = code;
  const int claimed = static_cast<int>(MailboxHeader::decode(mbx.data()).length) - FoeHeader::kBytes;
  const int delivered = ecx_mbx_data_bytes(c, slave, mbx.data()) - FoeHeader::kBytes;
  int n = std::clamp(std::min(claimed, delivered), 0, EC_FOE_TEXTBYTES);
  const auto* text = reinterpret_cast<const char*>(mbx.data() + kFoeData);
  n = static_cast<int>(strnlen(text, static_cast<std::size_t>(n)));  // a text may end in a zero
  std::memcpy(status.text, text, static_cast<std::size_t>(n));
  status.text_length = static_cast<uint16_t>(n);
}

// Tells the slave that the master gives the transfer up (it would otherwise
// wait for the next acknowledge or packet until a new request comes).
void give_up(MasterContext* c, uint16_t slave, uint32_t code) {
  MailboxBuffer mbx;
  foe_message(c, slave, mbx, FoeHeader{ECT_FOE_ERROR, code}, nullptr, 0);
  send(c, slave, mbx);
}

// The transfers themselves; the public operations around them keep the
// slave's FoeStatus and end a cancelled transfer on the slave.
int foe_read(MasterContext* c, uint16_t slave, const char* name, uint32_t password, int* size,
                 void* buffer, int timeout_us) {
  MailboxBuffer mbx;
  mbx.fill(0);
  const int capacity = std::max(0, *size);
  // From here on `*size` is what arrived, whatever the result: a failed
  // transfer never claims bytes that did not come.
  *size = 0;
  MailboxBuffer scratch;
  const int chunk = packet_bytes(c, slave);
  if (chunk <= 0) return refuse_start(c, slave, scratch);
  uint8_t* out = static_cast<uint8_t*>(buffer);
  int received = 0;
  uint32_t expected = 0;

  int wkc = send_request(c, slave, mbx, scratch, ECT_FOE_READ, name, password);
  if (wkc <= 0) return wkc;
  for (;;) {
    mbx.fill(0);
    wkc = ecx_mbx_receive(c, slave, mbx.data(), timeout_us);
    if (wkc <= 0) return wkc;
    const MailboxHeader m = MailboxHeader::decode(mbx.data());
    if (m.type != ECT_MBXT_FOE) return EC_FOE_UNEXPECTED;
    const FoeHeader h = FoeHeader::decode(mbx.data() + FoeHeader::kOffset);
    if (h.opcode == ECT_FOE_ERROR) {
      record_error(c, slave, mbx, h.value);
      return EC_FOE_ERROR;
    }
    if (h.opcode != ECT_FOE_DATA) return EC_FOE_UNEXPECTED;
    ++expected;
    // The length is a claim: it must hold the FoE header and stay within
    // what the slave's read mailbox delivered.
    const int n = static_cast<int>(m.length) - FoeHeader::kBytes;
    if (h.value != expected || n < 0 || m.length > ecx_mbx_data_bytes(c, slave, mbx.data())) {
      give_up(c, slave, EC_FOE_ERR_PACKETNUMBER);
      return EC_FOE_PACKETNUMBER;
    }
    if (n > capacity - received) {
      give_up(c, slave, EC_FOE_ERR_DISKFULL);  // no room for the file here
      return EC_FOE_PACKETNUMBER;
    }
    std::memcpy(out + received, mbx.data() + kFoeData, static_cast<std::size_t>(n));
    received += n;
    const bool more = n == chunk;
    foe_message(c, slave, mbx, FoeHeader{ECT_FOE_ACK, h.value}, nullptr, 0);
    wkc = send(c, slave, mbx);
    *size = received;
    if (!more || wkc <= 0) return wkc;
  }
}

int foe_write(MasterContext* c, uint16_t slave, const char* name, uint32_t password, int size,
                  const void* data, int timeout_us) {
  MailboxBuffer reply, last;  // the slave's message; the last one sent, for a busy slave
  reply.fill(0);
  const int chunk = packet_bytes(c, slave);
  if (chunk <= 0) return refuse_start(c, slave, reply);
  const uint8_t* in = static_cast<const uint8_t*>(data);
  int remaining = std::max(0, size);
  int offset = 0;           // bytes sent so far
  uint32_t sent = 0;        // number of the last data packet sent; 0 the request
  bool final_empty = true;  // an empty data packet must still end the file

  int wkc = send_request(c, slave, last, reply, ECT_FOE_WRITE, name, password);
  // A slave that answers busy keeps getting the last message, until it has
  // gone kBusyPatience timeouts without acknowledging one.
  const int64_t patience = ecx_timeout_us(timeout_us) * kBusyPatience;
  Timer progress;
  ecx_timer_start(&progress, patience);
  while (wkc > 0) {
    reply.fill(0);
    const int received = ecx_mbx_receive(c, slave, reply.data(), timeout_us);
    if (received <= 0) return received;
    if (MailboxHeader::decode(reply.data()).type != ECT_MBXT_FOE) return EC_FOE_UNEXPECTED;
    const FoeHeader h = FoeHeader::decode(reply.data() + FoeHeader::kOffset);
    switch (h.opcode) {
      case ECT_FOE_ACK: {
        if (h.value != sent) return EC_FOE_ACKNUMBER;
        c->foe_status[slave].bytes = static_cast<uint32_t>(offset);  // acknowledged so far
        ecx_timer_start(&progress, patience);
        const int n = std::min(remaining, chunk);
        if (n == 0 && !final_empty) return received;  // the last packet is acknowledged
        final_empty = remaining == n && n == chunk;
        remaining -= n;
        ++sent;
        foe_message(c, slave, last, FoeHeader{ECT_FOE_DATA, sent}, in + offset, n);
        offset += n;
        wkc = send(c, slave, last);
        break;
      }
      case ECT_FOE_ERROR:
        record_error(c, slave, reply, h.value);
        return h.value == EC_FOE_ERR_NOTFOUND ? EC_FOE_NOTFOUND : EC_FOE_ERROR;
      case ECT_FOE_BUSY: {
        if (ecx_timer_expired(&progress)) return EC_MBX_NOMESSAGE;
        // The same message again (request or data packet) under a new counter.
        const MailboxHeader m = MailboxHeader::decode(last.data());
        ecx_mbx_header(c, slave, last.data(), m.length, ECT_MBXT_FOE);
        wkc = send(c, slave, last);
        break;
      }
      default:
        return EC_FOE_UNEXPECTED;
    }
  }
  return wkc;
}

}  // namespace

int ecx_foe_read(MasterContext* c, uint16_t slave, const char* name, uint32_t password, int* size,
                 void* buffer, int timeout_us) {
  c->foe_status[slave] = FoeStatus{};
  const int result = foe_read(c, slave, name, password, size, buffer, timeout_us);
  if (result == EC_MBX_CANCELLED) give_up(c, slave, EC_FOE_ERR_NOTDEFINED);
  FoeStatus& status = c->foe_status[slave];
  status.ran = 1;
  status.result = result;
  status.bytes = static_cast<uint32_t>(std::max(0, *size));
  return result;
}

int ecx_foe_write(MasterContext* c, uint16_t slave, const char* name, uint32_t password, int size,
                  const void* data, int timeout_us) {
  c->foe_status[slave] = FoeStatus{};
  const int result = foe_write(c, slave, name, password, size, data, timeout_us);
  if (result == EC_MBX_CANCELLED) give_up(c, slave, EC_FOE_ERR_NOTDEFINED);
  FoeStatus& status = c->foe_status[slave];
  status.ran = 1;
  status.result = result;
  if (result > 0) status.bytes = static_cast<uint32_t>(std::max(0, size));
  return result;
}

}  // namespace velmora
