// fuzz_sii: SII images through the readers that enumeration uses. The image
// goes straight into the master's one-slave SII cache with every byte
// marked present, so the readers walk it without any EEPROM traffic: the
// category search, the general category, the device name, the sync manager
// and FMMU categories and both PDO categories.
//
// Input: the category type to search for (2 bytes), then the image (up to
// the cache's 4096 bytes; bytes the input does not reach read 0xFF, as
// erased EEPROM).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/config/sii.h"
#include "core/master/context.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/harness.h"

namespace {

using namespace velmora;
using namespace velmora::fuzz;

constexpr uint16_t kSlave = 1;

MasterStorage& storage() {
  static MasterStorage* s = new MasterStorage();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Nothing here should reach the port; if a reader ever missed the cache,
  // its EEPROM read would end at once on the closed port.
  set_short_timeouts(10);
  storage();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  MasterStorage& s = storage();
  ecx_init_context(&s);
  MasterContext* c = &s.context;
  FuzzInput in(data, size);
  const uint16_t search = in.u16();
  std::size_t got = 0;
  const uint8_t* image = in.take(EC_MAXEEPBUF, &got);
  s.sii_cache.fill(0xFF);
  std::memcpy(s.sii_cache.data(), image, got);
  s.sii_cache_map.fill(0xFFFFFFFFu);
  c->sii_cache_slave = kSlave;
  *c->slave_count = 1;

  // The identity words, as enumeration reads them before the categories.
  SlaveRecord& slave = s.slaves[kSlave];
  slave.configured_address = 0x1001;
  slave.eep_man = static_cast<uint32_t>(ecx_sii_byte(c, kSlave, 2 * ECT_SII_MANUF)) |
                  (static_cast<uint32_t>(ecx_sii_byte(c, kSlave, 2 * ECT_SII_MANUF + 1)) << 8);
  slave.eep_id = static_cast<uint32_t>(ecx_sii_byte(c, kSlave, 2 * ECT_SII_ID)) |
                 (static_cast<uint32_t>(ecx_sii_byte(c, kSlave, 2 * ECT_SII_ID + 1)) << 8);

  ecx_sii_category(c, kSlave, search);
  ecx_sii_general(c, kSlave);
  ecx_sii_name(c, kSlave, slave.name);
  SiiSmRecord* sm = c->sii_sm;
  if (ecx_sii_first_sm(c, kSlave, sm) > 0)
    for (uint8_t n = 1; n < EC_MAXSM && ecx_sii_nth_sm(c, kSlave, sm, n); ++n) {
    }
  // Entries beyond the table are readable too (n up to the declared count).
  ecx_sii_nth_sm(c, kSlave, sm, static_cast<uint8_t>(sm->sm_count - 1));
  ecx_sii_fmmus(c, kSlave, c->sii_fmmu);
  auto pdo = std::make_unique<SiiPdoRecord>();
  ecx_sii_pdo_bits(c, kSlave, pdo.get(), 0);
  ecx_sii_pdo_bits(c, kSlave, pdo.get(), 1);
  return 0;
}
