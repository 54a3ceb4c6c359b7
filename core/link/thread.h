// Threads the master starts itself (the cycle runner's): a real-time
// priority and a CPU asked for when the thread is created, a fine timer
// slack, and a wake-up counter that another thread waits on.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace velmora {

// What the system said to a thread with the options asked for.
enum class ThreadStart {
  Started,
  PriorityOutOfRange,  // not within SCHED_FIFO's priorities (1..99 on Linux)
  PriorityRefused,     // SCHED_FIFO not permitted (no root, no CAP_SYS_NICE, no RT budget)
  CpuUnavailable,      // the CPU does not exist or this process may not run on it
  Failed,              // no thread (resources)
};

struct ThreadOptions {
  int priority = 0;  // 0: the creator's scheduling; 1..99: SCHED_FIFO at that priority
  int cpu = -1;      // -1: wherever the creator may run; else pinned to that CPU
};

struct NativeThread {
  pthread_t handle{};
  bool joinable = false;
  void (*body)(void*) = nullptr;  // what the thread runs, with `arg`
  void* arg = nullptr;
};

// Creates a thread running body(arg) with the scheduling and CPU of
// `options` set at creation, so that it never runs a moment without them.
ThreadStart ecx_thread_start(NativeThread* thread, void (*body)(void*), void* arg, const ThreadOptions& options);
// Waits for the thread to end; nothing when it was not started.
void ecx_thread_join(NativeThread* thread);
// Called by a thread on itself: sleeps end within a nanosecond of their
// deadline instead of the default 50 µs slack of normal threads.
void ecx_thread_fine_timer_slack();

// A counter of wake-ups (an eventfd): signal adds one without blocking,
// wait takes all that are there.
struct Notifier {
  int fd = -1;
};
bool ecx_notifier_open(Notifier* n);
void ecx_notifier_close(Notifier* n);
void ecx_notifier_signal(Notifier* n);
// Waits up to `timeout_us` (negative: without limit) for a signal. Result:
// the signals taken (0 when the time ran out).
uint64_t ecx_notifier_wait(Notifier* n, int64_t timeout_us);

}  // namespace velmora
