// Mailbox wire format as the emulated slaves speak it. The mailbox handling
// itself (queue, counters, repeat) is in sim/device.h.
//
// Mailbox header (6 bytes): length (2, the bytes after the header), address
// (2), channel (bits 0-5) and priority (bits 6-7), type (bits 0-3) and counter
// (bits 4-6). A request whose header is broken or whose protocol the slave
// does not serve is answered with a mailbox error (type 0, service 0x0001,
// a 2-byte detail). A request that repeats the previous request's counter
// (1-7; 0 means "not counted") is a duplicate and is ignored, unless the
// slave is configured to serve duplicates. The slave numbers its own
// messages 1-7 cyclically; a repeat keeps the number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora::sim {

namespace mbx {
inline constexpr int kHeaderBytes = 6;
inline constexpr int kLength = 0;    // 2 bytes
inline constexpr int kAddress = 2;   // 2 bytes
inline constexpr int kChannel = 4;   // channel bits 0-5, priority bits 6-7
inline constexpr int kType = 5;      // type bits 0-3, counter bits 4-6
inline constexpr uint8_t kTypeMask = 0x0F;
inline constexpr int kCounterShift = 4;
inline constexpr uint8_t kCounterMask = 0x07;
enum Type : uint8_t {
  kTypeError = 0,
  kTypeAoe = 1,
  kTypeEoe = 2,
  kTypeCoe = 3,
  kTypeFoe = 4,
  kTypeSoe = 5,
  kTypeVoe = 15,
};
// Protocol bits of the SII mailbox protocols word.
inline constexpr uint16_t kProtocolAoe = 0x0001;
inline constexpr uint16_t kProtocolEoe = 0x0002;
inline constexpr uint16_t kProtocolCoe = 0x0004;
inline constexpr uint16_t kProtocolFoe = 0x0008;
inline constexpr uint16_t kProtocolSoe = 0x0010;
inline constexpr uint16_t kProtocolVoe = 0x0020;
// Error reply: service (2 bytes), detail (2 bytes).
inline constexpr int kErrorService = 0;
inline constexpr int kErrorDetail = 2;
inline constexpr int kErrorBytes = 4;
inline constexpr uint16_t kErrorServiceCode = 0x0001;
enum ErrorDetail : uint16_t {
  kErrSyntax = 0x0001,
  kErrUnsupportedProtocol = 0x0002,
  kErrInvalidChannel = 0x0003,
  kErrServiceNotSupported = 0x0004,
  kErrInvalidHeader = 0x0005,
  kErrSizeTooShort = 0x0006,
  kErrNoMemory = 0x0007,
  kErrInvalidSize = 0x0008,
};
}  // namespace mbx

// One message as it travels: header and data.
using MailboxMessage = std::vector<uint8_t>;

// Builds a message with a header for `type` and `data` (counter 0; the
// mailbox numbers it when it goes out).
MailboxMessage make_message(uint8_t type, const uint8_t* data, std::size_t length);

}  // namespace velmora::sim
