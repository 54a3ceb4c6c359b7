// Time base: a monotonic microsecond clock for every deadline, the wall clock
// for time stamps, an accurate short sleep, and the process-wide timeouts.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>

namespace velmora {

struct TimeValue {
  int32_t sec;
  int32_t usec;  // 0..999999 after normalisation
};

struct Timer {
  TimeValue stop;
};

// Default durations (µs) of the core's waits. One process-wide instance,
// read afresh at every use so that a change applies to the next wait of
// every master; any thread may change a field while others wait.
struct Timeouts {
  std::atomic<int32_t> ret;         // one datagram exchange; retransmission period
  std::atomic<int32_t> safe;        // the broadcast that counts the slaves
  std::atomic<int32_t> eeprom;      // one EEPROM (SII) access
  std::atomic<int32_t> tx_mailbox;  // waiting for a free write mailbox
  std::atomic<int32_t> rx_mailbox;  // waiting for a mailbox answer
  std::atomic<int32_t> state;       // waiting for slaves to reach a state
};

extern Timeouts g_timeouts;

// Monotonic time since an arbitrary origin. Always returns 1.
int ecx_clock_now(TimeValue* out);
// Seconds and microseconds since 1970-01-01 00:00:00 UTC.
TimeValue ecx_wall_clock_now();
// Returns once at least `usec` µs have passed: whole milliseconds are slept in
// the operating system, the remainder is spun on the monotonic clock.
int ecx_sleep_us(uint32_t usec);

// The monotonic clock in nanoseconds (the clock of every deadline).
int64_t ecx_monotonic_ns();
// Sleeps until the monotonic clock reads `deadline_ns` (an absolute
// deadline, so that a late wake-up does not shift the next one); returns at
// once when it has passed.
void ecx_sleep_until_ns(int64_t deadline_ns);

// `t` + `usec`, normalised.
TimeValue ecx_time_add(TimeValue t, uint32_t usec);
// a >= b
inline bool ecx_time_reached(const TimeValue& now, const TimeValue& stop) {
  return now.sec > stop.sec || (now.sec == stop.sec && now.usec >= stop.usec);
}

// A timeout as the waits use it: negative counts as 0 (one attempt, no
// wait), and nothing beyond what a timer can hold.
inline uint32_t ecx_timeout_us(int64_t timeout_us) {
  return static_cast<uint32_t>(
      std::clamp<int64_t>(timeout_us, 0, std::numeric_limits<uint32_t>::max()));
}
// `factor` times a timeout, for the waits that take a multiple of one:
// negative counts as 0 and the product saturates instead of wrapping.
inline int32_t ecx_timeout_times(int32_t timeout_us, int32_t factor) {
  const int64_t product = static_cast<int64_t>(std::max(0, timeout_us)) * std::max(0, factor);
  return static_cast<int32_t>(std::min<int64_t>(product, std::numeric_limits<int32_t>::max()));
}

// Starts a deadline `timeout_us` from now (negative: now).
inline void ecx_timer_start(Timer* timer, int64_t timeout_us) {
  TimeValue now;
  ecx_clock_now(&now);
  timer->stop = ecx_time_add(now, ecx_timeout_us(timeout_us));
}

inline bool ecx_timer_expired(const Timer* timer) {
  TimeValue now;
  ecx_clock_now(&now);
  return ecx_time_reached(now, timer->stop);
}

// Microseconds from now until the timer's stop time; 0 once it has expired.
int64_t ecx_timer_remaining_us(const Timer* timer);

// Timer-resolution hooks. Linux timers already resolve far below 1 ms, so
// both are bookkeeping only; they keep the points where the system asks for
// and gives back a fine timer resolution.
void ecx_timer_resolution_request();
void ecx_timer_resolution_release();
// Number of resolution requests made in this process (the first clock read makes one).
int ecx_timer_resolution_requests();

}  // namespace velmora
