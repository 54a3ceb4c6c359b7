// Plugs a virtual segment into the core's virtual adapters: each end of the
// segment can be attached under an adapter name, which the master then opens
// like any adapter. Every frame the master sends on an attached adapter is
// processed by the segment (in the sending thread; the segment serialises
// itself) and delivered to the adapter of the end where it leaves, after the
// injected delay (a second time when the segment duplicates it), or not at
// all when it is lost.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>

#include "sim/segment.h"

namespace velmora::vlink {
class FarEnd;
}

namespace velmora::sim {

class Bridge {
 public:
  explicit Bridge(std::shared_ptr<Segment> segment);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Registers adapter `name` for segment end `end` (0 primary, 1 secondary);
  // the segment starts running (Segment::start). False when the name is
  // taken or the end is already attached.
  bool attach(int end, const std::string& name, const std::string& description = "virtual EtherCAT segment");
  // Unregisters the adapter of an end (a port that has it open goes silent).
  void detach(int end);
  void detach_all();
  // Adapter name of an end, empty when not attached.
  std::string name(int end) const;

  // Shared with the handlers, which hold it weakly.
  struct Ends {
    std::mutex lock;  // guards far
    std::array<std::shared_ptr<vlink::FarEnd>, Segment::kEnds> far;
  };

 private:
  std::shared_ptr<Segment> segment_;
  std::shared_ptr<Ends> ends_;
};

// The first name "vnet<N>" not registered yet.
std::string free_adapter_name(const std::string& prefix = "vnet");

}  // namespace velmora::sim
