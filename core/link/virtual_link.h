// In-process virtual adapters. A virtual adapter is a pair of frame queues
// registered under an adapter name: the master opens the name like any adapter,
// and whatever emulates the network (the virtual segment) attaches to the far
// end. Frames the master sends are handed to the far end's handler in the
// sending thread; frames the far end delivers wait in a fixed ring until the
// master reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmora::vlink {

class Endpoint;

// Called for every frame the master transmits on the adapter. Runs in the
// master's sending thread; the handler serialises itself if it needs to.
using Handler = std::function<void(const uint8_t* frame, std::size_t length)>;

// The far end of one virtual adapter, held by the emulation.
class FarEnd {
 public:
  virtual ~FarEnd() = default;
  // Installs (or clears, with an empty function) the transmit handler.
  virtual void set_handler(Handler handler) = 0;
  // Queues a frame for the master to read, `delay_us` from now. Returns false
  // when the receive ring is full (the frame is dropped, as a NIC would).
  virtual bool deliver(const uint8_t* frame, std::size_t length, int64_t delay_us = 0) = 0;
  // Frames delivered but not yet read by the master.
  virtual std::size_t pending() const = 0;
  virtual const std::string& name() const = 0;
};

// Registers a new virtual adapter. Returns null when the name is taken.
std::shared_ptr<FarEnd> create_adapter(const std::string& name, const std::string& description);
// Unregisters it; a port that still has it open keeps a working, silent link.
void remove_adapter(const std::string& name);
// Registered adapters as (name, description), in creation order.
std::vector<std::pair<std::string, std::string>> list_adapters();

}  // namespace velmora::vlink
