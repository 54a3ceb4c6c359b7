// Faults on the answers' way back: a fraction delayed by a random time from
// a range, a fraction delivered twice; both reproducible by seed, and the
// bridge delivers what the segment decides.
#include <chrono>
#include <functional>
#include <thread>

#include "core/link/link.h"
#include "sim/bridge/attach.h"
#include "sim_frame.h"

namespace velmora::sim::test {
namespace {

// Each answer's injected time under one of the random faults: -1 when the
// answer was spared.
struct TimedFaultCase {
  // Label shown by SCOPED_TRACE when a check inside the case fails.
  const char* what;
  // Switches the fault on for the given segment, seeded so that a run can be repeated.
  std::function<void(Segment&, uint64_t seed)> inject;
  std::function<int64_t(const Segment::Answer&)> time_of;
  // Picks the stats counter that must equal the number of answers the fault hit.
  std::function<uint64_t(const Segment::Stats&)> counted;
};

// A fresh one-slave line per call means two calls with the same seed start from identical state;
// 2000 BRD frames go through, none may be dropped, and the fault counter must match the hits found
// in the answers.
std::vector<int64_t> answer_times(const TimedFaultCase& c, uint64_t seed) {
  Line line({"el2004"});
  line.seg.set_delay_us(50);  // a fixed delay stays under the random one
  c.inject(line.seg, seed);
  std::vector<int64_t> times;
  for (int i = 0; i < 2000; ++i) {
    std::vector<uint8_t> f = build_frame({{wire::BRD, 0, 0x0000, {0}}});
    const Segment::Answer a = line.seg.process(f.data(), f.size());
    EXPECT_EQ(a.end, 0);
    times.push_back(c.time_of(a));
  }
  const long hit = std::count_if(times.begin(), times.end(), [](int64_t t) { return t >= 0; });
  // Every hit must be counted exactly once and every spared answer not at all.
  EXPECT_EQ(c.counted(line.seg.stats()), static_cast<uint64_t>(hit));
  return times;
}

TEST(SimAnswerFaults, RandomDelaysAndDuplicatesHitAFractionWithTimesFromTheRange) {
  const std::vector<TimedFaultCase> cases = {
      {"delay", [](Segment& s, uint64_t seed) { s.delay_fraction(0.25, 100, 900, seed); },
       [](const Segment::Answer& a) { return a.delay_us == 50 ? int64_t{-1} : a.delay_us - 50; },
       [](const Segment::Stats& s) { return s.frames_delayed; }},
      {"duplicate", [](Segment& s, uint64_t seed) { s.duplicate_fraction(0.25, 100, 900, seed); },
       [](const Segment::Answer& a) { return a.duplicate_delay_us; },
       [](const Segment::Stats& s) { return s.frames_duplicated; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<int64_t> a = answer_times(c, 42);
    const long hit = std::count_if(a.begin(), a.end(), [](int64_t t) { return t >= 0; });
    // A fraction of 0.25 over 2000 answers expects about 500 hits; 400 to 600 allows for random
    // spread.
    EXPECT_GT(hit, 400);
    EXPECT_LT(hit, 600);
    // Start outside the 100 to 900 range so that the first hit sets both bounds.
    int64_t lo = 1'000'000, hi = -1;
    for (int64_t t : a)
      if (t >= 0) lo = std::min(lo, t), hi = std::max(hi, t);
    EXPECT_GE(lo, 100);
    EXPECT_LT(lo, 200) << "the range is used from its start";
    EXPECT_LE(hi, 900);
    EXPECT_GT(hi, 800) << "and to its end";
    EXPECT_EQ(a, answer_times(c, 42)) << "the same seed, the same answers";
    EXPECT_NE(a, answer_times(c, 43));
  }
}

TEST(SimAnswerFaults, FractionZeroStopsAndDroppedAnswersAreNeitherDelayedNorDuplicated) {
  Line line({"el2004"});
  // Fraction 1.0 with equal bounds makes every answer hit with exactly that time: a 300 us delay
  // and a copy after 10 us.
  line.seg.delay_fraction(1.0, 300, 300, 7);
  line.seg.duplicate_fraction(1.0, 10, 10, 7);
  std::vector<uint8_t> f = build_frame({{wire::BRD, 0, 0x0000, {0}}});
  Segment::Answer a = line.seg.process(f.data(), f.size());
  // No fixed delay is set on this line, so the delay is the injected 300 alone.
  EXPECT_EQ(a.delay_us, 300);
  EXPECT_EQ(a.duplicate_delay_us, 10);
  line.seg.drop_next(1);
  a = line.seg.process(f.data(), f.size());
  EXPECT_EQ(a.end, -1);
  // Still 1 after the dropped answer: a dropped answer is neither delayed nor duplicated.
  EXPECT_EQ(line.seg.stats().frames_delayed, 1u);
  EXPECT_EQ(line.seg.stats().frames_duplicated, 1u);
  // Fraction 0 switches each fault off; no seed is passed here.
  line.seg.delay_fraction(0, 300, 300);
  line.seg.duplicate_fraction(0, 10, 10);
  a = line.seg.process(f.data(), f.size());
  // 0 means no delay and -1 means no duplicate.
  EXPECT_EQ(a.delay_us, 0);
  EXPECT_EQ(a.duplicate_delay_us, -1);
}

// The bridge delivers a duplicated answer twice, the copy after its delay.
TEST(SimAnswerFaults, BridgeDeliversTheDuplicateAfterItsDelay) {
  auto seg = std::make_shared<Segment>();
  seg->append(device("el2004"), {});
  Bridge bridge(seg);
  const std::string name = free_adapter_name();
  ASSERT_TRUE(bridge.attach(0, name));
  auto link = link_open(name.c_str());
  ASSERT_TRUE(link);
  // Every answer gets a copy 20 ms after it.
  seg->duplicate_fraction(1.0, 20'000, 20'000);
  const std::vector<uint8_t> f = build_frame({{wire::BRD, 0, 0x0000, {0}}});
  ASSERT_EQ(link->send(f.data(), static_cast<int>(f.size())), 0);
  std::vector<uint8_t> back(wire::kMaxFrameBytes);
  const int cap = static_cast<int>(back.size());
  // The original answer arrives at once, as long as the frame that was sent.
  EXPECT_EQ(link->receive(back.data(), cap), static_cast<int>(f.size()));
  EXPECT_EQ(link->receive(back.data(), cap), 0) << "the copy is not due yet";
  // 25 ms outlasts the 20 ms delay of the copy.
  std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(link->receive(back.data(), cap), static_cast<int>(f.size()));
  back.resize(f.size());
  // The copy carries the processed frame, with the single slave's count of 1.
  EXPECT_EQ(parse_frame(back).at(0).wkc, 1);
  EXPECT_EQ(link->receive(back.data(), cap), 0) << "twice, not more";
}

}  // namespace
}  // namespace velmora::sim::test
