/*
 * Lists the adapters a port can open: the capture library's devices in its order, then the virtual
 * adapters, with each name and description cut to 127 bytes.
 */
#include "core/link/adapters.h"

#include <pcap/pcap.h>

#include <cstdio>

#include "core/link/virtual_link.h"

namespace velmora {
namespace {
constexpr std::size_t kMaxText = 127;

// A null text becomes an empty string.
std::string cut(const char* text) {
  if (!text) return {};
  std::string s(text);
  if (s.size() > kMaxText) s.resize(kMaxText);
  return s;
}
}  // namespace

std::vector<AdapterInfo> ecx_find_adapters() {
  std::vector<AdapterInfo> out;
  char errbuf[PCAP_ERRBUF_SIZE] = {0};
  pcap_if_t* devices = nullptr;
  if (pcap_findalldevs(&devices, errbuf) == -1) {
    std::fprintf(stderr, "Error in pcap_findalldevs_ex: %s\n", errbuf);
    // After a failure the device list stays empty, so only the virtual adapters are added.
    devices = nullptr;
  }
  for (pcap_if_t* d = devices; d; d = d->next) out.push_back({cut(d->name), cut(d->description)});
  if (devices) pcap_freealldevs(devices);
  for (auto& [name, desc] : vlink::list_adapters()) out.push_back({cut(name.c_str()), cut(desc.c_str())});
  return out;
}

}  // namespace velmora
