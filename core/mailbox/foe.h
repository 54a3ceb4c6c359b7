// FoE: reading and writing a slave's files through the mailbox, packet by
// packet with acknowledges. FoE keeps nothing in the error list: the result
// says everything.
#pragma once

#include <cstdint>

#include "core/mailbox/mailbox.h"
#include "core/master/context.h"

namespace velmora {

enum FoeOpcode : uint8_t {
  ECT_FOE_READ = 1,
  ECT_FOE_WRITE = 2,
  ECT_FOE_DATA = 3,
  ECT_FOE_ACK = 4,
  ECT_FOE_ERROR = 5,
  ECT_FOE_BUSY = 6,
};

// FoE error codes (ETG.1000.6, FoE error request); texts: ecx_foe_error_text.
inline constexpr uint32_t EC_FOE_ERR_NOTDEFINED = 0x8000;
inline constexpr uint32_t EC_FOE_ERR_NOTFOUND = 0x8001;
inline constexpr uint32_t EC_FOE_ERR_DISKFULL = 0x8003;
inline constexpr uint32_t EC_FOE_ERR_PACKETNUMBER = 0x8005;

// Results beyond the transport's (see ecx_foe_read / ecx_foe_write).
inline constexpr int EC_FOE_UNEXPECTED = -3;   // not an FoE message, or an opcode out of place
inline constexpr int EC_FOE_ERROR = -5;        // the slave answered with an error
inline constexpr int EC_FOE_PACKETNUMBER = -6; // read: packet number or size out of order
inline constexpr int EC_FOE_ACKNUMBER = -7;    // write: acknowledge of another packet
inline constexpr int EC_FOE_NOTFOUND = -10;    // write: the slave answered "not found"

// FoE header (6 bytes behind the mailbox header; ETG.1000.6, FoE): opcode,
// a reserved byte, then a 32-bit word: the password of a request, the packet
// number of data and acknowledges, the error code of an error; busy holds
// two 16-bit counts (done, entire) there.
struct FoeHeader {
  uint8_t opcode = 0;
  uint32_t value = 0;  // password, packet number or error code

  static constexpr int kBytes = 6;
  static constexpr int kOffset = kMbxHeaderBytes;  // in the mailbox message
  bool operator==(const FoeHeader&) const = default;
  void encode(uint8_t* out) const {
    out[0] = opcode;
    out[1] = 0;
    wire::store_le32(out + 2, value);
  }
  static FoeHeader decode(const uint8_t* in) { return {in[0], wire::load_le32(in + 2)}; }
};
// Where file names and file data start in a message.
inline constexpr int kFoeData = FoeHeader::kOffset + FoeHeader::kBytes;  // 12

// Reads file `name` (zero-terminated) from `slave` into `buffer` of `*size`
// bytes; `*size` becomes the bytes received, on every path (0 when no data
// came). Result: the working counter of the last acknowledge (> 0) on
// success; 0 when a request or acknowledge could not be delivered; the
// transport's result of a failed receive (-5 also for a timeout,
// EC_MBX_CANCELLED when the context's mbx_cancel ended it);
// EC_FOE_UNEXPECTED, EC_FOE_ERROR, or EC_FOE_PACKETNUMBER (a packet out of
// order, one whose length does not fit the message it came in, or more data
// than the buffer holds). A transfer the master gives up (cancelled, a
// packet out of order, no room) is ended on the slave with an FoE error.
// The slave's own error reply is kept in `foe_status[slave]` (cleared at
// the start). Blocks up to `timeout_us` per slave message.
int ecx_foe_read(MasterContext* context, uint16_t slave, const char* name, uint32_t password,
                 int* size, void* buffer, int timeout_us);
// Writes `size` bytes of `data` as file `name` to `slave`. Result: the
// working counter of the last receive (> 0) once the slave acknowledged the
// final packet; 0 when a message could not be delivered; the transport's
// result of a failed receive; EC_FOE_UNEXPECTED, EC_FOE_ACKNUMBER,
// EC_FOE_NOTFOUND or EC_FOE_ERROR. A busy slave gets the last message again
// (the request too); one that stays busy for 100 x `timeout_us` without
// acknowledging anything ends the write with -5, as a receive that timed
// out. A cancelled write is ended on the slave with an FoE error; the
// slave's own error reply is kept in `foe_status[slave]`. Blocks up to
// `timeout_us` per slave message.
int ecx_foe_write(MasterContext* context, uint16_t slave, const char* name, uint32_t password,
                  int size, const void* data, int timeout_us);

}  // namespace velmora
