// Hand-built EtherCAT frames and small segments for the simulator tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/link/wire.h"
#include "sim/segment.h"

namespace velmora::sim::test {

struct Dg {
  uint8_t command = wire::NOP;
  uint16_t adp = 0;
  uint16_t ado = 0;
  std::vector<uint8_t> data;
  uint16_t wkc = 0;
};

// Ethernet + EtherCAT header + datagrams, chained with the more-follows bit.
inline std::vector<uint8_t> build_frame(const std::vector<Dg>& datagrams) {
  std::vector<uint8_t> f(wire::kFrameFirstDatagram, 0);
  for (int i = 0; i < 6; ++i) f[wire::kEthDestOffset + i] = 0xFF;
  f[wire::kEthSourceOffset] = 0x01;  // as a master may send it
  wire::store_be16(&f[wire::kEthTypeOffset], wire::kEtherTypeEcat);
  std::size_t total = 0;
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    const Dg& d = datagrams[i];
    const std::size_t at = f.size();
    f.resize(at + wire::kDgHeaderBytes + d.data.size() + wire::kDgWkcBytes, 0);
    f[at + wire::kDgCommand] = d.command;
    f[at + wire::kDgIndex] = static_cast<uint8_t>(i);
    wire::store_le16(&f[at + wire::kDgAdp], d.adp);
    wire::store_le16(&f[at + wire::kDgAdo], d.ado);
    uint16_t len = static_cast<uint16_t>(d.data.size());
    if (i + 1 < datagrams.size()) len |= wire::kDgMoreFollows;
    wire::store_le16(&f[at + wire::kDgLength], len);
    std::copy(d.data.begin(), d.data.end(), f.begin() + at + wire::kDgHeaderBytes);
    wire::store_le16(&f[at + wire::kDgHeaderBytes + d.data.size()], d.wkc);
    total += wire::kDgHeaderBytes + d.data.size() + wire::kDgWkcBytes;
  }
  wire::store_le16(&f[wire::kFrameEcatHeader],
                   static_cast<uint16_t>(total | (wire::kEcatTypeCommands << wire::kEcatTypeShift)));
  return f;
}

// Parses datagrams of a returned frame (the test built it, so it is well formed).
inline std::vector<Dg> parse_frame(const std::vector<uint8_t>& f) {
  std::vector<Dg> out;
  std::size_t at = wire::kFrameFirstDatagram;
  for (;;) {
    Dg d;
    d.command = f[at + wire::kDgCommand];
    d.adp = wire::load_le16(&f[at + wire::kDgAdp]);
    d.ado = wire::load_le16(&f[at + wire::kDgAdo]);
    const uint16_t len = wire::load_le16(&f[at + wire::kDgLength]);
    const std::size_t n = len & wire::kDgLengthMask;
    d.data.assign(f.begin() + at + wire::kDgHeaderBytes, f.begin() + at + wire::kDgHeaderBytes + n);
    d.wkc = wire::load_le16(&f[at + wire::kDgHeaderBytes + n]);
    out.push_back(d);
    at += wire::kDgHeaderBytes + n + wire::kDgWkcBytes;
    if (!(len & wire::kDgMoreFollows)) break;
  }
  return out;
}

inline std::string device_path(const std::string& name) {
  return std::string(VELMORA_DEVICES_DIR) + "/" + name + ".bin";
}

inline SiiImage device(const std::string& name) {
  auto image = SiiImage::load(device_path(name));
  EXPECT_TRUE(image.has_value()) << name;
  return image ? *image : SiiImage();
}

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
    seg.clock().set_manual(1'000'000'000);
    for (const auto& name : devices) EXPECT_GE(seg.append(device(name), options), 0) << name;
  }
  // Sends one frame into end 0; returns the answer's datagrams (empty when lost).
  std::vector<Dg> send(const std::vector<Dg>& datagrams, int* out_end = nullptr, int end = 0) {
    std::vector<uint8_t> f = build_frame(datagrams);
    const Segment::Answer a = seg.process(f.data(), f.size(), end);
    if (out_end) *out_end = a.end;
    if (a.end < 0) return {};
    return parse_frame(f);
  }
  Dg one(const Dg& d) {
    auto r = send({d});
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? Dg{} : r[0];
  }
  // Station addresses 0x1001, 0x1002, ... by position.
  void number() {
    for (int i = 0; i < seg.slave_count(); ++i)
      one({wire::APWR, static_cast<uint16_t>(-i), 0x0010, le16(static_cast<uint16_t>(0x1001 + i))});
  }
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
  void advance_us(int64_t us) { seg.clock().advance_ns(us * 1000); }
};

}  // namespace velmora::sim::test
