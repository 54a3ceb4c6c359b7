#include "core/config/dc.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "core/link/datagram.h"
#include "core/link/registers.h"
#include "core/link/timebase.h"
#include "core/link/wire.h"

namespace velmora {
namespace {

using namespace wire;

// Seconds from 1970-01-01 to 2000-01-01: the DC system time counts from 2000.
constexpr uint32_t kEpoch2000 = 946684800u;
// SYNC pulses start about this long after the slave's current system time.
constexpr uint64_t kSyncStartDelayNs = 100'000'000u;

constexpr uint8_t kCyclicOff = 0x00;
constexpr uint8_t kSync0Active = 0x03;   // cyclic operation, SYNC0
constexpr uint8_t kSync01Active = 0x07;  // cyclic operation, SYNC0 and SYNC1

// Order in which a frame leaves a port for the next: 0 -> 3 -> 1 -> 2 -> 0.
constexpr uint8_t kPortOrder[4] = {0, 3, 1, 2};
// Order in which ports are given out as parent ports of branches.
constexpr uint8_t kParentPortOrder[4] = {3, 1, 2, 0};

int ret() { return g_timeouts.ret; }

// Differences of latched times: the registers hold the low 32 bits of each
// slave's local clock, so they wrap every 4.3 s; a difference is taken
// modulo 2^32 and read as signed.
int32_t diff32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// Delays from absurd receive times must not overflow: sums saturate.
int32_t saturate(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// Nanoseconds since 2000-01-01 by the master's wall clock.
uint64_t master_time_ns() {
  const TimeValue now = ecx_wall_clock_now();
  const uint32_t seconds = static_cast<uint32_t>(now.sec) - kEpoch2000;
  return (static_cast<uint64_t>(seconds) * 1000000u + static_cast<uint64_t>(now.usec)) * 1000u;
}

// Clears and returns the first port set in `mask` in kParentPortOrder;
// 0 without clearing when none is set.
uint8_t take_parent_port(uint8_t& mask) {
  for (uint8_t port : kParentPortOrder) {
    if (mask & (1u << port)) {
      mask = static_cast<uint8_t>(mask & ~(1u << port));
      return port;
    }
  }
  return 0;
}

// The active port with the smallest receive time, ties to the one listed
// first in 0, 3, 1, 2.
uint8_t entry_port_of(const SlaveRecord& s) {
  uint8_t best = 0;
  bool found = false;
  for (uint8_t port : kPortOrder) {
    if (!(s.active_ports & (1u << port))) continue;
    if (!found || s.port_receive_time[port] < s.port_receive_time[best]) best = port;
    found = true;
  }
  return best;
}

// Reads a 4-byte receive time; a failed read repeats `last`.
int32_t read_port_time(Port* port, uint16_t address, uint16_t reg, int32_t& last) {
  uint8_t d[4] = {};
  if (ecx_fprd(port, address, reg, 4, d, ret()) > 0) last = static_cast<int32_t>(load_le32(d));
  return last;
}

// Start of SYNC pulses: `system_time` + 100 ms, moved up to the next
// multiple of `period` (a full period when already on one; 0: unrounded),
// plus `shift`. Wraps as the 64-bit system time does.
uint64_t sync_start(uint64_t system_time, uint32_t period, int32_t shift) {
  uint64_t start = system_time + kSyncStartDelayNs;
  if (period != 0) {
    // Remainder of the time taken as signed: a time past 2^63 ns (a slave
    // that answered nonsense) still rounds without overflow.
    const int64_t rem = static_cast<int64_t>(start) % static_cast<int64_t>(period);
    start = start - static_cast<uint64_t>(rem) + period;
  }
  return start + static_cast<uint64_t>(static_cast<int64_t>(shift));
}

void fpwr8(Port* port, uint16_t address, uint16_t reg, uint8_t v) {
  ecx_fpwr(port, address, reg, 1, &v, ret());
}

void program_sync(MasterContext* c, uint16_t slave, uint8_t act, uint32_t cycle0,
                  const uint32_t* cycle1, uint32_t period, int32_t shift, uint8_t on) {
  Port* port = c->port;
  SlaveRecord& s = c->slave_table[slave];
  const uint16_t a = s.configured_address;
  fpwr8(port, a, ECT_REG_DCSYNCACT, kCyclicOff);
  fpwr8(port, a, ECT_REG_DCCUC, 0x00);  // the cyclic unit belongs to the EtherCAT side
  uint8_t t[8] = {};
  const uint64_t now = ecx_fprd(port, a, ECT_REG_DCSYSTIME, 8, t, ret()) > 0 ? load_le64(t) : 0;
  store_le64(t, sync_start(now, period, shift));
  ecx_fpwr(port, a, ECT_REG_DCSTART0, 8, t, ret());
  uint8_t d[4];
  store_le32(d, cycle0);
  ecx_fpwr(port, a, ECT_REG_DCCYCLE0, 4, d, ret());
  if (cycle1) {
    store_le32(d, *cycle1);
    ecx_fpwr(port, a, ECT_REG_DCCYCLE1, 4, d, ret());
  }
  fpwr8(port, a, ECT_REG_DCSYNCACT, act ? on : kCyclicOff);
  s.dc_active = act;
  s.dc_shift = shift;
  s.dc_cycle = static_cast<int32_t>(cycle0);
}

}  // namespace

int32_t ecx_port_time(const MasterContext* c, uint16_t slave, uint8_t port) {
  return port < 4 ? c->slave_table[slave].port_receive_time[port] : 0;
}

uint8_t ecx_previous_port(const MasterContext* c, uint16_t slave, uint8_t port) {
  // Candidates per port, first with a link wins: the ports a frame passes,
  // walked backwards from `port` in the order 0 -> 3 -> 1 -> 2 -> 0.
  static constexpr uint8_t kBefore[4][3] = {{2, 1, 3}, {3, 0, 2}, {1, 3, 0}, {0, 2, 1}};
  if (port > 3) return port;
  const uint8_t active = c->slave_table[slave].active_ports;
  for (uint8_t candidate : kBefore[port])
    if (active & (1u << candidate)) return candidate;
  return port;
}

uint8_t ecx_config_dc(MasterContext* c) {
  Port* port = c->port;
  SlaveRecord* slaves = c->slave_table;
  slaves[0].has_dc = 0;
  c->group_table[0].has_dc = 0;

  // Every slave latches this frame's arrival at its ports.
  const uint8_t zero[4] = {};
  ecx_bwr(port, 0, ECT_REG_DCTIME0, 4, zero, ret());
  const uint64_t master_time = master_time_ns();

  const int count = std::min(*c->slave_count, c->max_slaves);
  uint16_t previous_dc = 0;
  uint16_t held_junction = 0;  // last junction passed by slaves without DC
  int32_t last_time = 0;       // last port time read in this run
  for (uint16_t i = 1; i <= count; ++i) {
    SlaveRecord& s = slaves[i];
    s.consumed_ports = s.active_ports;
    if (!s.has_dc) {
      for (int32_t& t : s.port_receive_time) t = 0;
      if (s.parent > 0 && s.parent < i && slaves[s.parent].topology > 2) {
        held_junction = s.parent;
      } else if (held_junction == 0) {
        continue;
      }
      if (s.topology == 1) {  // the end of a branch: one port of the junction is used up
        take_parent_port(slaves[held_junction].consumed_ports);
        held_junction = 0;
      }
      continue;
    }

    if (!slaves[0].has_dc) {  // the first DC slave is the reference clock
      slaves[0].has_dc = 1;
      slaves[0].dc_next = i;
      s.dc_previous = 0;
      GroupRecord& g = c->group_table[s.group < c->max_groups ? s.group : 0];
      g.has_dc = 1;
      g.dc_next = i;
    } else {
      slaves[previous_dc].dc_next = i;
      s.dc_previous = previous_dc;
    }
    previous_dc = i;
    held_junction = 0;

    const uint16_t a = s.configured_address;
    s.port_receive_time[0] = read_port_time(port, a, ECT_REG_DCTIME0, last_time);
    uint8_t t[8] = {};
    // Without the processing unit's time no offset can be computed: the
    // slave keeps the one it has rather than get one off by its local time.
    if (ecx_fprd(port, a, ECT_REG_DCSOF, 8, t, ret()) > 0) {
      store_le64(t, master_time - load_le64(t));
      ecx_fpwr(port, a, ECT_REG_DCSYSOFFSET, 8, t, ret());
    }
    s.port_receive_time[1] = read_port_time(port, a, ECT_REG_DCTIME0 + 4, last_time);
    s.port_receive_time[2] = read_port_time(port, a, ECT_REG_DCTIME0 + 8, last_time);
    s.port_receive_time[3] = read_port_time(port, a, ECT_REG_DCTIME0 + 12, last_time);

    s.entry_port = entry_port_of(s);
    s.consumed_ports = static_cast<uint8_t>(s.consumed_ports & ~(1u << s.entry_port));

    // The DC parent: the nearest ancestor with DC. Parents always come
    // earlier in the table; a walk that does not go strictly upward stops.
    uint16_t child = i;
    uint16_t p = s.parent;
    while (p > 0 && p < child && !slaves[p].has_dc) {
      child = p;
      p = slaves[p].parent;
    }
    if (p == 0 || p >= child) continue;  // no DC parent: offset only (the reference)
    SlaveRecord& parent = slaves[p];

    s.parent_port = take_parent_port(parent.consumed_ports);
    if (parent.topology == 1) s.parent_port = parent.entry_port;

    const uint8_t before_parent_port = ecx_previous_port(c, p, s.parent_port);
    const int32_t dt1 = diff32(ecx_port_time(c, p, s.parent_port), ecx_port_time(c, p, before_parent_port));
    const int32_t dt2 =
        s.topology > 1
            ? diff32(ecx_port_time(c, i, ecx_previous_port(c, i, s.entry_port)), ecx_port_time(c, i, s.entry_port))
            : 0;
    const int32_t dt3 = child - p > 1 ? diff32(ecx_port_time(c, p, before_parent_port),
                                               ecx_port_time(c, p, parent.entry_port))
                                      : 0;
    const int64_t half = dt2 <= dt1 ? (static_cast<int64_t>(dt1) - dt2) / 2
                                    : (static_cast<int64_t>(dt1) + dt2) / 2;
    s.propagation_delay = saturate(std::llabs(dt3) + static_cast<int64_t>(parent.propagation_delay) + half);
    uint8_t d[4];
    store_le32(d, static_cast<uint32_t>(s.propagation_delay));
    ecx_fpwr(port, a, ECT_REG_DCSYSDELAY, 4, d, ret());
  }
  return slaves[0].has_dc;
}

void ecx_dc_sync0(MasterContext* c, uint16_t slave, uint8_t act, uint32_t cycle_ns, int32_t shift_ns) {
  program_sync(c, slave, act, cycle_ns, nullptr, cycle_ns, shift_ns, kSync0Active);
}

void ecx_dc_sync01(MasterContext* c, uint16_t slave, uint8_t act, uint32_t cycle0_ns,
                   uint32_t cycle1_ns, int32_t shift_ns) {
  // SYNC0 and SYNC1 line up again after the combined period; a period that
  // wraps to 0 in 32 bits is left unrounded.
  const uint32_t period = cycle0_ns != 0 ? cycle0_ns + cycle1_ns - cycle1_ns % cycle0_ns : 0;
  program_sync(c, slave, act, cycle0_ns, &cycle1_ns, period, shift_ns, kSync01Active);
}

}  // namespace velmora
