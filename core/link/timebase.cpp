// Linux time base: CLOCK_MONOTONIC for deadlines, CLOCK_REALTIME for stamps,
// nanosleep for the whole milliseconds of a sleep, clock_nanosleep for sleeps
// to an absolute deadline.
#include "core/link/timebase.h"

#include "core/link/batch.h"

#include <time.h>

#include <atomic>
#include <cerrno>

namespace velmora {

Timeouts g_timeouts = {2000, 20000, 20000, 20000, 700000, 2000000};

namespace {
std::atomic<bool> g_clock_ready{false};
std::atomic<int> g_resolution_requests{0};
std::atomic<int> g_resolution_held{0};

TimeValue split_us(int64_t us) {
  TimeValue t;
  t.sec = static_cast<int32_t>(us / 1000000);
  t.usec = static_cast<int32_t>(us - static_cast<int64_t>(t.sec) * 1000000);
  return t;
}
}  // namespace

void ecx_timer_resolution_request() {
  g_resolution_requests.fetch_add(1, std::memory_order_relaxed);
  g_resolution_held.store(1, std::memory_order_relaxed);
}

void ecx_timer_resolution_release() { g_resolution_held.store(0, std::memory_order_relaxed); }

int ecx_timer_resolution_requests() { return g_resolution_requests.load(std::memory_order_relaxed); }

int ecx_clock_now(TimeValue* out) {
  // First read in the process: ask for the fine timer resolution once.
  // Two threads racing here both ask; that is harmless.
  if (!g_clock_ready.load(std::memory_order_relaxed)) {
    ecx_timer_resolution_request();
    g_clock_ready.store(true, std::memory_order_relaxed);
  }
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  *out = split_us(static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000);
  return 1;
}

TimeValue ecx_wall_clock_now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return split_us(static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000);
}

int64_t ecx_monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void ecx_sleep_until_ns(int64_t deadline_ns) {
  if (deadline_ns <= 0) return;
  const timespec at{static_cast<time_t>(deadline_ns / 1000000000), static_cast<long>(deadline_ns % 1000000000)};
  // A signal cuts the sleep short: sleep again to the same deadline.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

TimeValue ecx_time_add(TimeValue t, uint32_t usec) {
  TimeValue r;
  r.sec = t.sec + static_cast<int32_t>(usec / 1000000u);
  r.usec = t.usec + static_cast<int32_t>(usec % 1000000u);
  if (r.usec >= 1000000) {
    r.usec -= 1000000;
    r.sec += 1;
  }
  return r;
}

int64_t ecx_timer_remaining_us(const Timer* timer) {
  TimeValue now;
  ecx_clock_now(&now);
  int64_t left = (static_cast<int64_t>(timer->stop.sec) - now.sec) * 1000000 +
                 (timer->stop.usec - now.usec);
  return left > 0 ? left : 0;
}

int ecx_sleep_us(uint32_t usec) {
  if (ecx_in_batch()) {
    // A task of a batch pauses; the other tasks go on meanwhile.
    ecx_batch_pause(usec);
    return 1;
  }
  TimeValue now;
  ecx_clock_now(&now);
  const TimeValue target = ecx_time_add(now, usec);
  if (usec >= 1000) {
    timespec req{static_cast<time_t>(usec / 1000000u),
                 static_cast<long>((usec / 1000u) % 1000u) * 1000000L};
    while (nanosleep(&req, &req) == -1 && errno == EINTR) {
    }
  }
  do {
    ecx_clock_now(&now);
  } while (!ecx_time_reached(now, target));
  return 1;
}

}  // namespace velmora
