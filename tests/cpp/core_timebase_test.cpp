// Time base: deadline arithmetic, expiry, sleep accuracy, timeouts.
#include <gtest/gtest.h>

#include "core/link/datagram.h"
#include "core/link/timebase.h"
#include "core_far_end.h"

namespace velmora {
namespace {

// Converts a TimeValue to one count of microseconds in 64 bits, so seconds times a million cannot
// overflow: {2, 500000} gives 2500000.
int64_t us(const TimeValue& t) { return static_cast<int64_t>(t.sec) * 1000000 + t.usec; }

// Each case checks that carried microseconds move into seconds. In the last case, 4294967295 us is
// 4294 s and 967295 us. Added to 999999 us, that makes 1967294 us, which carries one more second
// and gives {4300, 967294}.
TEST(TimeAdd, NormalisesMicroseconds) {
  struct Case {
    TimeValue start;
    uint32_t add;
    TimeValue want;
  } cases[] = {
      {{10, 999999}, 1, {11, 0}},
      {{10, 0}, 2500000, {12, 500000}},
      {{10, 600000}, 500000, {11, 100000}},
      {{0, 0}, 0, {0, 0}},
      {{5, 999999}, 4294967295u, {5 + 4294 + 1, 967295 + 999999 - 1000000}},
  };
  for (const auto& c : cases) {
    TimeValue r = ecx_time_add(c.start, c.add);
    EXPECT_EQ(r.sec, c.want.sec) << c.add;
    EXPECT_EQ(r.usec, c.want.usec) << c.add;
  }
}

// The do-while checks expiry only after each attempt, so a timer started with 0 must already count
// as expired at its first check.
TEST(Timer, ZeroTimeoutAllowsExactlyOneAttempt) {
  Timer t;
  ecx_timer_start(&t, 0);
  int attempts = 0;
  do {
    ++attempts;
  } while (!ecx_timer_expired(&t));
  EXPECT_EQ(attempts, 1);
}

// Busy-waits on the timer, then measures with the clock that at least the full 3000 us passed.
// Once the timer has expired, the remaining time reads 0, not a negative or wrapped value.
TEST(Timer, ExpiresNotBeforeItsStopTime) {
  Timer t;
  TimeValue start, end;
  ecx_clock_now(&start);
  ecx_timer_start(&t, 3000);
  while (!ecx_timer_expired(&t)) {
  }
  ecx_clock_now(&end);
  EXPECT_GE(us(end) - us(start), 3000);
  EXPECT_EQ(ecx_timer_remaining_us(&t), 0);
}

// The monotonic clock keeps usec inside 0..999999. The wall clock is compared with time(nullptr)
// to within 2 seconds.
TEST(Clock, IsMonotonicAndWallClockIsNearTheSystemTime) {
  TimeValue a, b;
  ecx_clock_now(&a);
  ecx_clock_now(&b);
  EXPECT_GE(us(b), us(a));
  EXPECT_GE(a.usec, 0);
  EXPECT_LT(a.usec, 1000000);
  TimeValue w = ecx_wall_clock_now();
  EXPECT_NEAR(static_cast<double>(w.sec), static_cast<double>(time(nullptr)), 2.0);
}

// After the first clock read the request count is 1. Releasing it and reading again must not raise
// the count.
TEST(Clock, FirstReadRequestsTheTimerResolutionOnce) {
  TimeValue t;
  ecx_clock_now(&t);
  const int requests = ecx_timer_resolution_requests();
  EXPECT_EQ(requests, 1);
  ecx_timer_resolution_release();
  ecx_clock_now(&t);
  EXPECT_EQ(ecx_timer_resolution_requests(), requests);
}

// The durations include 0 and values on both sides of 1000 us. Each sleep returns 1 and lasts at
// least the requested number of microseconds.
TEST(Sleep, LastsAtLeastTheRequestedTime) {
  for (uint32_t d : {0u, 50u, 999u, 1000u, 2500u}) {
    TimeValue a, b;
    ecx_clock_now(&a);
    EXPECT_EQ(ecx_sleep_us(d), 1);
    ecx_clock_now(&b);
    EXPECT_GE(us(b) - us(a), d) << d;
  }
}

// The defaults rise from ret through the 20000 us group to rx_mailbox and state.
TEST(Timeouts, HoldTheirDefaultsInOrder) {
  EXPECT_EQ(g_timeouts.ret, 2000);
  EXPECT_EQ(g_timeouts.safe, 20000);
  EXPECT_EQ(g_timeouts.eeprom, 20000);
  EXPECT_EQ(g_timeouts.tx_mailbox, 20000);
  EXPECT_EQ(g_timeouts.rx_mailbox, 700000);
  EXPECT_EQ(g_timeouts.state, 2000000);
}

struct TimeoutCase {
  int32_t timeout;
  int32_t factor;
  int32_t product;
};

// 1e9 times 3 is 3e9, which is above 2147483647, so the product saturates there. The most negative
// int32 times 3 gives 0, like any negative timeout. A 2^40 timeout converts to the largest uint32.
TEST(Timeouts, NegativeMeansNoWaitAndMultiplesSaturate) {
  const TimeoutCase cases[] = {
      {2000, 3, 6000},
      {-1, 3, 0},
      {0, 3, 0},
      {1'000'000'000, 3, 2147483647},
      {2147483647, 2, 2147483647},
      {-2147483647 - 1, 3, 0},
  };
  for (const TimeoutCase& c : cases) {
    SCOPED_TRACE(c.timeout);
    EXPECT_EQ(ecx_timeout_times(c.timeout, c.factor), c.product);
  }
  EXPECT_EQ(ecx_timeout_us(-1), 0u);
  EXPECT_EQ(ecx_timeout_us(int64_t{1} << 40), 0xFFFFFFFFu);
  // A negative timeout is a deadline that has passed at once, not one 71
  // minutes away.
  Timer t;
  ecx_timer_start(&t, -1);
  EXPECT_TRUE(ecx_timer_expired(&t));
  EXPECT_EQ(ecx_timer_remaining_us(&t), 0);
}

// The far end never answers, so each read can only fail. The first read passes -1 directly. The
// second uses -1 times 3 from the changed default, which gives 0. Both reads still transmit once,
// for 2 transmissions in all. The default is restored before the checks that follow.
TEST(Timeouts, ANegativeTimeoutSendsOnceWithoutWaiting) {
  testing::ScriptedFarEnd far;
  far.silent();
  Port port;
  ASSERT_EQ(ecx_port_open(&port, far.name().c_str(), 0), 1);
  const int32_t saved = g_timeouts.ret;
  g_timeouts.ret = -1;
  TimeValue a, b;
  ecx_clock_now(&a);
  uint8_t d[2] = {};
  EXPECT_LT(ecx_fprd(&port, 0x1001, 0x0130, 2, d, -1), 1);
  EXPECT_LT(ecx_fprd(&port, 0x1001, 0x0130, 2, d, ecx_timeout_times(g_timeouts.ret, 3)), 1);
  ecx_clock_now(&b);
  g_timeouts.ret = saved;
  EXPECT_EQ(far.transmissions(), 2);
  EXPECT_LT(us(b) - us(a), 1'000'000) << "a negative timeout must not wait";
  ecx_port_close(&port);
}

}  // namespace
}  // namespace velmora
