// The one interface through which the port reaches an adapter. Two links
// implement it: the capture-library link for real adapters and the in-process
// virtual link of a virtual segment. Nothing above the port knows which it has.
#pragma once

#include <cstdint>
#include <memory>

namespace velmora {

class Link {
 public:
  virtual ~Link() = default;
  // Transmits one complete Ethernet frame. 0 on success, -1 on failure.
  virtual int send(const uint8_t* frame, int length) = 0;
  // Takes one pending frame without blocking. Copies at most `capacity` bytes
  // into `buffer` and returns the number copied (> 0), 0 when nothing is pending,
  // -1 when the adapter failed.
  virtual int receive(uint8_t* buffer, int capacity) = 0;
  // A descriptor that poll() reports readable when a frame may be pending.
  virtual int wait_fd() const = 0;
  // Upper bound for one blocking poll() in microseconds (-1: none). A link with
  // frames that become due later (delayed virtual answers) returns the time
  // until the earliest of them.
  virtual int64_t max_block_us() const { return -1; }
};

// Opens the adapter `name`: a registered virtual adapter first, else a real one
// through the capture library. Returns null on failure.
std::unique_ptr<Link> link_open(const char* name);

}  // namespace velmora
