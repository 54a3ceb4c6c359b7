// A veth pair for end-to-end runs over the capture library, and a raw-socket
// echo for its far end. Header-only: used by tests and benchmarks.
#pragma once

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/frames.h"

namespace velmora::testing {

inline int run_quiet(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str());
}

// Creates `a`<->`b`, up, without IPv6 chatter. ok() is false when the kernel
// (or the lack of privileges) refuses.
class VethPair {
 public:
  VethPair(std::string a, std::string b) : a_(std::move(a)), b_(std::move(b)) {
    run_quiet("ip link del " + a_);
    if (run_quiet("ip link add " + a_ + " type veth peer name " + b_) != 0) return;
    for (const auto& n : {a_, b_}) {
      run_quiet("sysctl -w net.ipv6.conf." + n + ".disable_ipv6=1");
      if (run_quiet("ip link set " + n + " up") != 0) return;
    }
    ok_ = true;
  }
  ~VethPair() { run_quiet("ip link del " + a_); }
  bool ok() const { return ok_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

 private:
  std::string a_, b_;
  bool ok_ = false;
};

// Raw AF_PACKET socket on one interface for EtherType 0x88A4 only.
inline int open_raw(const std::string& ifname) {
  int fd = ::socket(AF_PACKET, SOCK_RAW, htons(0x88A4));
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
  sockaddr_ll addr{};
  addr.sll_family = AF_PACKET;
  addr.sll_protocol = htons(0x88A4);
  addr.sll_ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
  if (addr.sll_ifindex == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Echoes every EtherCAT frame arriving on `ifname`, after `edit` (which may
// raise working counters), until destroyed.
class RawEcho {
 public:
  using Edit = std::function<void(uint8_t* frame, int length)>;
  RawEcho(const std::string& ifname, Edit edit) : edit_(std::move(edit)) {
    fd_ = open_raw(ifname);
    if (fd_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~RawEcho() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int echoed() const { return echoed_; }

 private:
  void run() {
    uint8_t buf[2048];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      if (edit_) edit_(buf, static_cast<int>(n));
      ::send(fd_, buf, static_cast<std::size_t>(n), 0);
      ++echoed_;
    }
  }
  int fd_ = -1;
  Edit edit_;
  std::atomic<bool> stop_{false};
  std::atomic<int> echoed_{0};
  std::thread thread_;
};

}  // namespace velmora::testing
