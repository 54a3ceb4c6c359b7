// CoE SDO transfers: upload (read) and download (write) of object entries or
// whole objects (complete access), expedited, normal or segmented.
#pragma once

#include <cstdint>

#include "core/mailbox/mailbox.h"
#include "core/master/context.h"

namespace velmora {

// SDO header (4 bytes behind the CoE header; ETG.1000.6, SDO request and
// response): the command specifier byte, the object index and subindex.
// Segments carry only the command byte, their data follows it directly.
struct SdoHeader {
  uint8_t command = 0;
  uint16_t index = 0;
  uint8_t subindex = 0;

  static constexpr int kBytes = 4;
  bool operator==(const SdoHeader&) const = default;
  static constexpr int kOffset = CoeHeader::kOffset + CoeHeader::kBytes;  // 8, in the message
  void encode(uint8_t* out) const {
    out[0] = command;
    wire::store_le16(out + 1, index);
    out[3] = subindex;
  }
  static SdoHeader decode(const uint8_t* in) {
    return {in[0], wire::load_le16(in + 1), in[3]};
  }
};

// Positions in an SDO message (offsets in the mailbox message).
inline constexpr int kSdoCommand = SdoHeader::kOffset;
inline constexpr int kSdoData = SdoHeader::kOffset + SdoHeader::kBytes;  // 12: expedited data, size or abort code
inline constexpr int kSdoNormalData = kSdoData + 4;                     // 16: data of a normal transfer
inline constexpr int kSdoSegmentData = SdoHeader::kOffset + 1;          // 9: data of a segment
inline constexpr int kSdoInitiateLength = kSdoData + 4 - kMbxHeaderBytes;  // 10: initiate without data

enum SdoCommand : uint8_t {
  ECT_SDO_DOWN_INIT = 0x21,
  ECT_SDO_DOWN_EXP = 0x23,
  ECT_SDO_DOWN_INIT_CA = 0x31,
  ECT_SDO_UP_REQ = 0x40,
  ECT_SDO_UP_REQ_CA = 0x50,
  ECT_SDO_SEG_UP_REQ = 0x60,
  ECT_SDO_ABORT = 0x80,
};

// Packet error codes stored with the Packet kind.
inline constexpr uint16_t kPacketUnexpected = 1;
inline constexpr uint16_t kPacketBufferTooSmall = 3;
inline constexpr uint16_t kPacketNoSoeReply = 4;
inline constexpr uint16_t kPacketTooManySmTypes = 10;

// SDO upload into `buffer` of `*size` bytes (`*size` becomes the bytes
// delivered), expedited, normal or segmented. Result: the working counter
// (> 0) on success; 0 or a negative link result otherwise, with an SdoAbort
// or Packet entry pushed to the error list where the slave answered. Blocks
// for up to `timeout_us` per reply.
int ecx_sdo_read(MasterContext* context, uint16_t slave, uint16_t index, uint8_t subindex,
                 bool complete_access, int* size, void* buffer, int timeout_us);
// SDO download of `size` bytes, expedited, normal or segmented. Result and
// error entries as ecx_sdo_read.
int ecx_sdo_write(MasterContext* context, uint16_t slave, uint16_t index, uint8_t subindex,
                  bool complete_access, int size, const void* data, int timeout_us);

}  // namespace velmora
