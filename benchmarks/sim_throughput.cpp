// Frames per second the virtual segment processes in-process, for lines of
// 10 and 100 slaves, with small frames of the kinds a master sends most:
// a broadcast read, a configured-address read of the last slave, a logical
// read-write through one FMMU per slave, and the distributed clock frames
// (the reference's system time to the others, a receive time latch); and
// CoE SDO uploads per second through one slave's mailbox (a request frame,
// then a frame that reads the reply). Prints medians of 7 runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "core/link/wire.h"
#include "sim/segment.h"

using namespace velmora;
using namespace velmora::sim;

namespace {

// A minimal SII image with a good configuration area checksum (two MII ports
// by default, device emulation).
SiiImage minimal_image() {
  std::vector<uint8_t> bytes(128, 0);
  wire::store_le16(&bytes[0], 0x0104);
  bytes[sii::kChecksum * 2] = sii_crc8(bytes.data(), sii::kConfigAreaBytes);
  return SiiImage(bytes);  // declares 128 bytes: no categories
}

std::vector<uint8_t> frame(uint8_t command, uint16_t adp, uint16_t ado, std::size_t length) {
  std::vector<uint8_t> f(wire::kMaxFrameBytes, 0);
  std::fill(f.begin(), f.begin() + 6, 0xFF);
  wire::store_be16(&f[wire::kEthTypeOffset], wire::kEtherTypeEcat);
  wire::FrameWriter writer = wire::FrameWriter::begin(f.data(), f.size());
  writer.append(wire::DatagramHeader::of(command, 0, adp, ado, static_cast<uint16_t>(length)), nullptr);
  f.resize(std::max<std::size_t>(writer.length(), wire::kMinFrameBytes));
  return f;
}

void configure(Segment& seg, int n) {
  for (int i = 0; i < n; ++i) {
    std::vector<uint8_t> station = {static_cast<uint8_t>(i + 1), 0x10};
    seg.write(i, 0x0010, station.data(), 2);
    // FMMU 0: logical byte i <-> physical 0x1000, read and write.
    std::vector<uint8_t> fmmu(16, 0);
    wire::store_le32(&fmmu[0], static_cast<uint32_t>(i));
    wire::store_le16(&fmmu[4], 1);
    fmmu[7] = 7;
    wire::store_le16(&fmmu[8], 0x1000);
    fmmu[11] = 3;
    fmmu[12] = 1;
    seg.write(i, 0x0600, fmmu.data(), fmmu.size());
  }
}

double frames_per_second(Segment& seg, const std::vector<uint8_t>& original, int count) {
  std::vector<double> runs;
  std::vector<uint8_t> f = original;
  for (int run = 0; run < 7; ++run) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      std::copy(original.begin(), original.end(), f.begin());
      seg.process(f.data(), f.size());
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    runs.push_back(count / s);
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

// One slave with 128-byte mailboxes at 0x1000/0x1080 serving CoE, in PRE-OP.
double sdo_uploads_per_second(int count) {
  std::vector<uint8_t> bytes(128, 0);
  wire::store_le16(&bytes[0], 0x0104);
  bytes[sii::kChecksum * 2] = sii_crc8(bytes.data(), sii::kConfigAreaBytes);
  const uint16_t words[] = {0x1000, 128, 0x1080, 128, 0x0004};
  for (int i = 0; i < 5; ++i) wire::store_le16(&bytes[(sii::kRxMailboxOffset + i) * 2], words[i]);
  Segment seg;
  seg.append(SiiImage(bytes), {});
  const uint8_t station[] = {0x01, 0x10};
  seg.write(0, 0x0010, station, 2);
  const uint8_t sms[] = {0x00, 0x10, 128, 0, 0x26, 0, 1, 0, 0x80, 0x10, 128, 0, 0x22, 0, 1, 0};
  seg.write(0, 0x0800, sms, sizeof sms);
  const uint8_t preop[] = {2, 0};
  seg.write(0, 0x0120, preop, 2);
  std::vector<uint8_t> request = frame(wire::FPWR, 0x1001, 0x1000, 128);
  const uint8_t sdo[] = {10, 0, 0, 0, 0, 0x03, 0x00, 0x20, 0x40, 0x18, 0x10, 0x01, 0, 0, 0, 0};
  std::copy(std::begin(sdo), std::end(sdo), request.begin() + wire::kFrameFirstData);
  const std::vector<uint8_t> reply = frame(wire::FPRD, 0x1001, 0x1080, 128);
  std::vector<double> runs;
  std::vector<uint8_t> a = request, b = reply;
  for (int run = 0; run < 7; ++run) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      a = request;
      a[wire::kFrameFirstData + 5] = static_cast<uint8_t>(0x03 | ((i % 7 + 1) << 4));  // counter 1-7
      seg.process(a.data(), a.size());
      b = reply;
      seg.process(b.data(), b.size());
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    runs.push_back(count / s);
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

}  // namespace

int main() {
  std::printf("%-8s %-26s %14s %14s\n", "slaves", "frame", "frames/s", "ns/slave");
  for (int n : {10, 100}) {
    Segment seg;
    for (int i = 0; i < n; ++i) seg.append(minimal_image(), {});
    configure(seg, n);
    const int count = n == 10 ? 200000 : 40000;
    struct Kind { const char* name; std::vector<uint8_t> frame; };
    const std::vector<Kind> kinds = {
        {"BRD 2 bytes", frame(wire::BRD, 0, 0x0130, 2)},
        {"FPRD 2 bytes (last slave)", frame(wire::FPRD, static_cast<uint16_t>(0x1000 + n), 0x0130, 2)},
        {"LRW n bytes (1 FMMU each)", frame(wire::LRW, 0, 0, static_cast<std::size_t>(n))},
        // Distributed clocks: the reference's time to all others, receive time latches.
        {"FRMW 8 bytes 0x0910", frame(wire::FRMW, 0x1001, 0x0910, 8)},
        {"BWR 4 bytes 0x0900", frame(wire::BWR, 0, 0x0900, 4)},
    };
    for (const auto& k : kinds) {
      const double fps = frames_per_second(seg, k.frame, count);
      std::printf("%-8d %-26s %14.0f %14.1f\n", n, k.name, fps, 1e9 / fps / n);
    }
  }
  std::printf("%-8d %-26s %14.0f %14s\n", 1, "SDO upload (2 frames)", sdo_uploads_per_second(50000), "-");
  std::printf("target: >= 200000 small frames/s for 10 slaves\n");
  return 0;
}
