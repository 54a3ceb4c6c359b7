// Listing the adapters a port can open.
#pragma once

#include <string>
#include <vector>

namespace velmora {

struct AdapterInfo {
  std::string name;  // at most 127 bytes
  std::string desc;  // at most 127 bytes
};

// Real adapters in the capture library's order, then the virtual adapters of
// this process. When the capture library fails, its error goes to standard
// error and only the virtual adapters are listed.
std::vector<AdapterInfo> ecx_find_adapters();

}  // namespace velmora
