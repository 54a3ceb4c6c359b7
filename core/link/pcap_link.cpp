// The capture-library link for real adapters, and link_open, which picks the
// virtual link for registered virtual adapter names and this one otherwise.
#include <linux/if_packet.h>
#include <pcap/pcap.h>
#include <sys/socket.h>

#include <cstring>

#include "core/link/link.h"

namespace velmora {
namespace vlink {
std::unique_ptr<Link> open_virtual(const char* name);
}

namespace {

class PcapLink final : public Link {
 public:
  explicit PcapLink(pcap_t* handle) : handle_(handle), fd_(pcap_get_selectable_fd(handle)) {}
  ~PcapLink() override { pcap_close(handle_); }

  int send(const uint8_t* frame, int length) override {
    return pcap_sendpacket(handle_, frame, length) == 0 ? 0 : -1;
  }

  int receive(uint8_t* buffer, int capacity) override {
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    const int r = pcap_next_ex(handle_, &header, &data);
    if (r <= 0) return r == 0 ? 0 : -1;
    // What arrived is the captured length; the wire length may claim more.
    int n = static_cast<int>(header->caplen);
    if (n > capacity) n = capacity;
    std::memcpy(buffer, data, static_cast<std::size_t>(n));
    return n;
  }

  int wait_fd() const override { return fd_; }

 private:
  pcap_t* handle_;
  int fd_;
};

// Promiscuous, immediate delivery, only frames coming in (our own
// transmissions are not read back), reads that never block.
pcap_t* open_capture(const char* name) {
  char errbuf[PCAP_ERRBUF_SIZE] = {0};
  pcap_t* handle = pcap_create(name, errbuf);
  if (!handle) return nullptr;
  bool ok = pcap_set_snaplen(handle, 65536) == 0 && pcap_set_promisc(handle, 1) == 0 &&
            pcap_set_immediate_mode(handle, 1) == 0 && pcap_set_timeout(handle, 1) == 0 &&
            pcap_activate(handle) >= 0;
  ok = ok && pcap_setdirection(handle, PCAP_D_IN) == 0;
  ok = ok && pcap_setnonblock(handle, 1, errbuf) == 0;
  ok = ok && pcap_get_selectable_fd(handle) >= 0;
  if (ok) {
    // The direction filter alone still lets the kernel copy every frame we
    // send into the receive ring, where it is skipped; have the kernel not
    // deliver them at all. Older kernels lack the option: the filter remains.
    int one = 1;
    setsockopt(pcap_get_selectable_fd(handle), SOL_PACKET, PACKET_IGNORE_OUTGOING, &one,
               sizeof one);
  }
  if (!ok) {
    pcap_close(handle);
    return nullptr;
  }
  return handle;
}

}  // namespace

std::unique_ptr<Link> link_open(const char* name) {
  if (!name) return nullptr;
  if (auto v = vlink::open_virtual(name)) return v;
  pcap_t* handle = open_capture(name);
  if (!handle) return nullptr;
  return std::make_unique<PcapLink>(handle);
}

}  // namespace velmora
