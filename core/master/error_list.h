// The error list: a ring of error entries in which the core stores every
// protocol error it meets (SDO aborts, emergencies, mailbox error replies,
// packet errors). The Python layer drains it into exceptions.
#pragma once

#include <array>
#include <cstdint>

#include "core/link/timebase.h"

namespace velmora {

enum ErrorKind : int32_t {
  SdoAbort = 0,
  EmergencyError = 1,
  Packet = 3,
  SdoInfoAbort = 4,
  Soe = 8,
  MailboxErrorKind = 9,
};

struct ErrorEntry {
  TimeValue time;   // wall clock at the push; informational
  uint8_t signal;   // 1 from the push until the slot is popped
  uint16_t slave;
  uint16_t index;   // CoE index or SoE IDN, 0 where the kind has none
  uint8_t subindex;
  ErrorKind etype;
  // Code part: the abort code of an SDO or SDO information abort, or the
  // words of an emergency, packet, SoE or mailbox error.
  uint32_t abort_code;
  uint16_t error_code;
  uint8_t error_reg;
  uint8_t b1;
  uint16_t w1;
  uint16_t w2;
};

inline constexpr int kErrorListSlots = 65;  // empty when head == tail: 64 pending at most

struct ErrorList {
  int16_t head;  // slot the next push writes
  int16_t tail;  // slot the next pop reads
  std::array<ErrorEntry, kErrorListSlots> entries;
};

}  // namespace velmora
