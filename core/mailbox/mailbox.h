// Mailbox transport: the master-to-slave (write) and slave-to-master (read)
// mailboxes of a slave, the mailbox header and counter, and the storage of
// emergencies and mailbox error replies that arrive while a reply is awaited.
#pragma once

#include <array>
#include <cstdint>

#include "core/master/context.h"

namespace velmora {

inline constexpr int EC_MAXMBX = 1486;  // largest mailbox the transport accepts
using MailboxBuffer = std::array<uint8_t, EC_MAXMBX>;

inline constexpr int EC_MBX_NOMESSAGE = -5;  // the slave answered but sent no message

// Mailbox header (6 bytes).
inline constexpr int kMbxLength = 0;
inline constexpr int kMbxAddress = 2;
inline constexpr int kMbxPriority = 4;
inline constexpr int kMbxType = 5;  // bits 0..3 type, bits 4..6 counter
inline constexpr int kMbxHeaderBytes = 6;

enum MailboxType : uint8_t {
  ECT_MBXT_ERR = 0,
  ECT_MBXT_COE = 3,
  ECT_MBXT_FOE = 4,
  ECT_MBXT_SOE = 5,
};

// CoE header (16 bits at offset 6): bits 12..15 the service.
inline constexpr int kCoeHeader = 6;
enum CoeService : uint16_t {
  ECT_COES_EMERGENCY = 1,
  ECT_COES_SDOREQ = 2,
  ECT_COES_SDORES = 3,
  ECT_COES_SDOINFO = 8,
};

// ESC registers of the mailbox sync managers.
inline constexpr uint16_t ECT_REG_SM0STAT = 0x0805;
inline constexpr uint16_t ECT_REG_SM1STAT = 0x080D;
inline constexpr uint16_t ECT_REG_SM1CONTR = 0x080F;
inline constexpr uint8_t kSmStatusMailboxFull = 0x08;
inline constexpr uint16_t kSm1RepeatRequest = 0x0200;  // activate byte bit 1
inline constexpr uint8_t kSm1RepeatAck = 0x02;         // PDI control bit 1

// Next mailbox counter of a slave: 1..7, never 0 once a request was sent.
uint8_t ecx_next_mbx_counter(uint8_t counter);
// Fills the header of a request (type, next counter of the slave, length).
void ecx_mbx_header(MasterContext* context, uint16_t slave, uint8_t* mbx, uint16_t length,
                    MailboxType type);
// Data bytes of a received message: its length field, clamped to what the
// slave's read mailbox can hold.
int ecx_mbx_data_bytes(const MasterContext* context, uint16_t slave, const uint8_t* mbx);

int ecx_mbx_empty(MasterContext* context, uint16_t slave, int timeout_us);
int ecx_mbx_send(MasterContext* context, uint16_t slave, uint8_t* mbx, int timeout_us);
int ecx_mbx_receive(MasterContext* context, uint16_t slave, uint8_t* mbx, int timeout_us);

}  // namespace velmora
