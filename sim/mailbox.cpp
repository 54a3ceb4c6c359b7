/*
 * Builds a mailbox message: a zero-filled header carrying the data's length and the type, followed
 * by a copy of the data.
 */
#include "sim/mailbox.h"

#include "core/link/wire.h"

namespace velmora::sim {

MailboxMessage make_message(uint8_t type, const uint8_t* data, std::size_t length) {
  MailboxMessage m(mbx::kHeaderBytes + length, 0);
  wire::store_le16(m.data() + mbx::kLength, static_cast<uint16_t>(length));
  // The mask keeps the type in bits 0-3, so the counter bits stay 0 for the mailbox to number
  // later.
  m[mbx::kType] = static_cast<uint8_t>(type & mbx::kTypeMask);
  for (std::size_t i = 0; i < length; ++i) m[mbx::kHeaderBytes + i] = data[i];
  return m;
}

}  // namespace velmora::sim
