// The cycle runner: a native thread that exchanges a master's process data
// every period. It sleeps to absolute deadlines on the monotonic clock, may
// run at a real-time priority on a CPU of its own, counts lost frames and
// working counter mismatches, keeps the period errors in a fixed histogram
// and, with distributed clocks, moves its deadlines so that the frames keep
// a fixed offset to SYNC0. It never touches the interpreter of the program
// that started it; the storage is all in the runner object.
//
// Each cycle: send step (the outputs of the IO map into the frames), wait
// for the answers, collect step (the inputs into the IO map). The send and
// collect steps run under `exchange_lock` (the binding's per-master cycle
// lock, which the slaves' output setter and input getter also take), so an
// application never writes half an image into one cycle's frames nor reads
// inputs of two cycles; the wait and the sleep run without it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/link/thread.h"
#include "core/master/context.h"
#include "core/master/setpoints.h"

namespace velmora {

// Counts of non-negative nanosecond values: exact below 32 ns, then 32
// buckets per power of two (at most 3 % wide) up to 2^41 ns (beyond: the
// last bucket); the largest value exactly. One thread records, any thread
// reads; a reading taken while values arrive may miss the newest few.
class PeriodHistogram {
 public:
  static constexpr int kSub = 32;
  static constexpr int kOctaves = 36;
  static constexpr int kBuckets = kSub + kOctaves * kSub;

  void record(int64_t ns);
  void clear();
  uint64_t count() const { return total_.load(std::memory_order_relaxed); }
  int64_t max() const { return max_.load(std::memory_order_relaxed); }
  // The value below which a fraction `q` (0..1) of the recorded values lie:
  // the middle of the bucket that holds it, never above the maximum.
  // 0 when nothing was recorded.
  int64_t quantile(double q) const;

  static int bucket_of(int64_t ns);
  static int64_t bucket_low(int bucket);
  static int64_t bucket_width(int bucket);

 private:
  std::array<std::atomic<uint64_t>, kBuckets> counts_{};
  std::atomic<uint64_t> total_{0};
  std::atomic<int64_t> max_{0};
};

// The PI controller of velmora.dc.SyncAligner, in the runner: fed the
// reference clock's time when the cycle's first frame passed it, returns
// how many nanoseconds to add to the next period so that the frames keep
// `offset_ns` to SYNC0 (SYNC0 fires `shift_ns` after each cycle boundary).
// Corrections are limited to `limit_ns`; the integral does not wind up
// while they are.
struct SyncPi {
  int64_t cycle_ns = 1000000;
  int64_t offset_ns = 0;
  int64_t shift_ns = 0;
  double kp = 0.2;
  double ki = 0.02;
  int64_t limit_ns = 250000;
  double integral = 0;
  int64_t error_ns = 0;  // the last phase error: positive when the frame came late

  // Phase of `dc_time` against the wanted offset, in (-cycle/2, cycle/2].
  int64_t phase_error(int64_t dc_time) const;
  int64_t update(int64_t dc_time);
};

struct CycleSettings {
  int64_t period_ns = 1000000;
  bool overlap = false;         // the overlapping IO map's send step
  int receive_timeout_us = 0;   // per frame; 0: the smaller of 2000 µs and half the period
  uint32_t notify_every = 0;    // signal the notifier after every n cycles; 0: never
  ThreadOptions thread;
  bool dc = false;              // follow the reference clock (SyncPi)
  int64_t dc_offset_ns = 0;
  int64_t dc_shift_ns = 0;
};

// One per master, owned with its tables; started and stopped as often as
// the application wants, with new settings each time.
class CycleRunner {
 public:
  // `context` and `exchange_lock` (null: none) must outlive the runner.
  CycleRunner(MasterContext* context, std::recursive_mutex* exchange_lock);
  ~CycleRunner();
  CycleRunner(const CycleRunner&) = delete;
  CycleRunner& operator=(const CycleRunner&) = delete;

  // Starts the thread with `settings` and clears the counts; nothing when it
  // runs already. The first cycle starts at once.
  ThreadStart start(const CycleSettings& settings);
  // Asks the thread to end after the cycle it is in, waits for it, and
  // wakes whoever waits on the notifier. Any thread may call it, also
  // several at once; nothing when no thread was started.
  void stop();
  // From start until stop, or until the thread ended by itself: it ends
  // when it finds the port closed.
  bool running() const { return running_.load(std::memory_order_acquire); }
  // Counts the starts: tells a start from the one before.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  const CycleSettings& settings() const { return settings_; }

  // Counts since the start (or the last reset). Any thread may read them.
  uint64_t cycles() const { return cycles_.load(std::memory_order_relaxed); }
  uint64_t lost() const { return lost_.load(std::memory_order_relaxed); }                  // cycles with a frame unanswered
  uint64_t wkc_mismatch() const { return wkc_mismatch_.load(std::memory_order_relaxed); }  // all frames back, counter not the expected one
  uint64_t overruns() const { return overruns_.load(std::memory_order_relaxed); }          // periods skipped after a late cycle
  int last_wkc() const { return last_wkc_.load(std::memory_order_relaxed); }
  int expected_wkc() const { return expected_wkc_.load(std::memory_order_relaxed); }
  int64_t dc_error_ns() const { return dc_error_ns_.load(std::memory_order_relaxed); }
  // |time between two cycle starts - time between their deadlines|, ns.
  const PeriodHistogram& period_errors() const { return period_errors_; }
  // Clears the counts and the histogram: at the next cycle when the thread
  // runs (it is their only writer), at once when it does not.
  void reset_stats();

  // Waits up to `timeout_us` (negative: without limit) for the notices of
  // every `notify_every` cycles, or the one stop() gives; result: the
  // notices taken, 0 when none came.
  uint64_t wait_notice(int64_t timeout_us);

  // The setpoint channels the thread writes in each send step (see
  // core/master/setpoints.h). Use only under the exchange lock. Moves in
  // progress are cancelled when the thread ends.
  SetpointTable& setpoints() { return setpoints_; }
  // Waits up to `timeout_us` for a move to end (done, or cancelled with the
  // thread's end). Several waiters share the signals: wait in short slices
  // and look at the moves' states in between.
  uint64_t wait_moves(int64_t timeout_us);

 private:
  static void thread_main(void* self);
  void run();
  bool sleep_until(int64_t deadline_ns);
  bool exchange(int64_t* correction_ns);
  void clear_stats();

  MasterContext* context_;
  std::recursive_mutex* lock_;
  std::mutex control_;  // start and stop: one at a time, and the thread handle
  CycleSettings settings_;
  SyncPi pi_;
  NativeThread thread_;
  Notifier notifier_;
  Notifier moves_notifier_;
  SetpointTable setpoints_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> reset_{false};
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> cycles_{0}, lost_{0}, wkc_mismatch_{0}, overruns_{0};
  std::atomic<int> last_wkc_{0}, expected_wkc_{0};
  std::atomic<int64_t> dc_error_ns_{0};
  PeriodHistogram period_errors_;
};

}  // namespace velmora
