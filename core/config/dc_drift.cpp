/*
 * Two helpers for distributed clocks after setup: one sends repeated distributions of the
 * reference clock's time, the other walks the DC chain from entry 0 and gathers each slave's time
 * difference. Both rely on the chain that ecx_config_dc built.
 */
#include "core/config/dc_drift.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>

#include "core/link/datagram.h"
#include "core/link/registers.h"
#include "core/link/timebase.h"
#include "core/link/wire.h"

namespace velmora {

int ecx_dc_distribute(MasterContext* c, int count) {
  const SlaveRecord* slaves = c->slave_table;
  // A reference index beyond the slave count is treated as no reference.
  if (!slaves[0].has_dc || slaves[0].dc_next == 0 || slaves[0].dc_next > *c->slave_count) return 0;
  const uint16_t reference = slaves[slaves[0].dc_next].configured_address;
  int answered = 0;
  uint8_t time[8] = {};
  for (int n = 0; n < count; ++n) {
    // One buffer is both sent and received; the reference overwrites it.
    const std::optional<int> wkc = ecx_exchange(c->port, wire::FRMW, reference, ECT_REG_DCSYSTIME,
                                                sizeof time, time, time, g_timeouts.ret);
    // No frame back (empty optional) or a zero working counter is not counted.
    if (wkc && *wkc > 0) ++answered;
  }
  return answered;
}

int64_t ecx_dc_differences(MasterContext* c, int32_t* differences_ns) {
  const SlaveRecord* slaves = c->slave_table;
  const int count = std::min(*c->slave_count, c->max_slaves);
  // -1 survives when every read fails or no DC slave exists.
  int64_t worst = -1;
  // The chain runs forward through the table; a link that does not is the end.
  for (int i = slaves[0].has_dc ? slaves[0].dc_next : 0, steps = 0; i > 0 && i <= count && steps < count;
       i = slaves[i].dc_next > i ? slaves[i].dc_next : 0, ++steps) {
    uint8_t raw[4] = {};
    if (ecx_fprd(c->port, slaves[i].configured_address, ECT_REG_DCSYSDIFF, 4, raw, g_timeouts.ret) <= 0) {
      differences_ns[i] = std::numeric_limits<int32_t>::min();
      continue;
    }
    const int32_t d = ecx_dc_decode_difference(wire::load_le32(raw));
    differences_ns[i] = d;
    // Raw 0x80000010 gives d = -16, so it counts as 16 here.
    worst = std::max<int64_t>(worst, std::llabs(d));
  }
  return worst;
}

}  // namespace velmora
