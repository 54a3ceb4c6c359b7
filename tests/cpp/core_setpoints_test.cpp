// The cycle runner's setpoint channels: the jerk-limited curve, streams,
// holds and moves as the bytes they leave in the IO map cycle by cycle.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/master/setpoints.h"

using namespace velmora;

namespace {

// Velocity, acceleration and jerk of the curve sampled finely, by
// differences: their largest magnitudes, and whether the position moved
// only one way.
struct Shape {
  double v = 0, a = 0, j = 0;
  bool monotone = true;
};

Shape shape_of(const SCurve& c) {
  Shape s;
  const double T = c.duration();
  const int n = 20000;
  const double h = T / n;
  std::vector<double> p(n + 1);
  for (int k = 0; k <= n; ++k) p[k] = c.at(k * h);
  const double sign = c.distance < 0 ? -1 : 1;
  for (int k = 1; k <= n; ++k) {
    s.v = std::max(s.v, std::fabs(p[k] - p[k - 1]) / h);
    if (sign * (p[k] - p[k - 1]) < -1e-9) s.monotone = false;
  }
  for (int k = 1; k < n; ++k) s.a = std::max(s.a, std::fabs(p[k + 1] - 2 * p[k] + p[k - 1]) / (h * h));
  for (int k = 2; k < n; ++k)
    s.j = std::max(s.j, std::fabs(p[k + 1] - 3 * p[k] + 3 * p[k - 1] - p[k - 2]) / (h * h * h));
  return s;
}

}  // namespace

TEST(SCurve, ReachesTheTargetInMinimumTimeWithinItsLimits) {
  struct Case {
    const char* what;
    double from, to, v, a, j;
    double duration;  // the minimum time, worked out by hand
  } cases[] = {
      // v*j = a^2: jerk phases of 1 s, no constant acceleration; ramps cover 2, cruise 8.
      {"cruise, acceleration limit just reached", 0, 10, 1, 1, 1, 12},
      // tj = 0.5, ta = 1.5; ramps 2*2*(0.5*2+1.5)/2 = 5 < 12: cruise 3.5 s at 2.
      {"cruise with constant acceleration", 5, 17, 2, 1, 2, 4 * 0.5 + 2 * 1.5 + 3.5},
      // Backwards, same figures.
      {"backwards", 17, 5, 2, 1, 2, 4 * 0.5 + 2 * 1.5 + 3.5},
      // Short: no cruise, acceleration limit not reached: vp = cbrt(d^2 j / 4) = 1, tj = 1.
      {"short, only jerk phases", 0, 2, 10, 10, 1, 4},
      // Short, acceleration limited: vp^2 + vp a^2/j - a d = 0 with a=1, j=10, d=10:
      // vp = (-0.1 + sqrt(0.01 + 40)) / 2.
      {"short, acceleration limited", 0, 10, 100, 1, 10, 0},
      {"no distance", 3, 3, 1, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SCurve s;
    ASSERT_TRUE(s.plan(c.from, c.to, c.v, c.a, c.j));
    double expected = c.duration;
    if (std::string(c.what) == "short, acceleration limited") {
      const double vp = (-0.1 + std::sqrt(0.01 + 40)) / 2;
      expected = 2 * (vp / 1 + 1.0 / 10);  // two ramps of vp/a + a/j
    }
    EXPECT_NEAR(s.duration(), expected, 1e-9);
    EXPECT_DOUBLE_EQ(s.at(0), c.from);
    EXPECT_DOUBLE_EQ(s.at(s.duration()), c.to);
    EXPECT_DOUBLE_EQ(s.at(s.duration() + 1), c.to);
    if (c.from == c.to) continue;
    // Continuous at the end: the last instants are already at the target.
    EXPECT_NEAR(s.at(s.duration() * (1 - 1e-9)), c.to, 1e-6);
    const Shape shape = shape_of(s);
    EXPECT_TRUE(shape.monotone);
    EXPECT_LE(shape.v, c.v * 1.001);
    EXPECT_LE(shape.a, c.a * 1.01);
    EXPECT_LE(shape.j, c.j * 1.05);
    EXPECT_NEAR(s.peak_velocity(), shape.v, c.v * 0.01);
  }
}

TEST(SCurve, RefusesLimitsThatAreNotPositiveFiniteNumbers) {
  SCurve s;
  for (const double bad : std::vector<double>{0.0, -1.0, NAN, INFINITY}) {
    EXPECT_FALSE(s.plan(0, 1, bad, 1, 1));
    EXPECT_FALSE(s.plan(0, 1, 1, bad, 1));
    EXPECT_FALSE(s.plan(0, 1, 1, 1, bad));
  }
  EXPECT_FALSE(s.plan(0, NAN, 1, 1, 1));
}

namespace {

// A table writing into a small map, one cycle per call.
struct Table : ::testing::Test {
  SetpointTable t;
  std::vector<uint8_t> map = std::vector<uint8_t>(32, 0xEE);
  static constexpr double kPeriod = 0.001;

  bool cycle() { return t.write(map.data(), map.size(), kPeriod); }
  int32_t i32(uint32_t at) const {
    uint32_t u = 0;
    for (int k = 0; k < 4; ++k) u |= static_cast<uint32_t>(map[at + k]) << (8 * k);
    return static_cast<int32_t>(u);
  }
  int16_t i16(uint32_t at) const { return static_cast<int16_t>(map[at] | map[at + 1] << 8); }

  MoveRequest move(std::initializer_list<std::pair<int, double>> targets, double v, double a, double j) {
    MoveRequest m;
    for (const auto& [ch, target] : targets) {
      m.channel[m.count] = ch;
      m.target[m.count] = target;
      m.velocity[m.count] = v;
      m.acceleration[m.count] = a;
      m.jerk[m.count] = j;
      ++m.count;
    }
    return m;
  }
};

}  // namespace

TEST_F(Table, HoldsStreamsAndCountsUnderrunsInTheBytesOfItsWidth) {
  const int a = t.open(4, 4, -5);
  const int b = t.open(10, 2, 7);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  cycle();
  EXPECT_EQ(i32(4), -5);
  EXPECT_EQ(i16(10), 7);
  EXPECT_EQ(map[8], 0xEE) << "bytes between channels untouched";
  EXPECT_EQ(map[12], 0xEE);

  const int32_t values[] = {1, 2, -40000};
  EXPECT_EQ(t.push(b, values, 3), 3u);
  std::vector<int16_t> seen;
  for (int k = 0; k < 5; ++k) {
    cycle();
    seen.push_back(i16(10));
  }
  // The last value is clamped to 16 bits, then held through two underruns.
  EXPECT_EQ(seen, (std::vector<int16_t>{1, 2, -32768, -32768, -32768}));
  EXPECT_EQ(t.channel(b).underruns.load(), 2u);
  EXPECT_EQ(i32(4), -5);

  // A full queue takes what fits.
  std::vector<int32_t> many(EC_SETPOINT_QUEUE + 10, 3);
  EXPECT_EQ(t.push(a, many.data(), static_cast<uint32_t>(many.size())), EC_SETPOINT_QUEUE);
  t.hold(a, 9);
  cycle();
  EXPECT_EQ(i32(4), 9) << "a hold drops what was queued";
}

TEST_F(Table, RefusesChannelsItCannotWriteAndNeverWritesOutsideTheMap) {
  EXPECT_EQ(t.open(0, 3, 0), -1);
  EXPECT_EQ(t.open(0, 2, 40000), -1);
  const int edge = t.open(30, 4, 1);  // two bytes past the map's end
  ASSERT_GE(edge, 0);
  std::vector<uint8_t> guard(map.begin(), map.end());
  cycle();
  EXPECT_EQ(map, guard);
  for (int k = 1; k < EC_SETPOINT_CHANNELS; ++k) EXPECT_GE(t.open(0, 1, 0), 0);
  EXPECT_EQ(t.open(0, 1, 0), -1) << "all channels taken";
  t.close(edge);
  EXPECT_GE(t.open(0, 1, 0), 0);
}

TEST_F(Table, AMoveOfSeveralChannelsRunsAlongAStraightLineAndEndsInTheSameCycle) {
  const int x = t.open(0, 4, 0);
  const int y = t.open(4, 4, 1000);
  cycle();
  // Limits that make the first and last cycles move by whole counts.
  MoveRequest m = move({{x, 100'000'000}, {y, -49'000'000}}, 2e8, 2e9, 1e12);
  ASSERT_TRUE(t.request(&m));
  EXPECT_EQ(t.state(m.id), MoveState::Running);
  std::vector<int32_t> xs, ys;
  int finished_at = -1;
  for (int k = 0; k < 5000 && finished_at < 0; ++k) {
    if (cycle()) finished_at = k;
    xs.push_back(i32(0));
    ys.push_back(i32(4));
  }
  ASSERT_GE(finished_at, 0);
  EXPECT_EQ(t.state(m.id), MoveState::Done);
  EXPECT_EQ(xs.back(), 100'000'000);
  EXPECT_EQ(ys.back(), -49'000'000);
  // Both leave their start in the first cycle and reach the target only in the last.
  EXPECT_NE(xs[0], 0);
  EXPECT_NE(ys[0], 1000);
  EXPECT_NE(xs[xs.size() - 2], 100'000'000);
  EXPECT_NE(ys[ys.size() - 2], -49'000'000);
  // The longer one sets the time: the minimum for its limits, rounded up to a cycle.
  SCurve alone;
  alone.plan(0, 100'000'000, 2e8, 2e9, 1e12);
  EXPECT_EQ(static_cast<double>(xs.size()), std::ceil(alone.duration() / kPeriod - 1e-9));
  // Along a straight line: in every cycle both are at the same fraction of
  // their ways (to the count), the shorter one moving one way only.
  for (std::size_t k = 0; k < xs.size(); ++k) {
    EXPECT_NEAR(xs[k] / 1e8, (ys[k] - 1000) / -4.9001e7, 3e-8) << "cycle " << k;
    if (k > 0) {
      EXPECT_LE(ys[k], ys[k - 1]);
    }
  }
  cycle();
  EXPECT_EQ(i32(0), 100'000'000) << "the target is held after the move";
}

TEST_F(Table, AMoveEndsCancelledWhenItsChannelIsTakenOrTheCycleStops) {
  const int x = t.open(0, 4, 0);
  const int y = t.open(4, 4, 0);
  struct Case {
    const char* what;
    void (*interrupt)(SetpointTable&, int, int);
  } cases[] = {
      {"hold", [](SetpointTable& table, int first, int) { table.hold(first, 5); }},
      {"stream", [](SetpointTable& table, int, int second) { const int32_t v = 1; table.push(second, &v, 1); }},
      {"close", [](SetpointTable& table, int first, int) { table.close(first); }},
      {"cycle stops", [](SetpointTable& table, int, int) { table.cancel_moves(); }},
      {"another move", [](SetpointTable& table, int first, int) {
         MoveRequest m;
         m.count = 1;
         m.channel[0] = first;
         m.target[0] = 0;
         m.velocity[0] = m.acceleration[0] = m.jerk[0] = 1e6;
         ASSERT_TRUE(table.request(&m));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!t.valid(x)) {
      ASSERT_EQ(t.open(0, 4, 0), x);
    }
    t.hold(x, 0);
    t.hold(y, 0);
    MoveRequest m = move({{x, 50000}, {y, 50000}}, 100000, 1e6, 1e7);
    ASSERT_TRUE(t.request(&m));
    for (int k = 0; k < 10; ++k) EXPECT_FALSE(cycle());
    const int32_t reached = i32(0);
    EXPECT_GT(reached, 0);
    c.interrupt(t, x, y);
    cycle();  // a move that takes the channel starts here
    EXPECT_EQ(t.state(m.id), MoveState::Cancelled);
    if (std::string(c.what) == "cycle stops") {
      EXPECT_EQ(i32(0), reached) << "the values hold where the move was";
    }
  }
}

TEST_F(Table, RefusesMovesItCannotRun) {
  const int x = t.open(0, 2, 0);
  const int y = t.open(4, 4, 0);
  struct Case {
    const char* what;
    MoveRequest m;
  } cases[] = {
      {"closed channel", move({{5, 1}}, 1, 1, 1)},
      {"channel twice", move({{x, 1}, {x, 2}}, 1, 1, 1)},
      {"target beyond 16 bits", move({{x, 40000}}, 1, 1, 1)},
      {"target not a number", move({{y, NAN}}, 1, 1, 1)},
      {"velocity 0", move({{y, 1}}, 0, 1, 1)},
      {"jerk infinite", move({{y, 1}}, 1, 1, INFINITY)},
      {"no channel", move({}, 1, 1, 1)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(t.request(&c.m));
  }
  EXPECT_EQ(t.state(12345), MoveState::Cancelled) << "an unknown move never reads as done";
}
