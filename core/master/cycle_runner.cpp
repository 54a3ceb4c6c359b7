/*
 * Runs one master's cyclic process-data exchange on its own thread and keeps the statistics and
 * the distributed-clock alignment for it. start() holds control_ while it fixes the settings,
 * resets the PI controller and the counts, and launches thread_main, which calls run(). run()
 * sleeps to absolute deadlines, calls exchange() for the locked send, the unlocked wait and the
 * locked collect, and records how far each start interval strayed from its deadline interval. It
 * then moves the deadline by one period plus the PI correction. The runner thread is the only
 * writer of the counts and the histogram, so reset_stats() while running only raises reset_, and
 * run() clears them at its next cycle.
 */
#include "core/master/cycle_runner.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/link/timebase.h"
#include "core/master/processdata.h"

namespace velmora {
namespace {

// The longest the runner sleeps without looking whether it was asked to
// stop: stop() returns within this (plus one exchange) at any period.
constexpr int64_t kStopSliceNs = 5'000'000;

// Holds the exchange lock, when there is one, for one step.
class StepLock {
 public:
  // A null mutex means the steps run without locking.
  explicit StepLock(std::recursive_mutex* mu) : mu_(mu) {
    if (mu_) mu_->lock();
  }
  ~StepLock() {
    if (mu_) mu_->unlock();
  }
  StepLock(const StepLock&) = delete;
  StepLock& operator=(const StepLock&) = delete;

 private:
  std::recursive_mutex* mu_;
};

void bump(std::atomic<uint64_t>& counter, uint64_t by = 1) {
  // The runner thread is the only writer: no read-modify-write needed.
  counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

}  // namespace

// ---- histogram ----

int PeriodHistogram::bucket_of(int64_t ns) {
  // Negative values fall into bucket 0, and 0..31 each get their own bucket.
  if (ns < kSub) return ns < 0 ? 0 : static_cast<int>(ns);
  const auto v = static_cast<uint64_t>(ns);
  // bit_width is 6 for 32..63 and 7 for 64..127, so each octave spans one power of two, split into
  // kSub steps of 2^octave.
  const int octave = static_cast<int>(std::bit_width(v)) - 6;  // 0 for 32..63
  // Octave 36 needs bit_width 42, so values from 2^41 ns on all land in the last bucket, kBuckets
  // - 1 = 1183.
  if (octave >= kOctaves) return kBuckets - 1;
  // Example: 100 ns has bit_width 7, so octave 1 and 100 >> 1 = 50, giving bucket 32 + 32 + 18 =
  // 82.
  return kSub + octave * kSub + static_cast<int>((v >> octave) - kSub);
}

int64_t PeriodHistogram::bucket_low(int bucket) {
  if (bucket < kSub) return bucket;
  const int octave = (bucket - kSub) / kSub;
  // Inverse of bucket_of: bucket 82 has octave 1 and (32 + 18) << 1 = 100 as its low edge, with
  // width 2, so it covers 100..101.
  return static_cast<int64_t>(kSub + (bucket - kSub) % kSub) << octave;
}

int64_t PeriodHistogram::bucket_width(int bucket) {
  return bucket < kSub ? 1 : int64_t{1} << ((bucket - kSub) / kSub);
}

void PeriodHistogram::record(int64_t ns) {
  if (ns < 0) ns = 0;
  std::atomic<uint64_t>& c = counts_[static_cast<std::size_t>(bucket_of(ns))];
  c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  total_.store(total_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (ns > max_.load(std::memory_order_relaxed)) max_.store(ns, std::memory_order_relaxed);
}

void PeriodHistogram::clear() {
  for (auto& c : counts_) c.store(0, std::memory_order_relaxed);
  total_.store(0, std::memory_order_relaxed);
  max_.store(0, std::memory_order_relaxed);
}

int64_t PeriodHistogram::quantile(double q) const {
  uint64_t total = 0;
  for (const auto& c : counts_) total += c.load(std::memory_order_relaxed);
  if (total == 0) return 0;
  q = std::clamp(q, 0.0, 1.0);
  // Rank of the wanted value counted from 1. For example, 10 values at q = 0.5 give rank 5, and q
  // = 0 still asks for the first value.
  const auto rank = std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(q * static_cast<double>(total))));
  uint64_t seen = 0;
  const int64_t top = max();
  for (int b = 0; b < kBuckets; ++b) {
    seen += counts_[static_cast<std::size_t>(b)].load(std::memory_order_relaxed);
    if (seen >= rank) return std::min(top, bucket_low(b) + bucket_width(b) / 2);
  }
  // Reached only when the counts shrink between the two passes, as with a clear running at the
  // same time.
  return top;
}

// ---- DC alignment ----

int64_t SyncPi::phase_error(int64_t dc_time) const {
  // C++ % keeps the sign of the dividend, so a negative remainder is moved into [0, cycle) on the
  // next line.
  int64_t e = (dc_time - shift_ns - offset_ns) % cycle_ns;
  if (e < 0) e += cycle_ns;
  // Example with cycle 1,000,000 and shift and offset 0: dc_time 3,100,000 gives +100,000 (late),
  // and 3,900,000 gives 900,000, which folds to -100,000 (early).
  return e > cycle_ns / 2 ? e - cycle_ns : e;
}

int64_t SyncPi::update(int64_t dc_time) {
  const int64_t e = phase_error(dc_time);
  error_ns = e;
  const double next_integral = integral + static_cast<double>(e);
  // A late frame gives a negative correction, so the next deadline comes sooner. Example: e =
  // 100,000 with an empty integral gives -(20,000 + 2,000) = -22,000 ns.
  double u = -(kp * static_cast<double>(e) + ki * next_integral);
  const auto limit = static_cast<double>(limit_ns);
  // The integral is committed only when the unclamped output fits within ±limit_ns.
  if (u >= -limit && u <= limit)
    integral = next_integral;  // no wind-up while the correction is limited
  else
    u = std::clamp(u, -limit, limit);
  // Halves to even, as Python's round().
  return static_cast<int64_t>(std::nearbyint(u));
}

// ---- runner ----

CycleRunner::CycleRunner(MasterContext* context, std::recursive_mutex* exchange_lock)
    : context_(context), lock_(exchange_lock) {
  ecx_notifier_open(&notifier_);
  ecx_notifier_open(&moves_notifier_);
}

CycleRunner::~CycleRunner() {
  // The thread is stopped before the notifiers are closed, because the thread and stop() both
  // signal them.
  stop();
  ecx_notifier_close(&notifier_);
  ecx_notifier_close(&moves_notifier_);
}

ThreadStart CycleRunner::start(const CycleSettings& settings) {
  const std::lock_guard<std::mutex> guard(control_);
  // A second start while the thread runs keeps the old settings.
  if (running()) return ThreadStart::Started;
  // Reaps a thread that left run() on its own, so the handle can be reused.
  ecx_thread_join(&thread_);  // one that ended by itself
  settings_ = settings;
  // A zero period would make phase_error's % and run()'s missed-period division divide by zero.
  if (settings_.period_ns <= 0) settings_.period_ns = 1;
  if (settings_.receive_timeout_us <= 0)
    settings_.receive_timeout_us = static_cast<int>(std::clamp<int64_t>(settings_.period_ns / 2000, 1, 2000));
  pi_ = SyncPi{};
  pi_.cycle_ns = settings_.period_ns;
  pi_.offset_ns = settings_.dc_offset_ns;
  pi_.shift_ns = settings_.dc_shift_ns;
  // A correction can shift one period by at most a quarter of it.
  pi_.limit_ns = settings_.period_ns / 4;
  clear_stats();
  last_wkc_.store(0, std::memory_order_relaxed);
  dc_error_ns_.store(0, std::memory_order_relaxed);
  reset_.store(false, std::memory_order_relaxed);
  stop_.store(false, std::memory_order_release);
  // Drop notices a previous run left.
  ecx_notifier_wait(&notifier_, 0);
  // Set before the thread starts, so running() is already true for any caller, and taken back if
  // the launch fails.
  running_.store(true, std::memory_order_release);
  const ThreadStart r = ecx_thread_start(&thread_, &CycleRunner::thread_main, this, settings_.thread);
  if (r != ThreadStart::Started) running_.store(false, std::memory_order_release);
  else generation_.fetch_add(1, std::memory_order_acq_rel);
  return r;
}

void CycleRunner::stop() {
  const std::lock_guard<std::mutex> guard(control_);
  // Returns at once when no thread handle is joinable.
  if (!thread_.joinable) return;
  // sleep_until sees the flag within one kStopSliceNs slice, and run() then leaves its loop after
  // the exchange in progress.
  stop_.store(true, std::memory_order_release);
  ecx_thread_join(&thread_);
  running_.store(false, std::memory_order_release);
  // Wakes wait_notice callers, which would otherwise sleep out their timeout.
  ecx_notifier_signal(&notifier_);
}

void CycleRunner::reset_stats() {
  if (running())
    reset_.store(true, std::memory_order_release);
  else
    clear_stats();
}

void CycleRunner::clear_stats() {
  for (auto* c : {&cycles_, &lost_, &wkc_mismatch_, &overruns_}) c->store(0, std::memory_order_relaxed);
  period_errors_.clear();
}

uint64_t CycleRunner::wait_notice(int64_t timeout_us) { return ecx_notifier_wait(&notifier_, timeout_us); }

uint64_t CycleRunner::wait_moves(int64_t timeout_us) { return ecx_notifier_wait(&moves_notifier_, timeout_us); }

void CycleRunner::thread_main(void* self) { static_cast<CycleRunner*>(self)->run(); }

// Returns false as soon as stop is asked. Example: a deadline 12 ms away is slept as 5 ms, 5 ms
// and 2 ms, with the flag checked before each slice.
bool CycleRunner::sleep_until(int64_t deadline_ns) {
  for (;;) {
    if (stop_.load(std::memory_order_acquire)) return false;
    const int64_t now = ecx_monotonic_ns();
    if (now >= deadline_ns) return true;
    ecx_sleep_until_ns(std::min(deadline_ns, now + kStopSliceNs));
  }
}

bool CycleRunner::exchange(int64_t* correction_ns) {
  MasterContext* c = context_;
  int pushed = 0;
  {
    const StepLock guard(lock_);
    // The master was closed under the runner (its owner stops it first,
    // but a start may slip in between): the thread ends.
    if (!c->port->link) return false;
    const GroupRecord& g = c->group_table[0];
    // Output datagram hits count twice. Example: wkc_outputs 3 and wkc_inputs 2 give 3*2 + 2 = 8.
    expected_wkc_.store(g.wkc_outputs * 2 + g.wkc_inputs, std::memory_order_relaxed);
    // Setpoints go into the IO map under the lock before the send, with the period passed in
    // seconds.
    if (setpoints_.write(g.io_map, g.io_map_bytes, static_cast<double>(settings_.period_ns) * 1e-9))
      ecx_notifier_signal(&moves_notifier_);
    ecx_send_processdata(c, settings_.overlap ? 1 : 0);
    // Read under the same lock as the send, so it counts the frames of this cycle.
    pushed = c->index_stack->pushed;
  }
  // The lock is released during the wait, so the application's setters and getters are blocked
  // only during the two short steps.
  const int answered = ecx_wait_processdata(c, settings_.receive_timeout_us);
  int wkc = 0;
  int64_t dc_time = 0;
  {
    const StepLock guard(lock_);
    wkc = ecx_collect_processdata(c);
    dc_time = *c->dc_time;
  }
  bump(cycles_);
  last_wkc_.store(wkc, std::memory_order_relaxed);
  // A cycle that pushed no frame also counts as lost. A working-counter mismatch is only judged
  // once every frame came back.
  const bool complete = pushed > 0 && answered == pushed;
  if (!complete)
    bump(lost_);
  else if (wkc != expected_wkc_.load(std::memory_order_relaxed))
    bump(wkc_mismatch_);
  *correction_ns = 0;
  // The controller sees only dc_time values from complete cycles. Otherwise the correction stays 0
  // and the period is unchanged.
  if (settings_.dc && complete) {
    *correction_ns = pi_.update(dc_time);
    dc_error_ns_.store(pi_.error_ns, std::memory_order_relaxed);
  }
  return true;
}

void CycleRunner::run() {
  ecx_thread_fine_timer_slack();
  const int64_t period = settings_.period_ns;
  // The deadline starts at now, so the first cycle runs without sleeping.
  int64_t deadline = ecx_monotonic_ns();
  int64_t previous_start = -1, previous_deadline = 0;
  uint32_t since_notice = 0;
  while (sleep_until(deadline)) {
    const int64_t start = ecx_monotonic_ns();
    if (reset_.exchange(false, std::memory_order_acq_rel)) {
      clear_stats();
      // After a reset, one cycle records no period error, so no interval spans the reset.
      previous_start = -1;
    }
    if (previous_start >= 0) {
      // The deadline gap includes the PI correction, so deliberate shifts are not counted as
      // error. Example: deadlines 1,000,000 apart and starts 1,030,000 apart record 30,000.
      const int64_t error = (start - previous_start) - (deadline - previous_deadline);
      period_errors_.record(error < 0 ? -error : error);
    }
    previous_start = start;
    previous_deadline = deadline;
    int64_t correction = 0;
    if (!exchange(&correction)) break;
    int64_t next = deadline + period + correction;
    const int64_t now = ecx_monotonic_ns();
    if (next <= now) {
      // The cycle ran past the next deadline: the periods that went by are
      // skipped, not caught up in a burst.
      const int64_t missed = (now - next) / period + 1;
      bump(overruns_, static_cast<uint64_t>(missed));
      next += missed * period;
    }
    deadline = next;
    // A notify_every of 0 disables the notices.
    if (settings_.notify_every && ++since_notice >= settings_.notify_every) {
      since_notice = 0;
      ecx_notifier_signal(&notifier_);
    }
  }
  {
    // No cycle moves them on: the moves end here, the values hold.
    const StepLock guard(lock_);
    // Reached both after stop() and when exchange() found the port closed. In the second case the
    // handle stays joinable until stop() or the next start().
    setpoints_.cancel_moves();
  }
  // running_ drops only after the moves are cancelled, and then both kinds of waiter are woken.
  running_.store(false, std::memory_order_release);
  ecx_notifier_signal(&notifier_);
  ecx_notifier_signal(&moves_notifier_);
}

}  // namespace velmora
