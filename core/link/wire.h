// EtherCAT wire format: the constants and little-endian field helpers that
// both the master and the virtual segment speak, the datagram header record,
// the one frame writer that chains datagrams and the one cursor that walks
// them. The frame and datagram layout is the EtherCAT DLPDU of the data link
// layer (ETG.1000.4 / IEC 61158-4-12: EtherCAT frame header, EtherCAT
// datagram header, working counter).
#pragma once

#include <algorithm>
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

// ---- datagram header record ----

// The 10-byte header in front of a datagram's data: command, index, address
// (ADP/ADO, or a 32-bit logical address), the length word (11 bits of data
// length, the circulating flag, the more-follows flag) and the IRQ word.
struct DatagramHeader {
  uint8_t command = NOP;
  uint8_t index = 0;
  uint16_t adp = 0;
  uint16_t ado = 0;
  uint16_t length = 0;  // data bytes, 0..2047
  bool circulating = false;
  bool more_follows = false;
  uint16_t irq = 0;

  static constexpr int kBytes = kDgHeaderBytes;
  bool operator==(const DatagramHeader&) const = default;
  // A header as the master builds it: no flags, IRQ word 0.
  static constexpr DatagramHeader of(uint8_t command, uint8_t index, uint16_t adp, uint16_t ado,
                                     uint16_t length) {
    DatagramHeader h;
    h.command = command;
    h.index = index;
    h.adp = adp;
    h.ado = ado;
    h.length = length;
    return h;
  }
  uint32_t logical_address() const { return static_cast<uint32_t>(adp) | (static_cast<uint32_t>(ado) << 16); }
  uint16_t length_word() const {
    return static_cast<uint16_t>((length & kDgLengthMask) | (circulating ? kDgCirculating : 0) |
                                 (more_follows ? kDgMoreFollows : 0));
  }
  void encode(uint8_t* out) const {
    out[kDgCommand] = command;
    out[kDgIndex] = index;
    store_le16(out + kDgAdp, adp);
    store_le16(out + kDgAdo, ado);
    store_le16(out + kDgLength, length_word());
    store_le16(out + kDgIrq, irq);
  }
  static DatagramHeader decode(const uint8_t* in) {
    DatagramHeader h;
    h.command = in[kDgCommand];
    h.index = in[kDgIndex];
    h.adp = load_le16(in + kDgAdp);
    h.ado = load_le16(in + kDgAdo);
    const uint16_t word = load_le16(in + kDgLength);
    h.length = word & kDgLengthMask;
    h.circulating = (word & kDgCirculating) != 0;
    h.more_follows = (word & kDgMoreFollows) != 0;
    h.irq = load_le16(in + kDgIrq);
    return h;
  }
};

// The EtherCAT frame header word for `datagram_bytes` bytes of datagrams.
inline constexpr uint16_t ecat_header(std::size_t datagram_bytes) {
  return static_cast<uint16_t>((kEcatTypeCommands << kEcatTypeShift) |
                               (datagram_bytes & kEcatLengthMask));
}

// ---- frame writer ----

// Appends datagrams to an EtherCAT frame in a caller's buffer that starts
// with the Ethernet header (the Ethernet header itself is the caller's).
// Appending a datagram sets the more-follows bit of the one before it and
// keeps the frame header's length equal to the bytes of all datagrams.
class FrameWriter {
 public:
  // An empty frame: the frame header says "commands, no datagrams yet".
  static FrameWriter begin(uint8_t* frame, std::size_t capacity) {
    FrameWriter w(frame, capacity, kFrameFirstDatagram, 0);
    if (capacity >= kFrameFirstDatagram) store_le16(frame + kFrameEcatHeader, ecat_header(0));
    return w;
  }
  // Continues a frame of `length` bytes (Ethernet header included) that a
  // writer built earlier; the last datagram is found by walking the chain.
  static FrameWriter resume(uint8_t* frame, std::size_t capacity, std::size_t length);

  // Appends one datagram with `header`'s command, index, address, length,
  // circulating flag and IRQ word (its more-follows flag is the writer's
  // business). Copies `header.length` bytes of `data`, or writes zeros when
  // `data` is null, followed by the working counter `wkc`. Returns the frame
  // offset of the datagram's data, or -1 (nothing written) when the datagram
  // does not fit the buffer or the frame header's 11-bit length.
  int append(const DatagramHeader& header, const uint8_t* data, uint16_t wkc = 0) {
    const std::size_t n = header.length;
    const std::size_t end = length_ + kDgHeaderBytes + n + kDgWkcBytes;
    if (n > kDgLengthMask || end > capacity_ || end - kFrameFirstDatagram > kEcatLengthMask) return -1;
    if (last_ != 0) {
      uint8_t* previous = frame_ + last_ + kDgLength;
      store_le16(previous, static_cast<uint16_t>(load_le16(previous) | kDgMoreFollows));
    }
    DatagramHeader h = header;
    h.more_follows = false;
    uint8_t* dg = frame_ + length_;
    h.encode(dg);
    if (n > 0) {
      if (data) std::memcpy(dg + kDgHeaderBytes, data, n);
      else std::memset(dg + kDgHeaderBytes, 0, n);
    }
    store_le16(dg + kDgHeaderBytes + n, wkc);
    last_ = length_;
    length_ = end;
    store_le16(frame_ + kFrameEcatHeader, ecat_header(length_ - kFrameFirstDatagram));
    return static_cast<int>(last_ + kDgHeaderBytes);
  }

  // Bytes of the frame so far, Ethernet header included.
  std::size_t length() const { return length_; }

 private:
  FrameWriter(uint8_t* frame, std::size_t capacity, std::size_t length, std::size_t last)
      : frame_(frame), capacity_(capacity), length_(length), last_(last) {}
  uint8_t* frame_;
  std::size_t capacity_;
  std::size_t length_;
  std::size_t last_;  // frame offset of the last datagram, 0 while there is none
};

// ---- datagram cursor ----

// One datagram found by the cursor: its header and where it lies in the
// walked buffer.
struct DatagramView {
  DatagramHeader header;
  std::size_t offset = 0;  // of the datagram header
  std::size_t data_offset() const { return offset + kDgHeaderBytes; }
  std::size_t wkc_offset() const { return data_offset() + header.length; }
  std::size_t end_offset() const { return wkc_offset() + kDgWkcBytes; }
};

// Walks the chain of datagrams in `size` bytes that arrived. Each step is
// bounded by those bytes: a datagram whose data or working counter would lie
// beyond them ends the walk, and so does a datagram whose more-follows bit
// is clear. The lengths on the wire are claims; nothing is read past `size`.
class DatagramCursor {
 public:
  DatagramCursor(const uint8_t* buffer, std::size_t size, std::size_t first)
      : buffer_(buffer), size_(size), at_(first) {}
  // The datagrams of a whole Ethernet frame (Ethernet header included).
  static DatagramCursor of_frame(const uint8_t* frame, std::size_t length) {
    return DatagramCursor(frame, length, kFrameFirstDatagram);
  }
  // The datagrams of a receive buffer, which holds the frame without its
  // Ethernet header.
  static DatagramCursor of_received(const uint8_t* rx, std::size_t length) {
    return DatagramCursor(rx, length, kEcatHeaderBytes);
  }

  // The next datagram; false at the end of the chain or where the next
  // datagram would overrun the bytes that arrived.
  bool next(DatagramView& out) {
    if (done_) return false;
    if (at_ > size_ || size_ - at_ < static_cast<std::size_t>(kDgHeaderBytes)) return stop(false);
    DatagramHeader h = DatagramHeader::decode(buffer_ + at_);
    const std::size_t end = at_ + kDgHeaderBytes + h.length + kDgWkcBytes;
    if (end > size_) return stop(false);
    out.header = h;
    out.offset = at_;
    at_ = end;
    ++count_;
    if (!h.more_follows) {
      done_ = true;
      complete_ = true;
    }
    return true;
  }

  // True once the walk reached a datagram with the more-follows bit clear:
  // the chain was whole, not cut off by the end of the bytes.
  bool complete() const { return complete_; }
  // Datagrams delivered so far.
  int count() const { return count_; }
  const uint8_t* data(const DatagramView& d) const { return buffer_ + d.data_offset(); }
  uint16_t wkc(const DatagramView& d) const { return load_le16(buffer_ + d.wkc_offset()); }

 private:
  bool stop(bool complete) {
    done_ = true;
    complete_ = complete;
    return false;
  }
  const uint8_t* buffer_;
  std::size_t size_;
  std::size_t at_;
  int count_ = 0;
  bool done_ = false;
  bool complete_ = false;
};

inline FrameWriter FrameWriter::resume(uint8_t* frame, std::size_t capacity, std::size_t length) {
  length = std::min(length, capacity);
  if (length <= kFrameFirstDatagram) return begin(frame, capacity);
  DatagramCursor cursor = DatagramCursor::of_frame(frame, length);
  DatagramView view;
  std::size_t last = 0, end = kFrameFirstDatagram;
  while (cursor.next(view)) {
    last = view.offset;
    end = view.end_offset();
  }
  return FrameWriter(frame, capacity, end, last);
}

}  // namespace velmora::wire
