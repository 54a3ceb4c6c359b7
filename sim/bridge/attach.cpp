/*
 * Connects the ends of a simulated segment to virtual adapters. A frame sent to an attached
 * adapter runs through the segment, and the answer is delivered on the adapter of whichever end it
 * leaves at, after its delay and possibly twice. The set of attached ends sits behind a mutex.
 * Each handler holds it only weakly, so answers are dropped once the bridge is gone.
 */
#include "sim/bridge/attach.h"

#include <array>
#include <cstring>

#include "core/link/virtual_link.h"
#include "core/link/wire.h"

namespace velmora::sim {

Bridge::Bridge(std::shared_ptr<Segment> segment)
    : segment_(std::move(segment)), ends_(std::make_shared<Ends>()) {}

Bridge::~Bridge() { detach_all(); }

bool Bridge::attach(int end, const std::string& name, const std::string& description) {
  // An end out of range, or one already attached, fails before any adapter is created.
  if (end < 0 || end >= Segment::kEnds) return false;
  std::lock_guard<std::mutex> guard(ends_->lock);
  if (ends_->far[end]) return false;
  std::shared_ptr<vlink::FarEnd> far = vlink::create_adapter(name, description);
  if (!far) return false;
  std::weak_ptr<Ends> weak_ends = ends_;
  std::shared_ptr<Segment> segment = segment_;
  far->set_handler([weak_ends, segment, end](const uint8_t* frame, std::size_t length) {
    if (length > static_cast<std::size_t>(wire::kMaxFrameBytes)) return;  // no such frame on the wire
    // The segment rewrites the frame in place, so it works on a copy, and that copy is what gets
    // delivered.
    std::array<uint8_t, wire::kMaxFrameBytes> buffer;
    std::memcpy(buffer.data(), frame, length);
    const Segment::Answer answer = segment->process(buffer.data(), length, end);
    if (answer.end < 0) return;
    std::shared_ptr<Ends> ends = weak_ends.lock();
    if (!ends) return;
    std::shared_ptr<vlink::FarEnd> out;
    {
      // The lock covers only the pointer lookup; delivery runs outside it.
      std::lock_guard<std::mutex> ends_guard(ends->lock);
      out = ends->far[answer.end];
    }
    // A frame that leaves at an unattached end is lost in an unplugged cable.
    if (!out) return;
    out->deliver(buffer.data(), length, answer.delay_us);
    // A second copy follows the first by the duplicate delay, e.g. delays 10 and 5 deliver at 10
    // and 15 µs.
    if (answer.duplicate_delay_us >= 0)
      out->deliver(buffer.data(), length, answer.delay_us + answer.duplicate_delay_us);
  });
  ends_->far[end] = std::move(far);
  segment_->start();
  return true;
}

void Bridge::detach(int end) {
  if (end < 0 || end >= Segment::kEnds) return;
  std::shared_ptr<vlink::FarEnd> far;
  {
    std::lock_guard<std::mutex> guard(ends_->lock);
    // Emptied under the lock, so frames arriving later find the end unattached.
    far = std::move(ends_->far[end]);
  }
  if (!far) return;
  far->set_handler(nullptr);
  vlink::remove_adapter(far->name());
}

void Bridge::detach_all() {
  for (int end = 0; end < Segment::kEnds; ++end) detach(end);
}

std::string Bridge::name(int end) const {
  if (end < 0 || end >= Segment::kEnds) return {};
  std::lock_guard<std::mutex> guard(ends_->lock);
  return ends_->far[end] ? ends_->far[end]->name() : std::string();
}

std::string free_adapter_name(const std::string& prefix) {
  const auto adapters = vlink::list_adapters();
  // With "sim0" and "sim1" taken, prefix "sim" gives "sim2".
  for (int n = 0;; ++n) {
    std::string candidate = prefix + std::to_string(n);
    bool taken = false;
    for (const auto& a : adapters) taken = taken || a.first == candidate;
    if (!taken) return candidate;
  }
}

}  // namespace velmora::sim
