// Hand-built EtherCAT frames and small segments for the simulator tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/link/wire.h"
#include "sim/device.h"
#include "sim/segment.h"

namespace velmora::sim::test {

// One datagram as the tests write it and as parse_frame returns it; the size of data is also the
// datagram length, and wkc is the working counter stored after the data.
struct Dg {
  uint8_t command = wire::NOP;
  uint16_t adp = 0;
  uint16_t ado = 0;
  std::vector<uint8_t> data;
  uint16_t wkc = 0;
};

// Ethernet + EtherCAT header + datagrams, chained with the more-follows bit.
inline std::vector<uint8_t> build_frame(const std::vector<Dg>& datagrams) {
  // Starts from a zeroed buffer of the largest frame size so the writer has room, and is trimmed
  // to the written length before it is returned.
  std::vector<uint8_t> f(wire::kMaxFrameBytes, 0);
  for (int i = 0; i < 6; ++i) f[wire::kEthDestOffset + i] = 0xFF;
  f[wire::kEthSourceOffset] = 0x01;  // as a master may send it
  wire::store_be16(&f[wire::kEthTypeOffset], wire::kEtherTypeEcat);
  wire::FrameWriter writer = wire::FrameWriter::begin(f.data(), f.size());
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    const Dg& d = datagrams[i];
    // The datagram index is its position in the list, cut to 8 bits, and the length is data.size()
    // cut to 16 bits.
    const auto h = wire::DatagramHeader::of(d.command, static_cast<uint8_t>(i), d.adp, d.ado,
                                            static_cast<uint16_t>(d.data.size()));
    // A negative result from append means the datagram did not fit; EXPECT_GE records the failure
    // but does not stop the loop.
    EXPECT_GE(writer.append(h, d.data.data(), d.wkc), 0) << "datagram " << i << " does not fit";
  }
  f.resize(writer.length());
  return f;
}

// Parses the datagrams of a returned frame.
inline std::vector<Dg> parse_frame(const std::vector<uint8_t>& f) {
  std::vector<Dg> out;
  // Walks the datagram chain of the answer; datagrams read before a cut-off chain are still
  // returned, and the completeness check below only flags the cut.
  wire::DatagramCursor cursor = wire::DatagramCursor::of_frame(f.data(), f.size());
  wire::DatagramView view;
  while (cursor.next(view)) {
    Dg d;
    d.command = view.header.command;
    d.adp = view.header.adp;
    d.ado = view.header.ado;
    d.data.assign(cursor.data(view), cursor.data(view) + view.header.length);
    d.wkc = cursor.wkc(view);
    out.push_back(d);
  }
  EXPECT_TRUE(cursor.complete()) << "the frame's datagram chain is cut off";
  return out;
}

inline std::string device_path(const std::string& name) {
  // Device images are looked up by name under VELMORA_DEVICES_DIR, e.g. "akd" becomes
  // <dir>/akd.bin.
  return std::string(VELMORA_DEVICES_DIR) + "/" + name + ".bin";
}

// When the image cannot be loaded, the failure is recorded and a default SiiImage is returned so
// the test can go on.
inline SiiImage device(const std::string& name) {
  auto image = SiiImage::load(device_path(name));
  EXPECT_TRUE(image.has_value()) << name;
  return image ? *image : SiiImage();
}

// Little-endian byte order, e.g. le16(0x1001) gives {0x01, 0x10}.
inline std::vector<uint8_t> le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
inline std::vector<uint8_t> le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// A segment with a line of devices, each plugged into the previous one, and a
// manual clock so that busy and transition times are under the test's control.
struct Line {
  Segment seg;
  explicit Line(const std::vector<std::string>& devices, SlaveOptions options = {}) {
    // The clock starts at 1e9 ns in manual mode, so time moves only through advance_us.
    seg.clock().set_manual(1'000'000'000);
    // Every device is appended with the same options; a negative result from append counts as a
    // failure.
    for (const auto& name : devices) EXPECT_GE(seg.append(device(name), options), 0) << name;
  }
  // Sends one frame into end 0; returns the answer's datagrams (empty when lost).
  std::vector<Dg> send(const std::vector<Dg>& datagrams, int* out_end = nullptr, int end = 0) {
    std::vector<uint8_t> f = build_frame(datagrams);
    // process works on the buffer in place, so the answer is parsed from the same bytes f; a
    // negative end means the frame was lost.
    const Segment::Answer a = seg.process(f.data(), f.size(), end);
    if (out_end) *out_end = a.end;
    if (a.end < 0) return {};
    return parse_frame(f);
  }
  // Expects exactly one datagram back; a lost frame yields an empty Dg, whose wkc is 0.
  Dg one(const Dg& d) {
    auto r = send({d});
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? Dg{} : r[0];
  }
  // Station addresses 0x1001, 0x1002, ... by position.
  void number() {
    // APWR addresses by position with adp 0, -1, -2, ..., so slave i sees its own position; e.g.
    // slave 2 gets adp 0xFFFE and the value 0x1003 written to 0x0010.
    for (int i = 0; i < seg.slave_count(); ++i)
      one({wire::APWR, static_cast<uint16_t>(-i), 0x0010, le16(static_cast<uint16_t>(0x1001 + i))});
  }
  // Reads through seg.read instead of building a frame; the two bytes are taken as little-endian.
  uint16_t reg16(int slave, uint32_t address) {
    uint8_t b[2] = {};
    seg.read(slave, address, b, 2);
    return wire::load_le16(b);
  }
  uint8_t reg8(int slave, uint32_t address) {
    uint8_t b = 0;
    seg.read(slave, address, &b, 1);
    return b;
  }
  // Converts microseconds to the nanoseconds the clock counts.
  void advance_us(int64_t us) { seg.clock().advance_ns(us * 1000); }
};

// ---------------------------------------------------------------------------
// A slave with a mailbox driven by hand-built frames: sync managers as its
// SII asks, PRE-OP, requests written into / replies read from the mailbox
// areas with FPWR/FPRD, and a small SDO client that follows the transfer
// rules (expedited, normal, segmented).
constexpr uint16_t kMailboxStation = 0x1001;

// An 8-byte sync manager image: start in bytes 0-1, length in 2-3, control in byte 4 and enable in
// byte 6, with bytes 5 and 7 left zero.
inline std::vector<uint8_t> sm_register(uint16_t start, uint16_t length, uint8_t control, uint8_t enable) {
  std::vector<uint8_t> r(8, 0);
  wire::store_le16(&r[0], start);
  wire::store_le16(&r[2], length);
  r[4] = control;
  r[6] = enable;
  return r;
}

// An active FMMU register image covering whole bytes (end bit 7).
inline std::vector<uint8_t> fmmu_register(uint32_t logical, uint16_t length, uint16_t physical, uint8_t type) {
  // A 16-byte image: logical start in 0-3, length in 4-5, physical start in 8-9, type in byte 11
  // and the enable flag in byte 12.
  std::vector<uint8_t> r(16, 0);
  wire::store_le32(&r[0], logical);
  wire::store_le16(&r[4], length);
  r[7] = 7;
  wire::store_le16(&r[8], physical);
  r[11] = type;
  r[12] = 1;
  return r;
}

// A single slave that number() gives station 0x1001 (kMailboxStation); counter is the mailbox
// counter that message() puts on each request.
struct MailboxSlave : Line {
  uint16_t rx_offset, rx_size, tx_offset, tx_size;
  uint8_t counter = 0;

  explicit MailboxSlave(const std::string& device, SlaveOptions options = {}, std::optional<SiiPatch> patch = {})
      : Line({}) {
    SiiImage image = sim::test::device(device);
    if (patch) image = derive_image(image, *patch);
    // No AL transition time, so the PRE-OP request below completes at once and the state check at
    // the end of the constructor sees it.
    options.al_transition_ns = 0;
    EXPECT_GE(seg.append(image, options), 0);
    number();
    // Mailbox areas come from the image, so a SiiPatch of the mailbox sizes shows up in rx_size
    // and tx_size.
    rx_offset = image.rx_mailbox_offset();
    rx_size = image.rx_mailbox_size();
    tx_offset = image.tx_mailbox_offset();
    tx_size = image.tx_mailbox_size();
    // Sync manager 0 (0x0800) covers the write mailbox and sync manager 1 (0x0808) the read
    // mailbox; both are configured before PRE-OP is requested at 0x0120 and read back from 0x0130.
    put(0x0800, sm_register(rx_offset, rx_size, 0x26, 1));
    put(0x0808, sm_register(tx_offset, tx_size, 0x22, 1));
    put(0x0120, {reg::kAlPreOp, 0});
    EXPECT_EQ(reg8(0, 0x0130), reg::kAlPreOp);
  }
  // Returns the working counter: 1 when the slave took the write, 0 when it refused it.
  uint16_t put(uint16_t address, std::vector<uint8_t> data) {
    return one({wire::FPWR, kMailboxStation, address, std::move(data)}).wkc;
  }
  Dg get(uint16_t address, std::size_t length) {
    return one({wire::FPRD, kMailboxStation, address, std::vector<uint8_t>(length, 0)});
  }
  // Reaches the emulated device behind slave 0 through with_slave; tests use it to queue
  // emergencies, inject replies and read statistics.
  Device& device() { return *device_of_slave(); }
  Device* device_of_slave() {
    Device* d = nullptr;
    seg.with_slave(0, [&d](Esc& esc) { d = device_of(esc); });
    return d;
  }
  // A message with the next counter (1-7).
  std::vector<uint8_t> message(uint8_t type, const std::vector<uint8_t>& data) {
    // The counter cycles 1 to 7 and never takes 0: 0 becomes 1, 6 becomes 7, and 7 becomes 7 % 7 +
    // 1 = 1.
    counter = static_cast<uint8_t>(counter % 7 + 1);
    // A 6-byte mailbox header: the data length little-endian in bytes 0-1, bytes 2-4 zero, the
    // type in the low nibble of byte 5 and the counter in bits 4-6; e.g. type 3 with counter 2
    // gives 0x23.
    std::vector<uint8_t> m(6 + data.size(), 0);
    wire::store_le16(&m[0], static_cast<uint16_t>(data.size()));
    m[5] = static_cast<uint8_t>(type | (counter << 4));
    std::copy(data.begin(), data.end(), m.begin() + 6);
    return m;
  }
  // Writes the whole write mailbox (the message, zero-padded); true when accepted.
  bool send(std::vector<uint8_t> m) {
    // Padding to rx_size makes the write reach the mailbox's last byte, which is what fills it.
    m.resize(rx_size, 0);
    return put(rx_offset, std::move(m)) == 1;
  }
  // Polls the read mailbox status and reads it once full.
  std::optional<std::vector<uint8_t>> receive(int polls = 4) {
    // Each status read of sync manager 1 (0x080D) is a frame that lets the emulated application
    // run; the whole read area is then read so that the mailbox empties, and a refused read (wkc
    // 0) means polling goes on.
    for (int i = 0; i < polls; ++i) {
      if (get(0x080D, 1).data[0] & reg::kSmStatusMailboxFull) {
        Dg d = get(tx_offset, tx_size);
        if (d.wkc == 1) return d.data;
      }
    }
    return std::nullopt;
  }
  std::vector<uint8_t> exchange(uint8_t type, const std::vector<uint8_t>& data) {
    EXPECT_TRUE(send(message(type, data)));
    auto r = receive();
    EXPECT_TRUE(r.has_value());
    // Without a reply, tx_size zero bytes are returned so that callers indexing into the reply
    // stay in range.
    return r.value_or(std::vector<uint8_t>(tx_size, 0));
  }
  // ---- CoE ----
  static std::vector<uint8_t> sdo(uint8_t command, uint16_t index, uint8_t subindex, std::vector<uint8_t> rest = {}) {
    // CoE header bytes 0x00, 0x20, then the command, the index little-endian and the subindex;
    // rest is padded to at least 4 bytes so that every request is at least 10 bytes. E.g. index
    // 0x1018 is sent as 0x18, 0x10.
    std::vector<uint8_t> d = {0x00, 0x20, command, static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8),
                              subindex};
    rest.resize(std::max<std::size_t>(rest.size(), 4), 0);
    d.insert(d.end(), rest.begin(), rest.end());
    return d;
  }
  std::vector<uint8_t> coe(const std::vector<uint8_t>& data) { return exchange(3, data); }
  static uint32_t abort_code(const std::vector<uint8_t>& reply) {
    // Byte 8 is the SDO command after the 6-byte mailbox and 2-byte CoE headers; 0x80 marks an
    // abort whose code is in bytes 12-15. Short or non-abort replies give 0.
    return reply.size() >= 16 && reply[8] == 0x80 ? wire::load_le32(&reply[12]) : 0;
  }

  // Downloads `data`; returns the abort code (0: done).
  uint32_t download(uint16_t index, uint8_t subindex, const std::vector<uint8_t>& data, bool ca = false) {
    const uint8_t ca_bit = ca ? 0x10 : 0;
    // Expedited only without complete access and for 1 to 4 bytes; the size code is 0x23 | (4 - n)
    // << 2, e.g. 2 bytes gives 0x2B. Empty data goes the normal way with size 0 and no segments.
    if (!ca && !data.empty() && data.size() <= 4) {
      const auto r = coe(sdo(static_cast<uint8_t>(0x23 | ca_bit | ((4 - data.size()) << 2)), index, subindex, data));
      return r[8] == 0x60 ? 0 : abort_code(r);
    }
    // The first request holds what fits after 16 bytes of headers (mailbox 6, CoE 2, SDO 4, size
    // 4); e.g. a 128-byte mailbox takes 112 data bytes.
    const std::size_t first = std::min<std::size_t>(data.size(), rx_size - 16u);
    std::vector<uint8_t> rest = le32(static_cast<uint32_t>(data.size()));
    rest.insert(rest.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(first));
    auto r = coe(sdo(static_cast<uint8_t>(0x21 | ca_bit), index, subindex, rest));
    if (r[8] != 0x60) return abort_code(r);
    std::size_t at = first;
    uint8_t toggle = 0;
    while (at < data.size()) {
      // Each segment carries up to rx_size - 9 bytes (mailbox 6, CoE 2, command 1), e.g. 119 for a
      // 128-byte mailbox.
      const std::size_t n = std::min<std::size_t>(data.size() - at, rx_size - 9u);
      const bool last = at + n == data.size();
      std::vector<uint8_t> segment = {0x00, 0x20, 0};
      segment.insert(segment.end(), data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + n));
      // Toggle in bit 4 and last in bit 0; below 7 bytes the unused count goes in bits 1-3 and the
      // segment is padded to 7 data bytes. E.g. 3 bytes, last, toggle 1 gives 0x10 | 1 | 4 << 1 =
      // 0x19.
      uint8_t cmd = static_cast<uint8_t>((toggle << 4) | (last ? 1 : 0));
      if (n < 7) {
        cmd |= static_cast<uint8_t>((7 - n) << 1);
        segment.resize(3 + 7, 0);
      }
      segment[2] = cmd;
      r = coe(segment);
      // The reply must echo the segment toggle; a reply that is neither that nor an abort is
      // reported as 0xFFFFFFFF.
      if (r[8] != (0x20 | (toggle << 4))) return abort_code(r) ? abort_code(r) : 0xFFFFFFFF;
      toggle ^= 1;
      at += n;
    }
    return 0;
  }

  // Uploads; returns the data or the abort code.
  std::vector<uint8_t> upload(uint16_t index, uint8_t subindex, uint32_t* abort = nullptr, bool ca = false,
                              uint8_t* command = nullptr) {
    auto r = coe(sdo(ca ? 0x50 : 0x40, index, subindex));
    if (command) *command = r[8];
    if (abort) *abort = abort_code(r);
    // Anything but an upload reply (top three bits 0x40), such as an abort, gives empty data.
    if ((r[8] & 0xE0) != 0x40) return {};
    if (r[8] & 0x02) {  // expedited
      // Bits 2-3 count the unused bytes of the 4; e.g. 0x4B gives (0x4B >> 2) & 3 = 2, so 2 bytes.
      const std::size_t n = 4 - ((r[8] >> 2) & 3);
      return std::vector<uint8_t>(r.begin() + 12, r.begin() + 12 + static_cast<std::ptrdiff_t>(n));
    }
    const uint32_t total = wire::load_le32(&r[12]);
    // The first part is limited by the total and by the mailbox length minus 10 (CoE 2, SDO 4,
    // size 4).
    const std::size_t here = std::min<std::size_t>(total, wire::load_le16(&r[0]) - 10u);
    std::vector<uint8_t> out(r.begin() + 16, r.begin() + 16 + static_cast<std::ptrdiff_t>(here));
    uint8_t toggle = 0;
    // The guard ends an upload that never sets the last bit; each request carries 0x60 with the
    // current toggle in bit 4.
    for (int guard = 0; out.size() < total && guard < 10000; ++guard) {
      r = coe({0x00, 0x20, static_cast<uint8_t>(0x60 | (toggle << 4)), 0, 0, 0, 0, 0, 0, 0});
      if ((r[8] & 0xE0) != 0x00 || ((r[8] >> 4) & 1) != toggle) {
        // A reply that is not a segment or carries the wrong toggle stops the upload and returns
        // what has arrived so far, reporting 0xFFFFFFFF when it is not an abort.
        if (abort) *abort = abort_code(r) ? abort_code(r) : 0xFFFFFFFF;
        return out;
      }
      const std::size_t length = wire::load_le16(&r[0]);
      const std::size_t unused = (r[8] >> 1) & 7;
      // Data bytes are the mailbox length minus 3 (CoE header and command) minus the unused count;
      // e.g. length 10 with 4 unused gives 3 bytes.
      const std::size_t n = length - 3 - unused;
      out.insert(out.end(), r.begin() + 9, r.begin() + 9 + static_cast<std::ptrdiff_t>(n));
      toggle ^= 1;
      if (r[8] & 1) break;
    }
    return out;
  }
};

}  // namespace velmora::sim::test
