// EtherCAT wire format: the constants and little-endian field helpers that
// both the master and the virtual segment speak. Layout only, no logic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velmora::wire {

// ---- little-endian field access (frames are unaligned: always memcpy) ----
inline uint16_t load_le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t load_le64(const uint8_t* p) {
  return static_cast<uint64_t>(load_le32(p)) | (static_cast<uint64_t>(load_le32(p + 4)) << 32);
}
inline void store_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void store_le32(uint8_t* p, uint32_t v) {
  store_le16(p, static_cast<uint16_t>(v));
  store_le16(p + 2, static_cast<uint16_t>(v >> 16));
}
inline void store_le64(uint8_t* p, uint64_t v) {
  store_le32(p, static_cast<uint32_t>(v));
  store_le32(p + 4, static_cast<uint32_t>(v >> 32));
}
// Network byte order (the EtherType and the words of a MAC address).
inline uint16_t load_be16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline void store_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// ---- Ethernet ----
inline constexpr int kEthHeaderBytes = 14;
inline constexpr int kEthDestOffset = 0;
inline constexpr int kEthSourceOffset = 6;
inline constexpr int kEthSourceMiddleWord = 8;  // bytes 8..9 of the frame
inline constexpr int kEthTypeOffset = 12;
inline constexpr uint16_t kEtherTypeEcat = 0x88A4;
inline constexpr int kMaxFrameBytes = 1518;  // without the frame check sequence
inline constexpr int kMinFrameBytes = 60;    // shorter frames are padded on the wire

// ---- EtherCAT frame header (2 bytes after the Ethernet header) ----
inline constexpr int kEcatHeaderBytes = 2;
inline constexpr uint16_t kEcatLengthMask = 0x07FF;   // bits 0..10: bytes of all datagrams
inline constexpr uint16_t kEcatTypeShift = 12;
inline constexpr uint16_t kEcatTypeCommands = 1;       // bits 12..15
inline constexpr uint16_t kEcatHeaderWkcMask = 0x0FFF; // how the port finds the last counter

// ---- datagram ----
inline constexpr int kDgCommand = 0;
inline constexpr int kDgIndex = 1;
inline constexpr int kDgAdp = 2;
inline constexpr int kDgAdo = 4;
inline constexpr int kDgLength = 6;
inline constexpr int kDgIrq = 8;
inline constexpr int kDgHeaderBytes = 10;
inline constexpr int kDgWkcBytes = 2;
inline constexpr uint16_t kDgLengthMask = 0x07FF;
inline constexpr uint16_t kDgCirculating = 0x4000;
inline constexpr uint16_t kDgMoreFollows = 0x8000;

// Frame offsets of the first datagram (with the Ethernet header in front).
inline constexpr int kFrameEcatHeader = kEthHeaderBytes;                       // 14
inline constexpr int kFrameFirstDatagram = kEthHeaderBytes + kEcatHeaderBytes; // 16
inline constexpr int kFrameFirstIndex = kFrameFirstDatagram + kDgIndex;        // 17
inline constexpr int kFrameFirstData = kFrameFirstDatagram + kDgHeaderBytes;   // 26
// The same positions in a receive buffer, which holds the frame without its Ethernet header.
inline constexpr int kRxFirstData = kEcatHeaderBytes + kDgHeaderBytes;  // 12
// One datagram of n bytes: 14 + 2 + 10 + n + 2.
inline constexpr int kSingleDatagramOverhead =
    kEthHeaderBytes + kEcatHeaderBytes + kDgHeaderBytes + kDgWkcBytes;  // 28

enum Command : uint8_t {
  NOP = 0,
  APRD = 1,
  APWR = 2,
  APRW = 3,
  FPRD = 4,
  FPWR = 5,
  FPRW = 6,
  BRD = 7,
  BWR = 8,
  BRW = 9,
  LRD = 10,
  LWR = 11,
  LRW = 12,
  ARMW = 13,
  FRMW = 14,
};

}  // namespace velmora::wire
