// Serves a segment on a real network interface (one end of a veth pair):
// EtherCAT frames arriving on the interface are processed and sent back out
// of it, as a real segment plugged into that port would. Linux raw packet
// socket; needs CAP_NET_RAW.
#pragma once

#include <functional>
#include <string>

#include "sim/segment.h"

namespace velmora::sim {

struct ServeOptions {
  std::string iface;
  // Echo every EtherCAT frame unchanged instead of processing it (the
  // baseline the served segment's latency is compared with).
  bool echo = false;
  // Asked at least every `poll_ms`; serving stops when it returns false.
  std::function<bool()> keep_running;
  int poll_ms = 100;
  // Called once the socket is bound and serving has begun.
  std::function<void()> ready;
};

// Serves until keep_running() returns false; the segment starts running
// (Segment::start) once the socket is bound. Returns 0, or -1 with a reason
// in *error when the interface cannot be used. `segment` may be null in echo mode.
int serve(Segment* segment, const ServeOptions& options, std::string* error);

}  // namespace velmora::sim
