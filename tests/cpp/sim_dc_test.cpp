// Distributed clocks: receive time latches computed from the configured
// delays on a line and at a junction, the system time and its difference
// register, the time control loop under drift, the SYNC signals of the
// cyclic unit, and a slave without DC. The segment's clock is manual; the
// slaves' local clocks start at known uptimes.
#include <cmath>
#include <cstdio>

#include "sim_frame.h"

namespace velmora::sim::test {
namespace {

constexpr int64_t kStart = 1'000'000'000;  // segment time when the slaves are added (Line)

inline std::vector<uint8_t> le64(uint64_t v) {
  std::vector<uint8_t> b(8);
  wire::store_le64(b.data(), v);
  return b;
}

SlaveOptions clocked(double drift_ppm, int64_t uptime_ns, DelayOptions delays = {}) {
  SlaveOptions o;
  o.dc.drift_ppm = drift_ppm;
  o.dc.uptime_ns = uptime_ns;
  o.delays = delays;
  return o;
}

// A segment built slave by slave, with register helpers.
struct Clocks : Line {
  Clocks() : Line({}) {}
  int add(const std::string& name, SlaveOptions options, int parent = -1, int port = -1) {
    const int index = seg.append(device(name), std::move(options), parent, port);
    EXPECT_GE(index, 0) << name;
    return index;
  }
  uint32_t reg32(int slave, uint32_t address) {
    uint8_t b[4] = {};
    seg.read(slave, address, b, 4);
    return wire::load_le32(b);
  }
  uint64_t reg64(int slave, uint32_t address) {
    uint8_t b[8] = {};
    seg.read(slave, address, b, 8);
    return wire::load_le64(b);
  }
  uint16_t put(int slave, uint16_t address, std::vector<uint8_t> data) {
    return one({wire::FPWR, static_cast<uint16_t>(0x1001 + slave), address, std::move(data)}).wkc;
  }
  Dg get(int slave, uint16_t address, std::size_t length) {
    return one({wire::FPRD, static_cast<uint16_t>(0x1001 + slave), address, std::vector<uint8_t>(length, 0)});
  }
  void latch() { one({wire::BWR, 0, reg::kDcReceiveTimes, {0, 0, 0, 0}}); }
  Segment::DcState state(int slave) { return seg.dc_state(slave); }
};

// ---------------------------------------------------------------------------
// Receive times

// Where and when a frame begins to arrive, by segment time, for slaves with
// no drift that were added at kStart: their local time is uptime + (t - kStart).
struct Arrival {
  int slave;
  int port;
  int64_t at;
};

void expect_latched(Clocks& c, const std::vector<Arrival>& arrivals, const std::vector<int64_t>& uptimes) {
  for (const Arrival& a : arrivals) {
    SCOPED_TRACE(testing::Message() << "slave " << a.slave << " port " << a.port);
    const uint64_t local = static_cast<uint64_t>(uptimes[static_cast<std::size_t>(a.slave)] + (a.at - kStart));
    EXPECT_EQ(c.reg32(a.slave, reg::kDcReceiveTimes + 4u * static_cast<uint32_t>(a.port)), static_cast<uint32_t>(local));
    if (a.port == 0) {
      EXPECT_EQ(c.reg64(a.slave, reg::kDcReceiveTimePu), local) << "the processing unit sees what port 0 sees";
    }
  }
}

TEST(SimDc, ReceiveTimesOnALineFollowTheCablesAndForwardingDelays) {
  Clocks c;
  // Three terminals (ports 0 and 1), each with its own delays; the first
  // cable runs from the master. Uptimes far beyond 32 bits.
  const std::vector<int64_t> uptimes = {7'000'000'123, 9'500'000'000, 5'000'000'777};
  const std::vector<DelayOptions> delays = {{250, 400, 30}, {260, 420, 35}, {270, 440, 40}};
  for (int k = 0; k < 3; ++k) c.add("el2004", clocked(0, uptimes[k], delays[k]));
  c.number();
  c.advance_us(5000);
  const int64_t t = kStart + 5'000'000;
  c.latch();

  // Out through the processing units: cable, processing delay, cable, ...
  const int64_t in0 = t + 30, in1 = in0 + 400 + 35, in2 = in1 + 420 + 40;
  // The last terminal sends it back from port 0; the others forward port 1 -> 0.
  const int64_t back1 = in2 + 440 + 40, back0 = back1 + 260 + 35;
  expect_latched(c, {{0, 0, in0}, {1, 0, in1}, {2, 0, in2}, {1, 1, back1}, {0, 1, back0}}, uptimes);
  EXPECT_EQ(c.reg32(2, reg::kDcReceiveTimes + 4), 0u) << "the last terminal's port 1 is closed";

  // The truth for a master's delay computation: from the first slave's
  // processing unit to each one's.
  for (int k = 0; k < 3; ++k) {
    const Segment::DcState s = c.state(k);
    EXPECT_EQ(s.reference, k == 0);
    ASSERT_TRUE(s.propagation_ns.has_value());
    EXPECT_EQ(*s.propagation_ns, std::vector<int64_t>({0, in1 - in0, in2 - in0})[static_cast<std::size_t>(k)]);
  }

  // Unplug behind the second terminal: its port 1 no longer receives and
  // keeps the old time; the third terminal is out of reach and keeps all.
  ASSERT_TRUE(c.seg.set_cable(1, 1, false));
  c.advance_us(1000);
  c.latch();
  const int64_t u0 = t + 1'000'000 + 30, u1 = u0 + 400 + 35;
  const int64_t ub0 = u1 + 420 + 35;  // port 1 closed: from the processing unit on to port 0
  expect_latched(c, {{0, 0, u0}, {1, 0, u1}, {0, 1, ub0}, {1, 1, back1}, {2, 0, in2}}, uptimes);
}

// EK1100 #0 carries EL2004 #1 and EL2828 #2 on its E-bus (port 1) and a
// second EK1100 #3 on its port 2, with EL2889 #4 on that one's E-bus.
TEST(SimDc, ReceiveTimesAtAJunctionFollowThePortOrder) {
  Clocks c;
  const std::vector<int64_t> uptimes = {1'000'000, 2'000'000, 3'000'000, 4'000'000, 5'000'000};
  const std::vector<DelayOptions> d = {{300, 500, 20}, {110, 130, 3}, {120, 140, 4}, {310, 510, 50}, {150, 170, 6}};
  c.add("ek1100", clocked(0, uptimes[0], d[0]));
  c.add("el2004", clocked(0, uptimes[1], d[1]));
  c.add("el2828", clocked(0, uptimes[2], d[2]));
  c.add("ek1100", clocked(0, uptimes[3], d[3]), 0, 2);
  c.add("el2889", clocked(0, uptimes[4], d[4]));
  c.advance_us(100);
  const int64_t t = kStart + 100'000;
  c.latch();

  // Coupler: port 0, the processing unit, port 3 (absent), port 1 (E-bus),
  // port 2 (the branch), back to port 0. Processing delays on legs through
  // the processing unit, forward delays on the others.
  const int64_t a0 = t + 20;
  const int64_t b0 = a0 + 500 + 3, c0 = b0 + 130 + 4;
  const int64_t b1 = c0 + 140 + 4, a1 = b1 + 110 + 3;
  const int64_t d0 = a1 + 300 + 50, e0 = d0 + 510 + 6;
  const int64_t d1 = e0 + 170 + 6, a2 = d1 + 310 + 50;
  expect_latched(c,
                 {{0, 0, a0}, {0, 1, a1}, {0, 2, a2}, {1, 0, b0}, {1, 1, b1}, {2, 0, c0}, {3, 0, d0}, {3, 1, d1},
                  {4, 0, e0}},
                 uptimes);
  const std::vector<int64_t> pu = {a0, b0, c0, d0, e0};
  for (int k = 0; k < 5; ++k) EXPECT_EQ(c.state(k).propagation_ns, pu[static_cast<std::size_t>(k)] - a0) << k;
}

// ---------------------------------------------------------------------------
// System time

TEST(SimDc, SystemTimeReadIsLocalTimePlusOffsetAtTheProcessingUnit) {
  Clocks c;
  c.add("el2004", clocked(0, 3'000'000'000));
  c.add("el2004", clocked(25, 4'000'000'000, {300, 300, 10}));
  c.number();
  const uint64_t offset = 0xFFFF'FFF0'0000'0000ull;  // negative offsets wrap
  c.put(1, reg::kDcSystemTimeOffset, le64(offset));
  c.advance_us(5000);
  // One frame: latch, then read the system time 8 and 4 bytes wide.
  const auto r = c.send({{wire::BWR, 0, reg::kDcReceiveTimes, {0, 0, 0, 0}},
                         {wire::FPRD, 0x1002, reg::kDcSystemTime, std::vector<uint8_t>(8, 0)},
                         {wire::FPRD, 0x1002, reg::kDcSystemTime, std::vector<uint8_t>(4, 0)}});
  ASSERT_EQ(r.size(), 3u);
  const uint64_t pu_local = c.reg64(1, reg::kDcReceiveTimePu);
  EXPECT_EQ(wire::load_le64(r[1].data.data()), pu_local + offset);
  EXPECT_EQ(wire::load_le32(r[2].data.data()), static_cast<uint32_t>(pu_local + offset));
  // The local clock ran 25 ppm fast since the slave was added; the frame
  // reached it after the first slave's cable and processing delay.
  const int64_t elapsed = 5'000'000 + 10 + 300 + 10;
  EXPECT_NEAR(static_cast<double>(pu_local - 4'000'000'000ull), elapsed * (1 + 25e-6), 1.0);
}

TEST(SimDc, LocalClockKeepsItsRateExactlyOverDays) {
  Clocks c;
  c.add("el2004", clocked(-12.345678, 0));
  const int64_t thirty_days = 30LL * 24 * 3600 * 1'000'000'000;
  for (int day = 0; day < 30; ++day) c.seg.clock().advance_ns(thirty_days / 30);
  const double expected = static_cast<double>(thirty_days) * (1 - 12.345678e-6);
  EXPECT_NEAR(static_cast<double>(c.state(0).clock.local_ns), expected, 2.0);
}

TEST(SimDc, PowerCycleRestartsTheLocalClockAndClearsTheLoop) {
  Clocks c;
  c.add("el2004", clocked(0, 5'000'000'000));
  c.number();
  c.put(0, reg::kDcSystemTimeOffset, le64(777));
  c.put(0, reg::kDcSystemTime, le64(123));
  ASSERT_EQ(c.state(0).clock.distributions, 1u);
  ASSERT_NE(c.state(0).clock.correction_ppm, 0);
  c.seg.power_cycle(0);
  c.advance_us(3000);
  const DcView v = c.state(0).clock;
  EXPECT_EQ(v.local_ns, 3'000'000u) << "counts from 0 at power-up";
  EXPECT_EQ(v.offset_ns, 0u);
  EXPECT_EQ(v.distributions, 0u);
  EXPECT_EQ(v.correction_ppm, 0);
  EXPECT_EQ(c.reg16(0, reg::kDcSpeedCounterStart), reg::kDcSpeedCounterStartDefault);
}

// Difference register 0x092C after one received time, filter depth 0 (the
// mean is the last difference). `written` is relative to the local copy of
// the system time when the frame reaches the slave.
TEST(SimDc, SystemTimeDifferenceIsSignAndMagnitude) {
  struct Case {
    const char* name;
    int64_t written;   // received value - local copy
    uint32_t delay;    // system time delay register
    bool wide;         // 8 bytes written, else the low 4
    uint32_t low_bits; // low 32 bits of the local copy (0: as the clock gives)
    uint32_t expected;
  };
  const std::vector<Case> cases = {
      {"received earlier than the local copy", -1000, 0, true, 0, 1000},
      {"received later", 1000, 0, true, 0, 0x80000000u | 1000},
      {"the delay adds to the received time", -1000, 600, true, 0, 400},
      {"a difference beyond 31 bits saturates", int64_t{1} << 35, 0, true, 0, 0xFFFFFFFFu},
      {"4 bytes compare the low 32 bits across their wrap", 0x200, 0, false, 0xFFFFFF00u, 0x80000200u},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Clocks c;
    c.add("el2004", clocked(0, 1'000'000'000));
    c.number();
    c.put(0, reg::kDcTimeFilterDepth, {0});
    c.put(0, reg::kDcSystemTimeDelay, le32(k.delay));
    // Local copy at the processing unit of the next frame: uptime + the
    // master's cable, with no time passing. An offset places its low bits.
    uint64_t local_copy = 1'000'000'000 + kDefaultCableNs;
    if (k.low_bits) {
      const uint64_t offset = (local_copy & ~0xFFFFFFFFull) + k.low_bits - local_copy;
      c.put(0, reg::kDcSystemTimeOffset, le64(offset));
      local_copy += offset;
    }
    const uint64_t value = local_copy + static_cast<uint64_t>(k.written);
    c.put(0, reg::kDcSystemTime, k.wide ? le64(value) : le32(static_cast<uint32_t>(value)));
    EXPECT_EQ(c.reg32(0, reg::kDcSystemTimeDifference), k.expected);
    EXPECT_EQ(c.state(0).clock.distributions, 1u);
  }
}

// FRMW and ARMW: the addressed slave reads its system time, the others
// write it: those behind it compare the reference's time when the frame
// passed it with their own local copy.
TEST(SimDc, DistributionCarriesTheReferenceTimeToTheSlavesBehindIt) {
  struct Case { const char* name; uint8_t command; uint16_t adp; };
  const std::vector<Case> cases = {{"FRMW", wire::FRMW, 0x1002}, {"ARMW", wire::ARMW, 0xFFFF}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Clocks c;
    for (int i = 0; i < 4; ++i) c.add("el2004", clocked(10.0 * i, 1'000'000'000 + 77'777 * i));
    c.number();
    c.advance_us(2000);
    const auto r = c.send({{wire::BWR, 0, reg::kDcReceiveTimes, {0, 0, 0, 0}},
                           {k.command, k.adp, reg::kDcSystemTime, std::vector<uint8_t>(8, 0)}});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].wkc, 4) << "one read and three writes";
    const uint64_t reference = c.reg64(1, reg::kDcReceiveTimePu);
    EXPECT_EQ(wire::load_le64(r[1].data.data()), reference) << "offset 0: the reference's local time";
    for (int s : {2, 3}) {
      // No offsets, no delays: the difference is between the local times at
      // each processing unit.
      const Segment::DcState st = c.state(s);
      EXPECT_EQ(st.clock.distributions, 1u);
      EXPECT_EQ(st.clock.last_difference_ns, static_cast<int64_t>(c.reg64(s, reg::kDcReceiveTimePu) - reference));
    }
    EXPECT_EQ(c.state(0).clock.distributions, 1u) << "the slave before the reference writes the master's 0";
    EXPECT_EQ(c.state(1).clock.distributions, 0u);
  }
}

// ---------------------------------------------------------------------------
// Time control loop

// Offsets and delays as a master sets them: the system time delay from the
// simulator's truth, the offset from the receive times at the processing
// units (offset_k = R_ref - R_k + delay_k, off by `error_ns(k)`), the
// reference's offset 0.
void set_offsets_and_delays(Clocks& c, int64_t (*error_ns)(int) = [](int) { return int64_t{0}; }) {
  c.latch();
  const uint64_t reference = c.reg64(0, reg::kDcReceiveTimePu);
  const std::vector<Segment::DcState> states = c.seg.dc_states();
  for (int k = 1; k < c.seg.slave_count(); ++k) {
    const int64_t delay = *states[static_cast<std::size_t>(k)].propagation_ns;
    c.put(k, reg::kDcSystemTimeDelay, le32(static_cast<uint32_t>(delay)));
    c.put(k, reg::kDcSystemTimeOffset, le64(reference - c.reg64(k, reg::kDcReceiveTimePu) + static_cast<uint64_t>(delay) +
                                            static_cast<uint64_t>(error_ns(k))));
  }
}

// Largest distance of a slave's system time from the reference's, now.
int64_t spread(Clocks& c) {
  const std::vector<Segment::DcState> states = c.seg.dc_states();
  int64_t worst = 0;
  for (const Segment::DcState& s : states)
    worst = std::max<int64_t>(worst, std::llabs(static_cast<int64_t>(s.clock.system_ns - states[0].clock.system_ns)));
  return worst;
}

TEST(SimDc, ControlLoopBringsFiftyPpmCrystalsTogetherAndHoldsThem) {
  Clocks c;
  const std::vector<double> drifts = {50, -50, 20, -35, 45, -10, 5, -50, 50, -25};
  for (std::size_t k = 0; k < drifts.size(); ++k) c.add("el2004", clocked(drifts[k], 2'000'000'000 + 123'457 * k));
  c.number();
  set_offsets_and_delays(c);
  EXPECT_LE(spread(c), 2) << "offsets and delays alone align the clocks for a moment";
  // A master's offsets are less exact: up to 20 us off here.
  set_offsets_and_delays(c, [](int k) { return int64_t{(k % 2) ? 1 : -1} * 2'000 * k; });
  EXPECT_GE(spread(c), 18'000);

  // Distribution every 1 ms: FRMW of the reference's system time.
  const Dg distribution{wire::FRMW, 0x1001, reg::kDcSystemTime, std::vector<uint8_t>(8, 0)};
  int settled = -1;  // the distribution after which every clock stayed within 100 ns
  int64_t worst_held = 0;
  constexpr int kBurst = 15'000, kHeld = 60'000;
  for (int n = 0; n < kBurst + kHeld; ++n) {
    c.advance_us(1000);
    c.one(distribution);
    const int64_t s = spread(c);
    if (n < kBurst) {
      if (s >= 100) settled = -1;
      else if (settled < 0) settled = n;
    } else {
      worst_held = std::max(worst_held, s);
    }
  }
  std::printf("settled below 100 ns after %d distributions; largest spread over the next 60 s: %lld ns\n",
              settled + 1, static_cast<long long>(worst_held));
  ASSERT_GE(settled, 0);
  EXPECT_LT(worst_held, 100);
  // The registers agree with the truth: small mean differences, speed
  // counters that hold the drift against the reference.
  for (int k = 1; k < c.seg.slave_count(); ++k) {
    const Segment::DcState s = c.state(k);
    EXPECT_LT(std::llabs(s.clock.difference_ns), 20) << k;
    EXPECT_NEAR(s.clock.correction_ppm, drifts[0] - drifts[static_cast<std::size_t>(k)], 0.5) << k;
  }
}

// Drift compensation as a master runs it after configuration: thousands of
// distributions back to back, then one per 1 ms cycle. However closely or
// unevenly the burst comes, every clock has settled when it ends - its
// system time and its difference register within 100 ns of the reference -
// and the cycle keeps it there. Crystals without drift make up the offsets
// without ever moving the drift estimate.
TEST(SimDc, ControlLoopSettlesInABurstOfDistributionsAndTheCycleKeepsItSettled) {
  struct Case {
    const char* name;
    double drift_scale;  // of the crystals below
    int64_t spacing_ns;  // between the distributions of the burst: this ...
    int64_t jitter_ns;   // ... plus up to this
    int batch;           // a pause after each batch of this many ...
    int64_t pause_ns;    // ... this long (the master reads the differences)
  };
  const std::vector<Case> cases = {
      {"+-50 ppm, 10 us apart", 1, 10'000, 0, 1, 0},
      {"+-50 ppm, 30 us apart", 1, 30'000, 0, 1, 0},
      {"+-50 ppm, 10-30 us apart", 1, 10'000, 20'000, 1, 0},
      {"+-50 ppm, 3 us apart", 1, 3'000, 0, 1, 0},
      {"+-50 ppm, 5-9 us apart in batches of 1000", 1, 5'000, 4'000, 1000, 150'000},
      {"0 ppm, 10 us apart", 0, 10'000, 0, 1, 0},
      {"0 ppm, 5-9 us apart in batches of 1000", 0, 5'000, 4'000, 1000, 150'000},
  };
  constexpr int kBurst = 15'000, kCycles = 60'000;
  const std::vector<double> drifts = {50, -50, 20, -35, 45, -10, 5, -50, 50, -25};
  const Dg distribution{wire::FRMW, 0x1001, reg::kDcSystemTime, std::vector<uint8_t>(8, 0)};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Clocks c;
    for (std::size_t i = 0; i < drifts.size(); ++i)
      c.add("el2004", clocked(k.drift_scale * drifts[i], 2'000'000'000 + 123'457 * i));
    c.number();
    // Offsets that leave each slave behind the reference by its delay (310
    // ns a hop), as a master sets them from the receive times alone.
    set_offsets_and_delays(c, [](int i) { return int64_t{-310} * i; });
    // The worst of every slave's distance from the reference's system time
    // and of its |0x092C|; the largest speed counter difference.
    int speed_moved = 0;
    const auto worst = [&c, &speed_moved] {
      const std::vector<Segment::DcState> states = c.seg.dc_states();
      int64_t w = 0;
      for (const Segment::DcState& s : states) {
        w = std::max<int64_t>({w, std::llabs(static_cast<int64_t>(s.clock.system_ns - states[0].clock.system_ns)),
                               std::llabs(s.clock.difference_ns)});
        speed_moved = std::max(speed_moved, std::abs(s.clock.speed_counter_diff));
      }
      return w;
    };
    uint64_t random = 12345;
    int settled = -1;  // the distribution after which every clock stayed within 100 ns
    for (int n = 0; n < kBurst; ++n) {
      random = random * 6364136223846793005u + 1442695040888963407u;
      const int64_t jitter =
          k.jitter_ns ? static_cast<int64_t>((random >> 33) % static_cast<uint64_t>(k.jitter_ns)) : 0;
      c.seg.clock().advance_ns(k.spacing_ns + jitter + (n % k.batch == 0 ? k.pause_ns : 0));
      c.one(distribution);
      if (worst() >= 100) settled = -1;
      else if (settled < 0) settled = n;
    }
    const int64_t after_burst = worst();
    int64_t worst_held = 0;
    for (int n = 0; n < kCycles; ++n) {
      c.advance_us(1000);
      c.one(distribution);
      worst_held = std::max(worst_held, worst());
    }
    std::printf("%s: settled after %d distributions, %lld ns when the burst ended, "
                "at most %lld ns over 60 s of cycles\n",
                k.name, settled + 1, static_cast<long long>(after_burst), static_cast<long long>(worst_held));
    EXPECT_LT(after_burst, 100);
    EXPECT_LT(worst_held, 100);
    for (int i = 1; i < c.seg.slave_count(); ++i) {
      const double expected = k.drift_scale * (drifts[0] - drifts[static_cast<std::size_t>(i)]);
      EXPECT_NEAR(c.state(i).clock.correction_ppm, expected, 0.5) << i;
    }
    if (k.drift_scale == 0) {
      EXPECT_LE(worst_held, 2);
      EXPECT_EQ(speed_moved, 0) << "the drift estimate stays at 0";
    }
  }
}

// The drift estimate averages the clock period deviation measured between
// received times over 2^(F - 3) of them, F = speed counter filter depth:
// after that many it has come 1 - 1/e of the way, whatever their spacing.
TEST(SimDc, DriftEstimateAveragesOverTheSpeedCounterFilterDepth) {
  struct Case { int depth; int64_t spacing_us; };
  const std::vector<Case> cases = {{12, 100}, {12, 1000}, {9, 1000}, {6, 1000}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "depth " << k.depth << ", " << k.spacing_us << " us apart");
    Clocks c;
    c.add("el2004", clocked(0, 1'000'000'000));
    c.add("el2004", clocked(40, 1'000'000'000));
    c.number();
    set_offsets_and_delays(c);
    c.put(1, reg::kDcSpeedFilterDepth, {static_cast<uint8_t>(k.depth)});
    // The first received time starts the measurements; n more end one each.
    const int n = 1 << (k.depth - 3);
    for (int i = 0; i <= n; ++i) {
      c.advance_us(k.spacing_us);
      c.one({wire::FRMW, 0x1001, reg::kDcSystemTime, std::vector<uint8_t>(8, 0)});
    }
    // 40 ppm fast: -40e-6 / (2^-11 / 0x1000) counts when settled.
    const double settled = -40e-6 * 2048 * 0x1000;
    const double expected = settled * (1 - std::pow(1 - 1.0 / n, n));
    EXPECT_NEAR(c.state(1).clock.speed_counter_diff, expected, 1);
  }
}

TEST(SimDc, CorrectionStaysWithinTheSpeedCounterBound) {
  Clocks c;
  c.add("el2004", clocked(0, 1'000'000'000));
  c.add("el2004", clocked(-700, 1'000'000'000));  // beyond what the loop may correct
  c.number();
  set_offsets_and_delays(c);
  int64_t previous = 0;
  for (int n = 0; n < 20'000; ++n) {
    c.advance_us(1000);
    c.one({wire::FRMW, 0x1001, reg::kDcSystemTime, std::vector<uint8_t>(8, 0)});
    const int64_t behind = -c.state(1).clock.last_difference_ns;
    ASSERT_LE(behind - previous, 1000) << "no step in time at distribution " << n;
    previous = behind;
  }
  const Segment::DcState s = c.state(1);
  EXPECT_LE(std::abs(s.clock.speed_counter_diff), 0x1000 - 0x7F);
  EXPECT_EQ(static_cast<int16_t>(c.reg16(1, reg::kDcSpeedCounterDiff)), s.clock.speed_counter_diff);
  // The bound: (S - 0x7F) counts of 2^-11 / S each, 473 ppm.
  EXPECT_NEAR(s.clock.correction_ppm, (0x1000 - 0x7F) / 2048.0 / 0x1000 * 1e6, 0.01);
  EXPECT_GT(previous, 1'000'000) << "the clock falls behind at the remaining rate";
  // Writing the speed counter start clears the loop.
  c.put(1, reg::kDcSpeedCounterStart, le16(0x1000));
  EXPECT_EQ(c.reg16(1, reg::kDcSpeedCounterDiff), 0);
  EXPECT_EQ(c.reg32(1, reg::kDcSystemTimeDifference), 0u);
  EXPECT_NEAR(c.state(1).clock.correction_ppm, 0, 1e-9);
}

// ---------------------------------------------------------------------------
// Cyclic unit

struct Cyclic : Clocks {
  uint64_t start = 0;
  explicit Cyclic(const std::string& name = "el2004") {
    add(name, clocked(0, 1'000'000'000));
    number();
  }
  uint64_t system_now() { return reg64(0, reg::kDcSystemTime); }
  void program(uint64_t start_time, uint32_t cycle0, uint32_t cycle1, uint8_t activation = 0x07) {
    start = start_time;
    put(0, reg::kDcStartTime, le64(start_time));
    put(0, reg::kDcSync0CycleTime, le32(cycle0));
    put(0, reg::kDcSync1CycleTime, le32(cycle1));
    put(0, reg::kDcActivation, {activation});
  }
  SyncEvents sync(int i) {
    const DcView v = state(0).clock;
    return i == 0 ? v.sync0 : v.sync1;
  }
};

TEST(SimDc, Sync0FiresAtTheStartTimeAndEveryCycleAndSync1FollowsIt) {
  struct Case {
    const char* name;
    uint32_t cycle1;
    uint64_t first1;   // after the start time
    uint64_t period1;
  };
  const std::vector<Case> cases = {
      {"cycle1 0: with every SYNC0", 0, 0, 1'000'000},
      {"cycle1 below cycle0: delayed SYNC0", 300'000, 300'000, 1'000'000},
      {"cycle1 2.5 cycles: every second SYNC0, half a cycle late", 2'500'000, 2'500'000, 2'000'000},
      {"cycle1 3 cycles: every third SYNC0", 3'000'000, 3'000'000, 3'000'000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Cyclic c;
    c.program(c.system_now() + 1'000'000, 1'000'000, k.cycle1);
    EXPECT_EQ(c.sync(0).count, 0u);
    EXPECT_EQ(c.reg64(0, reg::kDcStartTime), c.start) << "next SYNC0: the first";
    c.advance_us(1000 + 10'200);  // to start + 10.2 ms
    const SyncEvents s0 = c.sync(0);
    EXPECT_EQ(s0.count, 11u);
    EXPECT_EQ(s0.first_ns, c.start);
    EXPECT_EQ(s0.last_ns, c.start + 10'000'000);
    EXPECT_EQ(c.reg64(0, reg::kDcStartTime), c.start + 11'000'000) << "next SYNC0";
    const SyncEvents s1 = c.sync(1);
    const uint64_t count1 = (10'200'000 - k.first1) / k.period1 + 1;
    EXPECT_EQ(s1.count, count1);
    EXPECT_EQ(s1.first_ns, c.start + k.first1);
    EXPECT_EQ(s1.last_ns, c.start + k.first1 + (count1 - 1) * k.period1);
    EXPECT_EQ(c.reg64(0, reg::kDcNextSync1Time), s1.last_ns + k.period1);
  }
}

TEST(SimDc, CyclicUnitEdgeCases) {
  {
    SCOPED_TRACE("a start time already past is never reached");
    Cyclic c;
    c.program(c.system_now() - 1000, 1'000'000, 0);
    c.advance_us(50'000);
    EXPECT_EQ(c.sync(0).count, 0u);
    EXPECT_TRUE(c.state(0).clock.cyclic);
  }
  {
    SCOPED_TRACE("cycle time 0: a single pulse");
    Cyclic c;
    c.program(c.system_now() + 5000, 0, 0);
    c.advance_us(50'000);
    EXPECT_EQ(c.sync(0).count, 1u);
    EXPECT_EQ(c.sync(0).last_ns, c.start);
  }
  {
    SCOPED_TRACE("SYNC1 output off; deactivation stops the pulses");
    Cyclic c;
    c.program(c.system_now() + 1000, 1'000'000, 0, 0x03);
    c.advance_us(2500);
    EXPECT_EQ(c.sync(0).count, 3u);
    EXPECT_EQ(c.sync(1).count, 0u);
    c.put(0, reg::kDcActivation, {0});
    c.advance_us(10'000);
    EXPECT_EQ(c.sync(0).count, 3u);
  }
  {
    SCOPED_TRACE("acknowledge mode: a pulse sets the status, reading clears it");
    Cyclic c;
    c.program(c.system_now() + 1000, 1'000'000, 0);
    EXPECT_EQ(c.get(0, reg::kDcSync0Status, 1).data[0], 0);
    c.advance_us(2);
    EXPECT_EQ(c.get(0, reg::kDcSync0Status, 2).data, (std::vector<uint8_t>{1, 1}));
    EXPECT_EQ(c.get(0, reg::kDcSync0Status, 1).data[0], 0);
  }
  {
    SCOPED_TRACE("pulse length from the SII (EL2262: 160 ns): the status shows the pulse");
    Cyclic c("el2262");
    ASSERT_EQ(c.reg16(0, reg::kDcSyncImpulseLength), 16);
    c.program(c.system_now() + 1000, 1'000'000, 0);
    c.seg.clock().advance_ns(1000 + 100);
    EXPECT_EQ(c.reg8(0, reg::kDcSync0Status), 1);
    c.seg.clock().advance_ns(100);
    EXPECT_EQ(c.reg8(0, reg::kDcSync0Status), 0);
  }
  {
    SCOPED_TRACE("the cyclic unit given to the PDI ignores the master");
    Cyclic c;
    c.put(0, reg::kDcCyclicUnitControl, {reg::kDcCyclicUnitPdi});
    c.program(c.system_now() + 1000, 1'000'000, 0);
    c.advance_us(5000);
    EXPECT_EQ(c.reg8(0, reg::kDcActivation), 0);
    EXPECT_EQ(c.sync(0).count, 0u);
  }
}

// ---------------------------------------------------------------------------
// Without DC

TEST(SimDc, SlaveWithoutDcHasNoClockAndReservedRegisters) {
  Clocks c;
  c.add("el2004", clocked(0, 1'000'000'000));
  SlaveOptions plain = clocked(0, 1'000'000'000);
  plain.esc.dc = false;
  c.add("el2004", plain);
  c.add("el2004", clocked(0, 2'000'000'000));
  c.number();
  EXPECT_FALSE(c.reg16(1, reg::kFeatures) & reg::kFeatureDc);
  c.advance_us(1000);
  c.latch();
  EXPECT_EQ(c.put(1, reg::kDcSystemTimeOffset, le64(12345)), 1) << "the write counts, as any write";
  EXPECT_EQ(c.put(1, reg::kDcStartTime, le64(c.reg64(0, reg::kDcSystemTime) + 1000)), 1);
  EXPECT_EQ(c.put(1, reg::kDcSync0CycleTime, le32(1000)), 1);
  EXPECT_EQ(c.put(1, reg::kDcActivation, {0x03}), 1);
  c.one({wire::FRMW, 0x1001, reg::kDcSystemTime, std::vector<uint8_t>(8, 0)});
  c.advance_us(1000);
  EXPECT_EQ(c.get(1, reg::kDcArea, 0x100).data, std::vector<uint8_t>(0x100, 0));
  const Segment::DcState s = c.state(1);
  EXPECT_FALSE(s.dc);
  EXPECT_FALSE(s.propagation_ns.has_value());
  EXPECT_EQ(s.clock.distributions, 0u);
  EXPECT_EQ(s.clock.sync0.count, 0u);
  // The slaves around it keep time: the third one latched and took the distribution.
  EXPECT_NE(c.reg64(2, reg::kDcReceiveTimePu), 0u);
  EXPECT_EQ(c.state(2).clock.distributions, 1u);
  EXPECT_EQ(*c.state(2).propagation_ns, 2 * (kDefaultProcessingNs + kDefaultCableNs));
}

}  // namespace
}  // namespace velmora::sim::test
