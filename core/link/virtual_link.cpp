// In-process virtual adapters: a registry of named frame queues.
#include "core/link/virtual_link.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "core/link/link.h"
#include "core/link/timebase.h"
#include "core/link/wire.h"

namespace velmora::vlink {
namespace {

// Microseconds on the monotonic clock, the base that due_us and until_due compare against.
int64_t now_us() {
  TimeValue t;
  ecx_clock_now(&t);
  return static_cast<int64_t>(t.sec) * 1000000 + t.usec;
}

// One virtual adapter. The receive ring is fixed: frames beyond its capacity
// are dropped like on a NIC whose ring has overflowed.
class Adapter final : public FarEnd {
 public:
  // Ring capacity. While 64 frames are waiting, every further delivery is refused.
  static constexpr std::size_t kSlots = 64;

  Adapter(std::string name, std::string description)
      : name_(std::move(name)), description_(std::move(description)) {
    // Counts deliveries for pollers of wait_fd. If it fails, create_adapter rejects the adapter.
    event_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  ~Adapter() override {
    if (event_fd_ >= 0) ::close(event_fd_);
  }

  void set_handler(Handler handler) override {
    std::lock_guard<std::mutex> guard(handler_lock_);
    // The handler sits behind a shared_ptr so transmit can copy it under the lock and call it
    // outside the lock. A call already running keeps the old handler alive after a replacement.
    handler_ = std::make_shared<Handler>(std::move(handler));
  }

  bool deliver(const uint8_t* frame, std::size_t length, int64_t delay_us) override {
    // Longer frames are cut to the slot size.
    length = std::min<std::size_t>(length, wire::kMaxFrameBytes);
    {
      std::lock_guard<std::mutex> guard(ring_lock_);
      if (count_ == kSlots) return false;
      // Tail slot, wrapping around; for example, head 60 and count 6 give slot 2.
      Slot& slot = slots_[(head_ + count_) % kSlots];
      std::memcpy(slot.bytes.data(), frame, length);
      slot.length = static_cast<int>(length);
      // A due time of 0 means the frame can be taken at once; otherwise it is held until now plus
      // the delay.
      slot.due_us = delay_us > 0 ? now_us() + delay_us : 0;
      ++count_;
    }
    uint64_t one = 1;
    // Signalled after the ring lock is released; this wakes a master polling wait_fd.
    [[maybe_unused]] ssize_t n = ::write(event_fd_, &one, sizeof one);
    return true;
  }

  std::size_t pending() const override {
    std::lock_guard<std::mutex> guard(ring_lock_);
    return count_;
  }
  const std::string& name() const override { return name_; }
  const std::string& description() const { return description_; }

  // ---- master side ----
  int transmit(const uint8_t* frame, int length) {
    std::shared_ptr<Handler> handler;
    {
      std::lock_guard<std::mutex> guard(handler_lock_);
      handler = handler_;
    }
    // No far end attached: the frame leaves into an unplugged cable.
    if (handler && *handler) (*handler)(frame, static_cast<std::size_t>(length));
    // Returns 0 whether or not a far end received the frame.
    return 0;
  }

  int take(uint8_t* buffer, int capacity) {
    std::lock_guard<std::mutex> guard(ring_lock_);
    if (count_ == 0) {
      // Clears the counter when nothing can be taken, so the descriptor does not stay readable and
      // make a poller spin.
      drain_event();
      return 0;
    }
    Slot& slot = slots_[head_];
    if (slot.due_us != 0 && now_us() < slot.due_us) {
      drain_event();  // the waiter blocks until the frame is due (max_block_us)
      return 0;
    }
    // A frame longer than the buffer is cut, and its rest is lost with the slot.
    int n = std::min(slot.length, capacity);
    std::memcpy(buffer, slot.bytes.data(), static_cast<std::size_t>(n));
    head_ = (head_ + 1) % kSlots;
    --count_;
    // The counter is cleared only when the ring empties, so frames still waiting keep the
    // descriptor readable.
    if (count_ == 0) drain_event();
    return n;
  }

  // Returns -1 when empty, 0 when the head frame is ready, otherwise microseconds until it is due.
  // Only the head counts: later frames queue behind it even if their delay is shorter.
  int64_t until_due() const {
    std::lock_guard<std::mutex> guard(ring_lock_);
    if (count_ == 0) return -1;
    const Slot& slot = slots_[head_];
    if (slot.due_us == 0) return 0;
    return std::max<int64_t>(0, slot.due_us - now_us());
  }

  int fd() const { return event_fd_; }

 private:
  struct Slot {
    std::array<uint8_t, wire::kMaxFrameBytes> bytes;
    int length = 0;
    int64_t due_us = 0;
  };

  void drain_event() {
    uint64_t value;
    [[maybe_unused]] ssize_t n = ::read(event_fd_, &value, sizeof value);
  }

  std::string name_;
  std::string description_;
  int event_fd_ = -1;
  mutable std::mutex handler_lock_;  // guards handler_
  std::shared_ptr<Handler> handler_;
  mutable std::mutex ring_lock_;     // guards slots_, head_, count_
  std::array<Slot, kSlots> slots_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

std::mutex registry_lock;  // guards registry
std::vector<std::shared_ptr<Adapter>>& registry() {
  static std::vector<std::shared_ptr<Adapter>> adapters;
  return adapters;
}

// The port's side of a virtual adapter. It keeps the adapter alive, so a port
// that outlives the emulation keeps a silent, working link.
class VirtualLink final : public Link {
 public:
  explicit VirtualLink(std::shared_ptr<Adapter> adapter) : adapter_(std::move(adapter)) {}
  int send(const uint8_t* frame, int length) override { return adapter_->transmit(frame, length); }
  int receive(uint8_t* buffer, int capacity) override { return adapter_->take(buffer, capacity); }
  int wait_fd() const override { return adapter_->fd(); }
  int64_t max_block_us() const override {
    int64_t due = adapter_->until_due();
    // Only a delayed head frame bounds the wait. Empty and ready both give -1 and leave waiting to
    // the descriptor.
    return due > 0 ? due : -1;
  }

 private:
  std::shared_ptr<Adapter> adapter_;
};

}  // namespace

// Returns null for a name already registered or when the eventfd could not be made. Checking and
// adding under one lock keeps names unique.
std::shared_ptr<FarEnd> create_adapter(const std::string& name, const std::string& description) {
  std::lock_guard<std::mutex> guard(registry_lock);
  auto& adapters = registry();
  for (const auto& a : adapters)
    if (a->name() == name) return nullptr;
  auto adapter = std::make_shared<Adapter>(name, description);
  if (adapter->fd() < 0) return nullptr;
  adapters.push_back(adapter);
  return adapter;
}

void remove_adapter(const std::string& name) {
  std::lock_guard<std::mutex> guard(registry_lock);
  auto& adapters = registry();
  // Drops only the registry's reference. Links already opened keep their adapter.
  std::erase_if(adapters, [&](const auto& a) { return a->name() == name; });
}

std::vector<std::pair<std::string, std::string>> list_adapters() {
  std::lock_guard<std::mutex> guard(registry_lock);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& a : registry()) out.emplace_back(a->name(), a->description());
  return out;
}

// Used by link_open: the virtual link for a registered name, else null.
std::unique_ptr<Link> open_virtual(const char* name) {
  std::lock_guard<std::mutex> guard(registry_lock);
  for (const auto& a : registry())
    if (a->name() == name) return std::make_unique<VirtualLink>(a);
  return nullptr;
}

}  // namespace velmora::vlink
