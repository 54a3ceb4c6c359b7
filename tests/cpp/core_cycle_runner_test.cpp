// The cycle runner against a virtual segment: counting, the lock it holds,
// notices and stopping; its histogram and its DC controller on literal values.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/config/config_init.h"
#include "core/config/iomap.h"
#include "core/link/timebase.h"
#include "core/master/cycle_runner.h"
#include "core/master/processdata.h"
#include "core/master/state.h"
#include "core_sim_master.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::SimMaster;

TEST(PeriodHistogram, BucketsAreExactBelow32NsThen32PerPowerOfTwo) {
  struct Case {
    int64_t ns, low, width;
  } cases[] = {
      {0, 0, 1},          {31, 31, 1},          {32, 32, 1},           {63, 63, 1},
      {64, 64, 2},        {65, 64, 2},          {1000, 992, 16},       {1'000'000, 999'424, 16384},
      {-5, 0, 1},
  };
  for (const Case& c : cases) {
    const int b = PeriodHistogram::bucket_of(c.ns);
    EXPECT_EQ(PeriodHistogram::bucket_low(b), c.low) << c.ns;
    EXPECT_EQ(PeriodHistogram::bucket_width(b), c.width) << c.ns;
  }
  // Beyond 2^41 ns everything shares the last bucket.
  EXPECT_EQ(PeriodHistogram::bucket_of(int64_t{1} << 50), PeriodHistogram::kBuckets - 1);
}

TEST(PeriodHistogram, QuantilesWithinThreePercentAndTheExactMaximum) {
  auto h = std::make_unique<PeriodHistogram>();
  EXPECT_EQ(h->quantile(0.5), 0);
  for (int64_t us = 1; us <= 1000; ++us) h->record(us * 1000);
  h->record(7'654'321);
  EXPECT_EQ(h->count(), 1001u);
  EXPECT_EQ(h->max(), 7'654'321);
  EXPECT_NEAR(static_cast<double>(h->quantile(0.5)), 501'000, 501'000 * 0.03);
  EXPECT_NEAR(static_cast<double>(h->quantile(0.99)), 991'000, 991'000 * 0.03);
  EXPECT_EQ(h->quantile(1.0), 7'654'321);
  h->clear();
  EXPECT_EQ(h->count(), 0u);
  EXPECT_EQ(h->max(), 0);
}

// The values velmora.dc.SyncAligner gives for the same inputs.
TEST(SyncPi, GivesWhatTheAlignerOfVelmoraDcGives) {
  SyncPi pi;
  pi.cycle_ns = 1'000'000;
  pi.offset_ns = -200'000;
  pi.shift_ns = 50'000;
  pi.limit_ns = 250'000;
  struct Step {
    int64_t dc_time, correction, error;
  } steps[] = {
      {1'000'000'470'000, 83'600, -380'000},  {1'000'001'400'000, 106'600, -450'000},
      {1'000'002'360'123, 124'373, -489'877}, {1'000'003'320'000, -77'002, 470'000},
      {1'000'004'999'999, -16'002, 149'999},  {1'000'005'850'000, 13'998, 0},
      {1'000'006'850'001, 13'997, 1},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(pi.update(s.dc_time), s.correction) << s.dc_time;
    EXPECT_EQ(pi.error_ns, s.error) << s.dc_time;
  }
  // Limited corrections do not wind the integral up.
  SyncPi limited;
  limited.limit_ns = 50'000;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limited.update(10'400'000), -50'000);
  EXPECT_EQ(limited.update(10'000'000), 0);
  // Rounding as Python's round().
  SyncPi small;
  EXPECT_EQ(small.update(1'000'000'002), 0);
  EXPECT_EQ(small.update(1'000'000'007), -2);
  EXPECT_EQ(small.update(999'999'997), 0);
}

struct Runner : ::testing::Test {
  SimMaster m;
  std::recursive_mutex lock;
  std::unique_ptr<CycleRunner> runner;

  void SetUp() override {
    for (const char* d : {"ek1100", "el2004", "el2889"}) m.add(d);
    ASSERT_TRUE(m.open());
    ASSERT_EQ(ecx_config_init(m.c, false), 3);
    ASSERT_GT(ecx_config_map(m.c, m.storage->io_map.data(), m.storage->io_map.size()), 0);
    ASSERT_EQ(ecx_state_check(m.c, 0, EC_STATE_SAFE_OP, 500000), EC_STATE_SAFE_OP);
    runner = std::make_unique<CycleRunner>(m.c, &lock);
  }
  void TearDown() override { runner->stop(); }
  int expected() const { return m.storage->groups[0].wkc_outputs * 2 + m.storage->groups[0].wkc_inputs; }
  CycleSettings every_us(int64_t us) {
    CycleSettings s;
    s.period_ns = us * 1000;
    return s;
  }
  void wait_for_cycles(uint64_t n) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (runner->cycles() < n) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "only " << runner->cycles() << " cycles";
      std::this_thread::sleep_for(1ms);
    }
  }
};

TEST_F(Runner, CountsLostAnswersApartFromShortWorkingCounters) {
  ASSERT_EQ(runner->start(every_us(500)), ThreadStart::Started);
  wait_for_cycles(20);
  EXPECT_EQ(runner->last_wkc(), expected());
  EXPECT_EQ(runner->lost() + runner->wkc_mismatch(), 0u);
  m.segment->drop_next(3);
  const uint64_t at = runner->cycles();
  wait_for_cycles(at + 20);
  EXPECT_EQ(runner->lost(), 3u);
  EXPECT_EQ(runner->wkc_mismatch(), 0u);
  m.segment->set_silent(2, true);
  wait_for_cycles(runner->cycles() + 10);
  EXPECT_EQ(runner->lost(), 3u);
  EXPECT_GE(runner->wkc_mismatch(), 9u);
  EXPECT_LT(runner->last_wkc(), expected());
  runner->stop();
  EXPECT_FALSE(runner->running());
  const uint64_t cycles = runner->cycles();
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(runner->cycles(), cycles);
  // Every index is back once the runner has stopped.
  for (int i = 0; i < EC_MAXBUF; ++i) EXPECT_EQ(m.storage->port.states[i].load(), Empty) << i;
}

// The runner copies under the lock and waits for the answers without it:
// with each answer 300 us on its way, the lock is still free nearly always
// (a runner that held it while waiting would leave it free 70 % of the time
// at most; slow copies under ThreadSanitizer leave it free some 88 %).
TEST_F(Runner, HoldsTheExchangeLockForTheCopiesOnly) {
  m.segment->set_delay_us(300);
  ASSERT_EQ(runner->start(every_us(1000)), ThreadStart::Started);  // answers awaited up to 500 us
  wait_for_cycles(5);
  int tries = 0, free = 0;
  const int64_t end = ecx_monotonic_ns() + 100'000'000;
  while (ecx_monotonic_ns() < end) {
    ++tries;
    if (lock.try_lock()) {
      ++free;
      lock.unlock();
    }
    std::this_thread::sleep_for(20us);
  }
  EXPECT_GT(free, tries * 8 / 10) << free << " of " << tries;
  // Held by someone else, the lock holds the cycle at its next copy.
  lock.lock();
  std::this_thread::sleep_for(5ms);  // the runner reaches the lock
  const uint64_t held = runner->cycles();
  std::this_thread::sleep_for(20ms);
  EXPECT_LE(runner->cycles(), held + 1);
  lock.unlock();
  wait_for_cycles(held + 5);
  EXPECT_EQ(runner->lost(), 0u);
}

TEST_F(Runner, NoticesEveryNCyclesAndOneAtTheStop) {
  CycleSettings s = every_us(200);
  s.notify_every = 5;
  ASSERT_EQ(runner->start(s), ThreadStart::Started);
  EXPECT_GE(runner->wait_notice(2'000'000), 1u);
  wait_for_cycles(50);
  const uint64_t notices = runner->wait_notice(0);
  EXPECT_GE(notices, 1u);
  EXPECT_LE(notices, runner->cycles() / 5);
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    runner->stop();
  });
  // The waiter learns of the stop without waiting out its timeout.
  const auto t0 = std::chrono::steady_clock::now();
  while (runner->running()) runner->wait_notice(10'000'000);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  stopper.join();
}

// A long period does not keep stop() waiting: the runner sleeps in slices.
TEST_F(Runner, StopsWithoutWaitingOutALongPeriod) {
  ASSERT_EQ(runner->start(every_us(10'000'000)), ThreadStart::Started);
  wait_for_cycles(1);
  const auto t0 = std::chrono::steady_clock::now();
  runner->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(runner->cycles(), 1u);
  // And starts again, counting afresh.
  ASSERT_EQ(runner->start(every_us(500)), ThreadStart::Started);
  EXPECT_EQ(runner->generation(), 2u);
  wait_for_cycles(3);
}

TEST_F(Runner, RefusesAPriorityOutsideSchedFifosRangeAndACpuItMayNotUse) {
  CycleSettings s = every_us(1000);
  s.thread.priority = 100;
  EXPECT_EQ(runner->start(s), ThreadStart::PriorityOutOfRange);
  s.thread.priority = 0;
  s.thread.cpu = CPU_SETSIZE + 1;
  EXPECT_EQ(runner->start(s), ThreadStart::CpuUnavailable);
  EXPECT_FALSE(runner->running());
}

}  // namespace
}  // namespace velmora
