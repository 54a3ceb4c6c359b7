// Distributed clocks against a scripted far end whose slaves are register
// files: the delays the master computes from latched port times, the
// datagrams it sends and the SYNC start times it programs.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "core/config/dc.h"
#include "core/link/registers.h"
#include "core/link/timebase.h"
#include "core/link/wire.h"
#include "core_far_end.h"

namespace velmora {
namespace {

using testing::Frame;
using testing::ScriptedFarEnd;
using namespace wire;

struct Access {
  uint8_t command;
  uint16_t adp, ado;
  std::vector<uint8_t> data;  // what was written, or what was read
  bool operator==(const Access&) const = default;
};

// Slaves as register files addressed by station address. Reads of an unset
// register give zeros; registers in `dead` never answer (working counter 0).
class RegisterFarEnd {
 public:
  struct Slave {
    uint16_t address;
    std::map<uint16_t, std::vector<uint8_t>> regs;
    std::set<uint16_t> dead;
  };

  RegisterFarEnd() {
    far_.set_script([this](Frame& sent, std::vector<Frame>& out) {
      answer(sent);
      out.push_back(sent);
    });
  }

  Slave& add(uint16_t address) { return slaves_.emplace_back(Slave{address, {}, {}}); }
  Slave& slave(std::size_t n) { return slaves_[n]; }
  void set32(Slave& s, uint16_t reg, uint32_t v) { store(s, reg, v, 4); }
  void set64(Slave& s, uint16_t reg, uint64_t v) { store(s, reg, v, 8); }
  const std::vector<Access>& log() const { return log_; }
  // Writes to `reg` of station `adp`, in order.
  std::vector<std::vector<uint8_t>> writes(uint16_t adp, uint16_t reg) const {
    std::vector<std::vector<uint8_t>> out;
    for (const Access& a : log_)
      if (a.command == FPWR && a.adp == adp && a.ado == reg) out.push_back(a.data);
    return out;
  }
  const std::string& name() const { return far_.name(); }

 private:
  static void store(Slave& s, uint16_t reg, uint64_t v, int n) {
    std::vector<uint8_t> b(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) b[static_cast<std::size_t>(k)] = static_cast<uint8_t>(v >> (8 * k));
    s.regs[reg] = b;
  }
  Slave* find(uint16_t adp) {
    for (Slave& s : slaves_)
      if (s.address == adp) return &s;
    return nullptr;
  }
  void answer(Frame& sent) {
    DatagramCursor cursor = DatagramCursor::of_frame(sent.data(), sent.size());
    DatagramView view;
    while (cursor.next(view)) {
      const DatagramHeader& h = view.header;
      uint8_t* data = sent.data() + view.data_offset();
      uint16_t counted = 0;
      if (h.command == BWR) {
        counted = static_cast<uint16_t>(slaves_.size());
        log_.push_back({h.command, h.adp, h.ado, std::vector<uint8_t>(data, data + h.length)});
      } else if (Slave* s = find(h.adp); s && !s->dead.count(h.ado)) {
        counted = 1;
        if (h.command == FPWR) {
          s->regs[h.ado] = std::vector<uint8_t>(data, data + h.length);
          log_.push_back({h.command, h.adp, h.ado, s->regs[h.ado]});
        } else if (h.command == FPRD) {
          std::vector<uint8_t> v = s->regs[h.ado];
          v.resize(h.length);
          std::memcpy(data, v.data(), h.length);
          log_.push_back({h.command, h.adp, h.ado, v});
        }
      }
      store_le16(sent.data() + view.wkc_offset(), static_cast<uint16_t>(load_le16(sent.data() + view.wkc_offset()) + counted));
    }
  }

  ScriptedFarEnd far_{"vdc"};
  std::vector<Slave> slaves_;
  std::vector<Access> log_;
};

// One slave of a hand-made topology: its table fields and latched times.
struct TopologySlave {
  bool dc;
  uint8_t active_ports;
  uint16_t parent;
  std::array<int32_t, 4> times;  // local receive times at ports 0..3
  int64_t clock_origin = 0;      // added to every latched time: the slave's own clock
};

uint8_t topology_of(uint8_t ports) {
  uint8_t n = 0;
  for (int p = 0; p < 4; ++p) n = static_cast<uint8_t>(n + ((ports >> p) & 1));
  return n;
}

uint16_t address(int i) { return static_cast<uint16_t>(0x1000 + i); }

// A master whose port is open on a register far end.
struct Rig {
  RegisterFarEnd far;
  std::unique_ptr<MasterStorage> storage = std::make_unique<MasterStorage>();
  MasterContext* c = nullptr;

  Rig() {
    ecx_init_context(storage.get());
    c = &storage->context;
    EXPECT_EQ(ecx_port_open(&storage->port, far.name().c_str(), 0), 1);
  }
  ~Rig() { ecx_port_close(&storage->port); }

  // Fills the slave table and the far end's registers from `slaves` (entry
  // n is slave n + 1).
  void build(const std::vector<TopologySlave>& slaves) {
    storage->slave_count = static_cast<int>(slaves.size());
    for (std::size_t n = 0; n < slaves.size(); ++n) {
      const int i = static_cast<int>(n) + 1;
      const TopologySlave& t = slaves[n];
      SlaveRecord& s = slave(i);
      s.configured_address = address(i);
      s.has_dc = t.dc;
      s.active_ports = t.active_ports;
      s.topology = topology_of(t.active_ports);
      s.parent = t.parent;
      RegisterFarEnd::Slave& r = far.add(address(i));
      for (int p = 0; p < 4; ++p)
        far.set32(r, static_cast<uint16_t>(ECT_REG_DCTIME0 + 4 * p),
                  static_cast<uint32_t>(t.times[static_cast<std::size_t>(p)] + t.clock_origin));
      far.set64(r, ECT_REG_DCSOF, static_cast<uint64_t>(t.times[0] + t.clock_origin + 50));
    }
  }
  SlaveRecord& slave(int i) { return storage->slaves[static_cast<std::size_t>(i)]; }
};

constexpr uint8_t P0 = 0x01, P1 = 0x02, P3 = 0x08;
constexpr int32_t L = 700;  // one hop: cable and forwarding, ns

struct DelayCase {
  const char* name;
  std::vector<TopologySlave> slaves;
  std::vector<int32_t> delays;  // expected propagation delay per slave
  std::vector<bool> delay_written;
};

// Times follow the frame's path: it enters each slave at port 0 and comes
// back through the ports leading to later slaves; every hop takes L. Each
// slave's clock has its own origin, which the delays must not depend on.
const DelayCase kDelayCases[] = {
    {"line of three",
     {{true, P0 | P1, 0, {0, 4 * L, 0, 0}, 1'000'000},
      {true, P0 | P1, 1, {L, 3 * L, 0, 0}, -77'000},
      {true, P0, 2, {2 * L, 0, 0, 0}, 123'456'789}},
     {0, L, 2 * L},
     {false, true, true}},
    // A junction (ports 0, 3 and 1) with a one-slave branch on port 3 and
    // the line continuing on port 1.
    {"junction with a branch",
     {{true, P0 | P1 | P3, 0, {0, 4 * L, 0, 2 * L}, 5'000},
      {true, P0, 1, {L, 0, 0, 0}, 9'000'000},
      {true, P0, 1, {3 * L, 0, 0, 0}, -2'000'000}},
     {0, L, 3 * L},
     {false, true, true}},
    {"a slave without DC in the line",
     {{true, P0 | P1, 0, {0, 4 * L, 0, 0}, 0},
      {false, P0 | P1, 1, {L, 3 * L, 0, 0}, 0},
      {true, P0, 2, {2 * L, 0, 0, 0}, 42}},
     {0, 0, 2 * L},
     {false, false, true}},
    {"the first slave without DC: the second is the reference",
     {{false, P0 | P1, 0, {0, 4 * L, 0, 0}, 0},
      {true, P0 | P1, 1, {L, 3 * L, 0, 0}, 0},
      {true, P0, 2, {2 * L, 0, 0, 0}, 0}},
     {0, 0, L},
     {false, false, true}},
};

TEST(Dc, DelaysFollowTheLatchedTimesOfEachTopology) {
  for (const DelayCase& k : kDelayCases) {
    SCOPED_TRACE(k.name);
    Rig r;
    r.build(k.slaves);
    EXPECT_EQ(ecx_config_dc(r.c), 1);
    for (std::size_t n = 0; n < k.slaves.size(); ++n) {
      const int i = static_cast<int>(n) + 1;
      EXPECT_EQ(r.slave(i).propagation_delay, k.delays[n]) << "slave " << i;
      const auto delay = r.far.writes(address(i), ECT_REG_DCSYSDELAY);
      ASSERT_EQ(delay.size(), k.delay_written[n] ? 1u : 0u) << "slave " << i;
      if (k.delay_written[n]) {
        EXPECT_EQ(static_cast<int32_t>(load_le32(delay[0].data())), k.delays[n]);
      }
    }
  }
}

TEST(Dc, ChainsTheDcSlavesAndNamesTheReference) {
  Rig r;
  r.build(kDelayCases[3].slaves);
  r.slave(2).group = 0;
  EXPECT_EQ(ecx_config_dc(r.c), 1);
  EXPECT_EQ(r.slave(0).has_dc, 1);
  EXPECT_EQ(r.slave(0).dc_next, 2);
  EXPECT_EQ(r.storage->groups[0].has_dc, 1);
  EXPECT_EQ(r.storage->groups[0].dc_next, 2);
  EXPECT_EQ(r.slave(2).dc_previous, 0);
  EXPECT_EQ(r.slave(2).dc_next, 3);
  EXPECT_EQ(r.slave(3).dc_previous, 2);
  EXPECT_EQ(r.slave(3).entry_port, 0);
  EXPECT_EQ(r.slave(3).parent_port, 1);
  // The slave without DC has no port times.
  for (int32_t t : r.slave(1).port_receive_time) EXPECT_EQ(t, 0);
}

TEST(Dc, OneSlaveSendsItsDatagramsInTheFixedOrderAndGetsTheMastersTime) {
  Rig r;
  r.build(kDelayCases[0].slaves);
  const TimeValue before = ecx_wall_clock_now();
  ecx_config_dc(r.c);
  const TimeValue after = ecx_wall_clock_now();

  // First the broadcast latch, then per slave: 0x0900, 0x0918, offset,
  // 0x0904, 0x0908, 0x090C, and the delay when a DC parent exists.
  const std::vector<Access>& log = r.far.log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].command, BWR);
  EXPECT_EQ(log[0].ado, ECT_REG_DCTIME0);
  std::vector<std::pair<uint8_t, uint16_t>> second;
  for (const Access& a : log)
    if (a.adp == address(2)) second.emplace_back(a.command, a.ado);
  const std::vector<std::pair<uint8_t, uint16_t>> expected = {
      {FPRD, 0x0900}, {FPRD, 0x0918}, {FPWR, 0x0920}, {FPRD, 0x0904},
      {FPRD, 0x0908}, {FPRD, 0x090C}, {FPWR, 0x0928}};
  EXPECT_EQ(second, expected);

  // Offset = master time (ns since 2000) - the slave's processing-unit time.
  const auto offset = r.far.writes(address(2), ECT_REG_DCSYSOFFSET);
  ASSERT_EQ(offset.size(), 1u);
  const uint64_t sof = static_cast<uint64_t>(L - 77'000 + 50);
  const auto ns2000 = [](TimeValue t) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(t.sec) - 946684800u) * 1000000u +
            static_cast<uint64_t>(t.usec)) * 1000u;
  };
  const uint64_t master_time = load_le64(offset[0].data()) + sof;
  EXPECT_GE(master_time, ns2000(before));
  EXPECT_LE(master_time, ns2000(after));
}

TEST(Dc, NoDcSlaveLeavesTheNetworkWithoutReference) {
  Rig r;
  std::vector<TopologySlave> slaves = kDelayCases[0].slaves;
  for (TopologySlave& s : slaves) s.dc = false;
  r.build(slaves);
  r.storage->groups[0].has_dc = 1;
  r.slave(2).port_receive_time[1] = 1234;
  EXPECT_EQ(ecx_config_dc(r.c), 0);
  EXPECT_EQ(r.slave(0).has_dc, 0);
  EXPECT_EQ(r.storage->groups[0].has_dc, 0);
  for (int i = 1; i <= 3; ++i)
    for (int32_t t : r.slave(i).port_receive_time) EXPECT_EQ(t, 0);
  for (const Access& a : r.far.log()) EXPECT_EQ(a.command, BWR) << "only the latch is sent";
}

TEST(Dc, FailedReadsRepeatTheLastTimeAndKeepTheOffset) {
  Rig r;
  r.build(kDelayCases[0].slaves);
  r.far.slave(1).dead = {ECT_REG_DCSOF, ECT_REG_DCTIME0 + 4};
  ecx_config_dc(r.c);
  // Port 1's read failed: it repeats port 0's time, the last one read.
  EXPECT_EQ(r.slave(2).port_receive_time[1], r.slave(2).port_receive_time[0]);
  EXPECT_TRUE(r.far.writes(address(2), ECT_REG_DCSYSOFFSET).empty());
  EXPECT_EQ(r.far.writes(address(1), ECT_REG_DCSYSOFFSET).size(), 1u);
  EXPECT_EQ(r.far.writes(address(3), ECT_REG_DCSYSOFFSET).size(), 1u);
}

TEST(Dc, AbsurdTimesNeitherOverflowNorStop) {
  Rig r;
  // Times at the ends of the 32-bit range, running backwards.
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  r.build({{true, P0 | P1 | P3, 0, {kMax, kMin, 0, kMax}, 0},
         {true, P0 | P1, 1, {kMin, kMax, 0, 0}, 0},
         {true, P0 | P1, 2, {kMax, kMin, 0, 0}, 0},
         {true, P0, 1, {kMin, 0, 0, 0}, 0}});
  EXPECT_EQ(ecx_config_dc(r.c), 1);
  for (int i = 2; i <= 4; ++i) EXPECT_EQ(r.far.writes(address(i), ECT_REG_DCSYSDELAY).size(), 1u);
}

TEST(Dc, EqualTimesMakeTheFirstPortInFrameOrderTheEntry) {
  Rig r;
  // Ports 0, 3 and 1 all latched the same time: 0 comes first.
  r.build({{true, P0 | P1 | P3, 0, {500, 500, 0, 500}, 0},
         {true, P3 | P1, 1, {0, 900, 0, 900}, 0}});
  ecx_config_dc(r.c);
  EXPECT_EQ(r.slave(1).entry_port, 0);
  EXPECT_EQ(r.slave(2).entry_port, 3);  // port 3 is listed before port 1
}

// ---- SYNC pulses ----

struct SyncCase {
  const char* name;
  std::optional<uint64_t> system_time;  // none: the read of 0x0910 fails
  uint32_t cycle0;
  std::optional<uint32_t> cycle1;       // none: SYNC0 only
  int32_t shift;
  uint64_t start;
};

const SyncCase kSyncCases[] = {
    {"rounded up to the next cycle", 1'000'000'123, 1'000'000, {}, 0, 1'101'000'000},
    {"on a boundary: one cycle later", 900'000'000, 1'000'000, {}, 0, 1'001'000'000},
    {"shift added after rounding", 900'000'000, 1'000'000, {}, -250'000, 1'000'750'000},
    {"cycle 0: not rounded", 5, 0, {}, -5, 100'000'000},
    {"failed read: from time 0", {}, 1'000'000, {}, 250'000, 101'250'000},
    {"SYNC1 of 0: SYNC0's period", 1'000'000'123, 1'000'000, 0, 0, 1'101'000'000},
    {"combined period of 2 ms", 1'000'000'123, 1'000'000, 1'500'000, 0, 1'102'000'000},
    {"SYNC1 within the cycle", 1'000'000'123, 1'000'000, 300'000, 0, 1'101'000'000},
    {"cycle0 0 with SYNC1: not rounded", 7, 0, 500, 0, 100'000'007},
    {"combined period wraps to 0: not rounded", 7, 0x80000000u, 0x80000000u, 0, 100'000'007},
};

TEST(Dc, SyncProgramsTheCyclicUnitWithARoundedStart) {
  for (const SyncCase& k : kSyncCases) {
    SCOPED_TRACE(k.name);
    Rig r;
    r.build({{true, P0, 0, {0, 0, 0, 0}, 0}});
    if (k.system_time)
      r.far.set64(r.far.slave(0), ECT_REG_DCSYSTIME, *k.system_time);
    else
      r.far.slave(0).dead.insert(ECT_REG_DCSYSTIME);
    if (k.cycle1) ecx_dc_sync01(r.c, 1, 1, k.cycle0, *k.cycle1, k.shift);
    else ecx_dc_sync0(r.c, 1, 1, k.cycle0, k.shift);

    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> writes;
    for (const Access& a : r.far.log())
      if (a.command == FPWR) writes.emplace_back(a.ado, a.data);
    std::vector<uint8_t> start(8), c0(4), c1(4);
    store_le64(start.data(), k.start);
    store_le32(c0.data(), k.cycle0);
    store_le32(c1.data(), k.cycle1.value_or(0));
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> expected = {
        {0x0981, {0x00}}, {0x0980, {0x00}}, {0x0990, start}, {0x09A0, c0}};
    if (k.cycle1) expected.emplace_back(0x09A4, c1);
    expected.emplace_back(0x0981, std::vector<uint8_t>{static_cast<uint8_t>(k.cycle1 ? 0x07 : 0x03)});
    EXPECT_EQ(writes, expected);
    EXPECT_EQ(r.slave(1).dc_active, 1);
    EXPECT_EQ(r.slave(1).dc_cycle, static_cast<int32_t>(k.cycle0));
    EXPECT_EQ(r.slave(1).dc_shift, k.shift);
  }
}

TEST(Dc, SyncOffWritesActivationZeroAndAHostileTimeStillRounds) {
  Rig r;
  r.build({{true, P0, 0, {0, 0, 0, 0}, 0}});
  r.far.set64(r.far.slave(0), ECT_REG_DCSYSTIME, 0xFFFF'FFFF'FFFF'FF00u);
  ecx_dc_sync0(r.c, 1, 0, 1'000'000, 0);
  const auto act = r.far.writes(address(1), ECT_REG_DCSYNCACT);
  ASSERT_EQ(act.size(), 2u);
  EXPECT_EQ(act[1], std::vector<uint8_t>{0x00});
  const auto start = r.far.writes(address(1), ECT_REG_DCSTART0);
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(static_cast<int64_t>(load_le64(start[0].data())) % 1'000'000, 0);
  EXPECT_EQ(r.slave(1).dc_active, 0);
}

TEST(DcPorts, PreviousPortSkipsPortsWithoutLink) {
  MasterStorage storage{};
  ecx_init_context(&storage);
  struct Case {
    uint8_t active, port, previous;
  } cases[] = {
      {0x0F, 0, 2}, {0x0F, 1, 3}, {0x0F, 2, 1}, {0x0F, 3, 0},
      {P0 | P1, 0, 1}, {P0 | P1, 1, 0}, {P0 | P3, 3, 0}, {P0 | P1 | P3, 1, 3},
      {P0 | P1 | P3, 0, 1}, {P0, 0, 0}, {0x0F, 4, 4},
  };
  for (const Case& k : cases) {
    storage.slaves[1].active_ports = k.active;
    EXPECT_EQ(ecx_previous_port(&storage.context, 1, k.port), k.previous)
        << "ports " << int(k.active) << " port " << int(k.port);
  }
  storage.slaves[1].port_receive_time[2] = 77;
  EXPECT_EQ(ecx_port_time(&storage.context, 1, 2), 77);
  EXPECT_EQ(ecx_port_time(&storage.context, 1, 4), 0);
}

}  // namespace
}  // namespace velmora
