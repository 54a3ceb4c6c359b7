#include "sim/serve.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/link/wire.h"

#ifndef PACKET_IGNORE_OUTGOING
#define PACKET_IGNORE_OUTGOING 23
#endif

namespace velmora::sim {
namespace {

int64_t steady_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Answers waiting for their injected delay, in arrival order: as on a wire,
// an answer does not overtake the ones before it, so one delayed answer also
// holds back those behind it.
class DelayQueue {
 public:
  static constexpr std::size_t kSlots = 64;
  bool push(const uint8_t* frame, std::size_t length, int64_t due_us) {
    if (count_ == kSlots) return false;
    Slot& s = slots_[(head_ + count_) % kSlots];
    std::memcpy(s.bytes.data(), frame, length);
    s.length = length;
    s.due_us = due_us;
    ++count_;
    return true;
  }
  bool empty() const { return count_ == 0; }
  int64_t next_due() const { return slots_[head_].due_us; }
  template <class Send>
  void send_due(int64_t now, Send&& send) {
    while (count_ > 0 && slots_[head_].due_us <= now) {
      send(slots_[head_].bytes.data(), slots_[head_].length);
      head_ = (head_ + 1) % kSlots;
      --count_;
    }
  }

 private:
  struct Slot {
    std::array<uint8_t, wire::kMaxFrameBytes> bytes;
    std::size_t length = 0;
    int64_t due_us = 0;
  };
  std::array<Slot, kSlots> slots_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace

int serve(Segment* segment, const ServeOptions& options, std::string* error) {
  auto fail = [error](const std::string& what) {
    if (error) *error = what + ": " + std::strerror(errno);
    return -1;
  };
  if (!segment && !options.echo) {
    if (error) *error = "no segment to serve";
    return -1;
  }
  const unsigned index = if_nametoindex(options.iface.c_str());
  if (index == 0) return fail("interface " + options.iface);
  // Protocol 0 until bind() names both protocol and interface: a socket
  // opened with a protocol takes that protocol's frames from every
  // interface until it is bound, and keeps them queued.
  const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("raw socket");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const int one = 1;
  // Our own answers must not come back in as requests (older kernels lack
  // the option; the packet type check below covers them).
  ::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(wire::kEtherTypeEcat);
  address.sll_ifindex = static_cast<int>(index);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) return fail("bind " + options.iface);
  if (segment) segment->start();
  if (options.ready) options.ready();

  std::array<uint8_t, 4096> buffer;
  DelayQueue delayed;
  auto send = [fd](const uint8_t* frame, std::size_t length) {
    [[maybe_unused]] ssize_t n = ::send(fd, frame, length, 0);
  };
  auto last_check = steady_us();
  for (;;) {
    int timeout_ms = options.poll_ms;
    if (!delayed.empty()) {
      const int64_t wait = delayed.next_due() - steady_us();
      timeout_ms = wait <= 0 ? 0 : static_cast<int>(std::min<int64_t>(timeout_ms, (wait + 999) / 1000));
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout_ms);
    if (ready < 0 && errno != EINTR) return fail("poll");
    const int64_t now = steady_us();
    delayed.send_due(now, send);
    if (now - last_check >= static_cast<int64_t>(options.poll_ms) * 1000 || ready <= 0) {
      last_check = now;
      if (options.keep_running && !options.keep_running()) return 0;
    }
    if (ready <= 0) continue;
    // Drain everything pending.
    for (;;) {
      sockaddr_ll from{};
      socklen_t from_length = sizeof from;
      const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&from), &from_length);
      if (n < 0) break;
      if (from.sll_pkttype == PACKET_OUTGOING) continue;
      // A frame larger than the buffer was cut: its datagrams cannot be
      // trusted, and a real ESC would not have seen a valid frame either.
      if (static_cast<std::size_t>(n) > buffer.size() || n > wire::kMaxFrameBytes) continue;
      const std::size_t length = static_cast<std::size_t>(n);
      if (options.echo) {
        send(buffer.data(), length);
        continue;
      }
      const Segment::Answer answer = segment->process(buffer.data(), length, 0);
      if (answer.end != 0) continue;  // lost, or left at an end no one serves
      if (answer.delay_us > 0)
        delayed.push(buffer.data(), length, steady_us() + answer.delay_us);
      else
        send(buffer.data(), length);
      if (answer.duplicate_delay_us >= 0)
        delayed.push(buffer.data(), length, steady_us() + answer.delay_us + answer.duplicate_delay_us);
    }
  }
}

}  // namespace velmora::sim
