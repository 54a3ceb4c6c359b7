// A master (its storage and open port) talking to a virtual segment, and
// hand-made SII images for hostile or unusual slaves.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/link/wire.h"
#include "core/master/context.h"
#include "sim/bridge/attach.h"
#include "sim/segment.h"

namespace velmora::testing {

inline sim::SiiImage device_image(const std::string& name) {
  auto image = sim::SiiImage::load(std::string(VELMORA_DEVICES_DIR) + "/" + name + ".bin");
  EXPECT_TRUE(image.has_value()) << name;
  return image ? *image : sim::SiiImage();
}

struct SimMaster {
  std::shared_ptr<sim::Segment> segment = std::make_shared<sim::Segment>();
  std::unique_ptr<sim::Bridge> bridge;
  std::unique_ptr<MasterStorage> storage = std::make_unique<MasterStorage>();
  MasterContext* c = nullptr;

  SimMaster() { ecx_init_context(storage.get()); c = &storage->context; }
  ~SimMaster() {
    ecx_port_close(&storage->port);
    if (bridge) bridge->detach_all();
  }
  int add(const std::string& device, sim::SlaveOptions options = {}) {
    return segment->append(device_image(device), options);
  }
  int add(sim::SiiImage image, sim::SlaveOptions options = {}) {
    return segment->append(std::move(image), options);
  }
  // Attaches the segment and opens the master's port on it.
  bool open() {
    bridge = std::make_unique<sim::Bridge>(segment);
    const std::string name = sim::free_adapter_name("vmaster");
    return bridge->attach(0, name) && ecx_port_open(&storage->port, name.c_str(), 0) == 1;
  }
  SlaveRecord& slave(int i) { return storage->slaves[static_cast<std::size_t>(i)]; }
  int count() const { return storage->slave_count; }
};

// An SII image: the 64-word header, then categories, then the end marker.
class SiiBuilder {
 public:
  // Word 0 0x0100: the ESC runs in device emulation (no firmware: AL status
  // follows AL control), as simple terminals do.
  SiiBuilder(uint32_t vendor, uint32_t product, uint32_t revision = 1) : bytes_(128, 0) {
    put16(0, 0x0100);
    put32(0x08 * 2, vendor);
    put32(0x0A * 2, product);
    put32(0x0C * 2, revision);
    put16(0x3E * 2, 15);  // 2048 bytes
  }
  SiiBuilder& mailbox(uint16_t rx_offset, uint16_t rx_size, uint16_t tx_offset, uint16_t tx_size,
                      uint16_t protocols) {
    put16(0x18 * 2, rx_offset);
    put16(0x19 * 2, rx_size);
    put16(0x1A * 2, tx_offset);
    put16(0x1B * 2, tx_size);
    put16(0x1C * 2, protocols);
    return *this;
  }
  // A category with the given data (padded to whole words); `size_words`
  // overrides the declared size.
  SiiBuilder& category(uint16_t type, std::vector<uint8_t> data, int size_words = -1) {
    if (data.size() % 2) data.push_back(0);
    const std::size_t at = bytes_.size();
    bytes_.resize(at + 4);
    put16(at, type);
    put16(at + 2, static_cast<uint16_t>(size_words >= 0 ? size_words : static_cast<int>(data.size() / 2)));
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }
  SiiBuilder& strings(const std::vector<std::string>& list) {
    std::vector<uint8_t> d{static_cast<uint8_t>(list.size())};
    for (const auto& s : list) {
      d.push_back(static_cast<uint8_t>(s.size()));
      d.insert(d.end(), s.begin(), s.end());
    }
    return category(10, d);
  }
  // Finishes with the end marker and pads to `total` bytes of erased EEPROM.
  sim::SiiImage build(std::size_t total = 2048) {
    std::vector<uint8_t> b = bytes_;
    // Header checksum: CRC-8 (polynomial 0x07, initial 0xFF) of bytes 0..13.
    uint8_t crc = 0xFF;
    for (int i = 0; i < 14; ++i) {
      crc ^= b[static_cast<std::size_t>(i)];
      for (int k = 0; k < 8; ++k) crc = static_cast<uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    b[14] = crc;
    b.push_back(0xFF);
    b.push_back(0xFF);
    if (b.size() < total) b.resize(total, 0xFF);
    return sim::SiiImage(b);
  }

 private:
  void put16(std::size_t at, uint16_t v) { wire::store_le16(&bytes_[at], v); }
  void put32(std::size_t at, uint32_t v) { wire::store_le32(&bytes_[at], v); }
  std::vector<uint8_t> bytes_;
};

}  // namespace velmora::testing
