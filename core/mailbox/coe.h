// CoE SDO transfers: upload (read) and download (write) of object entries or
// whole objects (complete access), expedited, normal or segmented.
#pragma once

#include <cstdint>

#include "core/master/context.h"

namespace velmora {

// SDO message layout (offsets in the mailbox message).
inline constexpr int kSdoCommand = 8;
inline constexpr int kSdoIndex = 9;
inline constexpr int kSdoSubindex = 11;
inline constexpr int kSdoData = 12;        // expedited data, total size or abort code
inline constexpr int kSdoNormalData = 16;  // data of a normal transfer
inline constexpr int kSdoSegmentData = 9;  // data of a segment
inline constexpr int kSdoInitiateLength = 10;  // mailbox length of an initiate without data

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

int ecx_sdo_read(MasterContext* context, uint16_t slave, uint16_t index, uint8_t subindex,
                 bool complete_access, int* size, void* buffer, int timeout_us);
int ecx_sdo_write(MasterContext* context, uint16_t slave, uint16_t index, uint8_t subindex,
                  bool complete_access, int size, const void* data, int timeout_us);

}  // namespace velmora
