// Linux threads with SCHED_FIFO and CPU affinity from pthread attributes,
// timer slack through prctl, wake-ups through an eventfd.
#include "core/link/thread.h"

#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>

namespace velmora {
namespace {

// Entry point handed to pthread_create. Its argument is the NativeThread itself, so body and arg
// are stored before creation and the struct must stay alive while the thread runs.
void* run(void* p) {
  const NativeThread* thread = static_cast<const NativeThread*>(p);
  thread->body(thread->arg);
  return nullptr;
}

}  // namespace

ThreadStart ecx_thread_start(NativeThread* thread, void (*body)(void*), void* arg, const ThreadOptions& options) {
  // Priority 0 skips this check. Any other value is checked against SCHED_FIFO's range before
  // attributes are built; on Linux, 120 returns PriorityOutOfRange.
  if (options.priority != 0 &&
      (options.priority < sched_get_priority_min(SCHED_FIFO) || options.priority > sched_get_priority_max(SCHED_FIFO)))
    return ThreadStart::PriorityOutOfRange;
  if (options.cpu >= 0) {
    // A CPU outside this process's set makes pthread_create fail with
    // EINVAL, which would not say which option it was: asked here first.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // The CPU_SETSIZE bound comes first so that CPU_ISSET never indexes past the set.
    if (options.cpu >= CPU_SETSIZE || sched_getaffinity(0, sizeof allowed, &allowed) != 0 ||
        !CPU_ISSET(options.cpu, &allowed))
      return ThreadStart::CpuUnavailable;
  }
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return ThreadStart::Failed;
  if (options.priority != 0) {
    sched_param param{};
    param.sched_priority = options.priority;
    // Without PTHREAD_EXPLICIT_SCHED the thread inherits the creator's scheduling, and the policy
    // and priority set below are ignored.
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    pthread_attr_setschedparam(&attr, &param);
  }
  if (options.cpu >= 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(options.cpu, &one);
    pthread_attr_setaffinity_np(&attr, sizeof one, &one);
  }
  thread->body = body;
  thread->arg = arg;
  const int rc = pthread_create(&thread->handle, &attr, run, thread);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    thread->joinable = false;
    // EPERM from pthread_create means the system refused the real-time policy itself.
    if (rc == EPERM) return ThreadStart::PriorityRefused;
    if (rc == EINVAL && options.cpu >= 0) return ThreadStart::CpuUnavailable;
    return ThreadStart::Failed;
  }
  thread->joinable = true;
  return ThreadStart::Started;
}

void ecx_thread_join(NativeThread* thread) {
  if (!thread->joinable) return;
  pthread_join(thread->handle, nullptr);
  thread->joinable = false;
}

// A slack of 1 ns. It applies only to the calling thread.
void ecx_thread_fine_timer_slack() { prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); }

bool ecx_notifier_open(Notifier* n) {
  // Opening again keeps the existing descriptor instead of creating a second one.
  if (n->fd < 0) n->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return n->fd >= 0;
}

void ecx_notifier_close(Notifier* n) {
  if (n->fd >= 0) ::close(n->fd);
  n->fd = -1;
}

void ecx_notifier_signal(Notifier* n) {
  if (n->fd < 0) return;
  uint64_t one = 1;
  // The nonblocking write fails only when the counter is at its limit. The counter is then
  // nonzero, so the waiter wakes anyway.
  [[maybe_unused]] ssize_t r = ::write(n->fd, &one, sizeof one);
}

uint64_t ecx_notifier_wait(Notifier* n, int64_t timeout_us) {
  if (n->fd < 0) return 0;
  pollfd fd{n->fd, POLLIN, 0};
  if (timeout_us < 0) {
    ::ppoll(&fd, 1, nullptr, nullptr);
  } else {
    // Splits microseconds for ppoll; for example, 2500000 becomes 2 s and 500000000 ns.
    const timespec ts{static_cast<time_t>(timeout_us / 1000000), static_cast<long>(timeout_us % 1000000) * 1000};
    ::ppoll(&fd, 1, &ts, nullptr);
  }
  uint64_t value = 0;
  // Reading an eventfd takes the whole counter and resets it to 0. After a timeout or a signal the
  // nonblocking read fails and 0 is returned.
  if (::read(n->fd, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) return 0;
  return value;
}

}  // namespace velmora
