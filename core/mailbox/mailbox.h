// Mailbox transport: the master-to-slave (write) and slave-to-master (read)
// mailboxes of a slave, the mailbox header and counter, and the storage of
// emergencies and mailbox error replies that arrive while a reply is awaited.
#pragma once

#include <array>
#include <cstdint>

#include "core/link/wire.h"
#include "core/master/context.h"

namespace velmora {

inline constexpr int EC_MAXMBX = 1486;  // largest mailbox the transport accepts
using MailboxBuffer = std::array<uint8_t, EC_MAXMBX>;

inline constexpr int EC_MBX_NOMESSAGE = -5;  // the slave answered but sent no message
inline constexpr int EC_MBX_CANCELLED = -12;  // the context's mbx_cancel asked to stop waiting

enum MailboxType : uint8_t {
  ECT_MBXT_ERR = 0,
  ECT_MBXT_AOE = 1,
  ECT_MBXT_EOE = 2,
  ECT_MBXT_COE = 3,
  ECT_MBXT_FOE = 4,
  ECT_MBXT_SOE = 5,
  ECT_MBXT_VOE = 15,
};

// Mailbox header (6 bytes in front of every mailbox message; ETG.1000.4,
// mailbox header): length of the data behind the header, station address,
// channel and priority byte, then type (bits 0..3) and counter (bits 4..6).
struct MailboxHeader {
  uint16_t length = 0;
  uint16_t address = 0;
  uint8_t priority = 0;  // channel (bits 0..5) and priority (bits 6..7)
  uint8_t type = ECT_MBXT_ERR;
  uint8_t counter = 0;   // 1..7; 0 only in messages sent before any other

  static constexpr int kBytes = 6;
  bool operator==(const MailboxHeader&) const = default;
  void encode(uint8_t* out) const {
    wire::store_le16(out, length);
    wire::store_le16(out + 2, address);
    out[4] = priority;
    out[5] = static_cast<uint8_t>(((counter & 0x07) << 4) | (type & 0x0F));
  }
  static MailboxHeader decode(const uint8_t* in) {
    MailboxHeader h;
    h.length = wire::load_le16(in);
    h.address = wire::load_le16(in + 2);
    h.priority = in[4];
    h.type = in[5] & 0x0F;
    h.counter = (in[5] >> 4) & 0x07;
    return h;
  }
};
inline constexpr int kMbxHeaderBytes = MailboxHeader::kBytes;

enum CoeService : uint16_t {
  ECT_COES_EMERGENCY = 1,
  ECT_COES_SDOREQ = 2,
  ECT_COES_SDORES = 3,
  ECT_COES_TXPDO = 4,
  ECT_COES_RXPDO = 5,
  ECT_COES_TXPDO_RR = 6,
  ECT_COES_RXPDO_RR = 7,
  ECT_COES_SDOINFO = 8,
};

// CoE header (2 bytes behind the mailbox header; ETG.1000.6, CoE header):
// bits 0..8 a number (0 for SDO services), bits 12..15 the service.
struct CoeHeader {
  uint16_t number = 0;
  uint8_t service = 0;

  static constexpr int kBytes = 2;
  bool operator==(const CoeHeader&) const = default;
  static constexpr int kOffset = kMbxHeaderBytes;  // in the mailbox message
  void encode(uint8_t* out) const {
    wire::store_le16(out, static_cast<uint16_t>((service << 12) | (number & 0x01FF)));
  }
  static CoeHeader decode(const uint8_t* in) {
    const uint16_t word = wire::load_le16(in);
    return {static_cast<uint16_t>(word & 0x01FF), static_cast<uint8_t>(word >> 12)};
  }
};

// Emergency message (CoE service 1; ETG.1000.6, emergency): the error code,
// the error register and five bytes of manufacturer data, kept as the byte
// and two words that the error list holds.
struct EmergencyMessage {
  uint16_t error_code = 0;
  uint8_t error_register = 0;
  uint8_t b1 = 0;
  uint16_t w1 = 0;
  uint16_t w2 = 0;

  static constexpr int kBytes = 8;
  bool operator==(const EmergencyMessage&) const = default;
  static constexpr int kOffset = CoeHeader::kOffset + CoeHeader::kBytes;  // in the message
  void encode(uint8_t* out) const {
    wire::store_le16(out, error_code);
    out[2] = error_register;
    out[3] = b1;
    wire::store_le16(out + 4, w1);
    wire::store_le16(out + 6, w2);
  }
  static EmergencyMessage decode(const uint8_t* in) {
    return {wire::load_le16(in), in[2], in[3], wire::load_le16(in + 4), wire::load_le16(in + 6)};
  }
};

// Mailbox error reply (type 0; ETG.1000.4, mailbox error): a service word (1)
// and the detail code.
struct MailboxErrorReply {
  uint16_t service = 0;
  uint16_t detail = 0;

  static constexpr int kBytes = 4;
  bool operator==(const MailboxErrorReply&) const = default;
  static constexpr int kOffset = kMbxHeaderBytes;
  void encode(uint8_t* out) const {
    wire::store_le16(out, service);
    wire::store_le16(out + 2, detail);
  }
  static MailboxErrorReply decode(const uint8_t* in) {
    return {wire::load_le16(in), wire::load_le16(in + 2)};
  }
};

// Bits of the mailbox sync managers' status and control.
inline constexpr uint8_t kSmStatusMailboxFull = 0x08;
inline constexpr uint16_t kSm1RepeatRequest = 0x0200;  // activate byte bit 1
inline constexpr uint16_t kSmEnabled = 0x0100;         // activate byte bit 0
inline constexpr uint8_t kSm1RepeatAck = 0x02;         // PDI control bit 1

// Next mailbox counter of a slave: 1..7, never 0 once a request was sent.
uint8_t ecx_next_mbx_counter(uint8_t counter);
// Fills the header of a request (type, next counter of the slave, length).
void ecx_mbx_header(MasterContext* context, uint16_t slave, uint8_t* mbx, uint16_t length,
                    MailboxType type);
// Data bytes of a received message: its length field, clamped to what the
// slave's read mailbox can hold.
int ecx_mbx_data_bytes(const MasterContext* context, uint16_t slave, const uint8_t* mbx);

// True when the context's mbx_cancel hook asks the running service to stop.
bool ecx_mbx_cancelled(MasterContext* context);

// Polls the write mailbox until it is free or `timeout_us` passes.
// Result: 1 free, 0 not.
int ecx_mbx_empty(MasterContext* context, uint16_t slave, int timeout_us);
// Waits for a free write mailbox, then writes the whole of it from `mbx`.
// Result: the working counter of the write, 0 when the mailbox stayed full
// or the slave has none.
int ecx_mbx_send(MasterContext* context, uint16_t slave, uint8_t* mbx, int timeout_us);
// Writes `mbx` as ecx_mbx_send does, and takes out a stale message that
// waits in the read mailbox from before the request, as a receive without
// waiting does (through `scratch`: an emergency or mailbox error goes to the
// error list). Where the mailboxes allow, the status of the read mailbox is
// read in the frame that carries the request. Result: as ecx_mbx_send.
int ecx_mbx_send_fresh(MasterContext* context, uint16_t slave, uint8_t* mbx, uint8_t* scratch,
                       int timeout_us);
// Waits up to `timeout_us` for a message in the read mailbox and reads it
// into `mbx` (asking the slave to repeat one lost on the way). Emergencies
// and mailbox error replies that arrive meanwhile are pushed to the error
// list and the wait goes on. Result: the working counter of the read,
// EC_MBX_NOMESSAGE when the slave answered but had no message,
// EC_MBX_CANCELLED when the context's mbx_cancel ended the wait, 0 or a
// negative link result otherwise.
int ecx_mbx_receive(MasterContext* context, uint16_t slave, uint8_t* mbx, int timeout_us);

}  // namespace velmora
