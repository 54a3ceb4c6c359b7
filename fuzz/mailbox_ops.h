// What fuzz_mailbox does with a master: one slave with a mailbox of the
// sizes the input chooses, and the mailbox operations whose replies the far
// end takes from the input. Shared with the corpus generator, which runs
// the same operations against the virtual segment and records the replies.
//
// Input: the operation's header (kHeaderBytes: operation and whether it runs
// in a batch, mailbox sizes and patience, buffer or data size, object index,
// subindex), then the replies, each a
// control byte, a 16-bit length and that many bytes (see `reply`).
//
// To add an operation, append a row to kMailboxOps: the far end and the
// reply format stay as they are.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/link/registers.h"
#include "core/mailbox/coe.h"
#include "core/mailbox/foe.h"
#include "core/mailbox/error_ops.h"
#include "core/mailbox/mailbox.h"
#include "core/mailbox/sdo_info.h"
#include "core/mailbox/soe.h"
#include "core/master/context.h"
#include "fuzz/fuzz_input.h"

namespace velmora::fuzz {

// ---- replies ----

namespace reply {
inline constexpr uint8_t kFixLength = 0x01;    // mailbox header length := bytes - 6
inline constexpr uint8_t kCopySdo = 0x02;      // index and subindex of the last request
inline constexpr uint8_t kCopySoe = 0x04;      // drive, elements and IDN of the last request
inline constexpr uint8_t kLoseOnce = 0x08;     // the first read of it comes back unprocessed
inline constexpr uint8_t kUnsolicited = 0x10;  // there before any request (stale, emergency)
inline constexpr uint8_t kFoeNumber = 0x20;    // the FoE packet number that follows the last request
inline constexpr uint8_t kLoseFrame = 0x40;    // the frame that takes it never comes back
inline constexpr uint8_t kBusyAfter = 0x80;    // the next request finds the write mailbox full once
}  // namespace reply

// A reply as the segment gave it: byte for byte, waiting for a request
// unless it came before one; `control` adds reply:: bits.
inline void write_recorded_reply(InputWriter& out, const uint8_t* message, std::size_t length, bool unsolicited,
                                 uint8_t control = 0) {
  out.u8(static_cast<uint8_t>(control | (unsolicited ? reply::kUnsolicited : 0)));
  out.u16(static_cast<uint16_t>(length));
  out.bytes(message, length);
}

// ---- the slave ----

inline constexpr uint16_t kSlave = 1;
inline constexpr uint16_t kStation = 0x1001;
inline constexpr uint16_t kWriteMailbox = 0x1000;
inline constexpr uint16_t kReadMailbox = 0x1800;
// Mailbox sizes the input picks from: those of real devices, the largest
// the transport takes, small ones down to less than an SDO initiate, none,
// and one beyond what the transport takes.
inline constexpr uint16_t kMailboxSizes[8] = {128, 1024, EC_MAXMBX, 40, 16, 10, 0, 1600};

inline uint8_t mailbox_size_choice(uint16_t size) {
  for (uint8_t k = 0; k < 8; ++k)
    if (kMailboxSizes[k] == size) return k;
  return 0;
}

// ---- operations ----

struct MailboxParams {
  uint8_t op = 0;         // bits 0..6 the operation, bit 7: run as the task of a batch
  uint16_t write_size = 128;
  uint16_t read_size = 128;
  uint16_t size = 0;      // caller's buffer (reads) or data (writes), bytes
  uint16_t index = 0;     // CoE index, or SoE IDN
  uint8_t subindex = 0;   // CoE subindex, or SoE drive (bits 0..2) and elements (bits 3..7 as a table pick)
  // Waits long enough for the transport to recover within them (a lost
  // frame and the repeat, a write mailbox that is full for a while), at the
  // cost of a longer run when the far end stays quiet.
  bool patient = false;
};

inline constexpr int kHeaderBytes = 7;
inline constexpr int kMaxBuffer = 8192;

inline MailboxParams read_params(FuzzInput& in) {
  MailboxParams p;
  p.op = in.u8();
  const uint8_t sizes = in.u8();
  p.write_size = kMailboxSizes[sizes & 7];
  p.read_size = kMailboxSizes[(sizes >> 3) & 7];
  p.patient = (sizes & 0x40) != 0;
  p.size = static_cast<uint16_t>(in.u16() % (kMaxBuffer + 1));
  p.index = in.u16();
  p.subindex = in.u8();
  return p;
}

inline void write_params(InputWriter& out, const MailboxParams& p) {
  out.u8(p.op);
  out.u8(static_cast<uint8_t>(mailbox_size_choice(p.write_size) | (mailbox_size_choice(p.read_size) << 3) |
                              (p.patient ? 0x40 : 0)));
  out.u16(p.size);
  out.u16(p.index);
  out.u8(p.subindex);
}

// The slave's record as enumeration leaves it for a mailbox slave.
inline void setup_slave(MasterContext* c, const MailboxParams& p) {
  *c->slave_count = 1;
  SlaveRecord& s = c->slave_table[kSlave];
  s.configured_address = kStation;
  s.mbx_write_offset = kWriteMailbox;
  s.mbx_write_length = p.write_size;
  s.mbx_read_offset = kReadMailbox;
  s.mbx_read_length = p.read_size;
  s.mbx_protocols = ECT_MBXPROT_COE | ECT_MBXPROT_SOE;
  s.coe_details = ECT_COEDET_SDO | ECT_COEDET_SDOCA;
}

inline constexpr uint8_t kSoeElements[4] = {EC_SOE_VALUE_B, EC_SOE_ATTRIBUTE_B, 0x08, 0xFF};

// A buffer of exactly `n` bytes on the heap, so that the address sanitizer
// sees any byte written beyond it.
struct ExactBuffer {
  explicit ExactBuffer(std::size_t n) : bytes(static_cast<uint8_t*>(std::malloc(n ? n : 1))), size(n) {
    for (std::size_t k = 0; k < n; ++k) bytes[k] = static_cast<uint8_t>(k * 7 + 1);
  }
  ~ExactBuffer() { std::free(bytes); }
  ExactBuffer(const ExactBuffer&) = delete;
  ExactBuffer& operator=(const ExactBuffer&) = delete;
  uint8_t* bytes;
  std::size_t size;
};

inline int op_sdo_read(MasterContext* c, const MailboxParams& p, int timeout_us, bool complete_access) {
  ExactBuffer buffer(p.size);
  int size = p.size;
  return ecx_sdo_read(c, kSlave, p.index, p.subindex, complete_access, &size, buffer.bytes, timeout_us);
}
inline int op_sdo_write(MasterContext* c, const MailboxParams& p, int timeout_us, bool complete_access) {
  ExactBuffer data(p.size);
  return ecx_sdo_write(c, kSlave, p.index, p.subindex, complete_access, p.size, data.bytes, timeout_us);
}

struct MailboxOp {
  const char* name;
  int (*run)(MasterContext* c, const MailboxParams& p, int timeout_us);
};

inline constexpr MailboxOp kMailboxOps[] = {
    {"sdo_read", [](MasterContext* c, const MailboxParams& p, int t) { return op_sdo_read(c, p, t, false); }},
    {"sdo_read_complete_access",
     [](MasterContext* c, const MailboxParams& p, int t) { return op_sdo_read(c, p, t, true); }},
    {"sdo_write", [](MasterContext* c, const MailboxParams& p, int t) { return op_sdo_write(c, p, t, false); }},
    {"sdo_write_complete_access",
     [](MasterContext* c, const MailboxParams& p, int t) { return op_sdo_write(c, p, t, true); }},
    {"soe_read",
     [](MasterContext* c, const MailboxParams& p, int t) {
       ExactBuffer buffer(p.size);
       int size = p.size;
       return ecx_soe_read(c, kSlave, p.subindex & 7, kSoeElements[(p.subindex >> 3) & 3], p.index, &size,
                           buffer.bytes, t);
     }},
    {"soe_idn_map",
     [](MasterContext* c, const MailboxParams&, int) {
       uint32_t outputs = 0, inputs = 0;
       return ecx_read_idn_map(c, kSlave, &outputs, &inputs);
     }},
    {"mbx_receive",
     [](MasterContext* c, const MailboxParams&, int t) {
       MailboxBuffer mbx{};
       return ecx_mbx_receive(c, kSlave, mbx.data(), t);
     }},
    {"foe_read",
     [](MasterContext* c, const MailboxParams& p, int t) {
       ExactBuffer buffer(p.size);
       int size = p.size;
       return ecx_foe_read(c, kSlave, "firmware.efw", p.index, &size, buffer.bytes, t);
     }},
    {"foe_write",
     [](MasterContext* c, const MailboxParams& p, int t) {
       ExactBuffer data(p.size);
       return ecx_foe_write(c, kSlave, "firmware.efw", p.index, p.size, data.bytes, t);
     }},
    {"sdo_info_list",
     [](MasterContext* c, const MailboxParams&, int) {
       const auto list = std::make_unique<ODList>();
       return ecx_readODlist(c, kSlave, list.get());
     }},
    {"sdo_info_object",
     [](MasterContext* c, const MailboxParams& p, int) {
       const auto list = std::make_unique<ODList>();
       list->slave = kSlave;
       list->count = 1;
       list->index[0] = p.index;
       return ecx_readODdescription(c, 0, list.get());
     }},
    {"sdo_info_entries",
     [](MasterContext* c, const MailboxParams& p, int) {
       const auto list = std::make_unique<ODList>();
       const auto entries = std::make_unique<OEList>();
       list->slave = kSlave;
       list->count = 1;
       list->index[0] = p.index;
       list->max_subindex[0] = p.subindex;
       return ecx_readOE(c, 0, list.get(), entries.get());
     }},
};
inline constexpr int kMailboxOpCount = sizeof kMailboxOps / sizeof kMailboxOps[0];

inline constexpr uint8_t kInBatch = 0x80;

inline const MailboxOp& mailbox_op(const MailboxParams& p) {
  return kMailboxOps[(p.op & ~kInBatch) % kMailboxOpCount];
}

// Empties the error list; returns how many entries it held.
inline int drain_errors(MasterContext* c) {
  int n = 0;
  ErrorEntry e;
  while (ecx_pop_error(c, &e)) ++n;
  return n;
}

}  // namespace velmora::fuzz
