#include "core/link/batch.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/link/timebase.h"

#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define VELMORA_ASAN_FIBERS 1
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define VELMORA_TSAN_FIBERS 1
#endif

namespace velmora {

enum class FiberState : uint8_t { Runnable, Waiting, Sleeping, Done };

struct BatchFiber {
  ucontext_t context;
  uint8_t* stack = nullptr;  // lowest address of the usable stack
  FiberState state = FiberState::Done;
  // The exchange the fiber waits for, and how it ended (1 answered,
  // EC_NOFRAME lost, 0 no room).
  FramePiece* pieces = nullptr;
  int count = 0;
  int result = 0;
  TimeValue wake{};  // end of a pause
#if VELMORA_ASAN_FIBERS
  void* fake_stack = nullptr;
#endif
#if VELMORA_TSAN_FIBERS
  void* tsan = nullptr;
#endif
};

namespace {

using namespace wire;

// What the fibers of the running batch share. One per thread that runs a
// batch; `current` is set only while a fiber (not the scheduler) runs.
struct Scheduler {
  Port* port = nullptr;
  BatchFiber* fibers = nullptr;
  int fiber_count = 0;
  BatchTask task = nullptr;
  void* user = nullptr;
  int count = 0;
  int next_task = 0;
  BatchFiber* current = nullptr;
  ucontext_t main{};
#if VELMORA_ASAN_FIBERS
  void* main_fake_stack = nullptr;
  const void* main_bottom = nullptr;
  std::size_t main_size = 0;
#endif
#if VELMORA_TSAN_FIBERS
  void* main_tsan = nullptr;
#endif
};

constexpr int32_t kPauseGrid = 100;  // µs

thread_local Scheduler* t_running = nullptr;  // the batch this thread runs, if any

#if VELMORA_ASAN_FIBERS
// The address sanitizer's own swapcontext warns on its first use (its
// support predates the fiber annotations used here) and clears the target
// stack's shadow, which fiber_reset does once per start instead. The C
// library's is called directly.
using SwapContext = int (*)(ucontext_t*, const ucontext_t*);
SwapContext c_library_swapcontext() {
  static const SwapContext fn = [] {
    void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    void* f = libc ? dlsym(libc, "swapcontext") : nullptr;
    return f ? reinterpret_cast<SwapContext>(f) : &swapcontext;
  }();
  return fn;
}
#define VELMORA_SWAPCONTEXT c_library_swapcontext()
#else
#define VELMORA_SWAPCONTEXT swapcontext
#endif

std::size_t page_bytes() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }
std::size_t slot_bytes() { return EC_BATCH_STACK + page_bytes(); }

// Scheduler -> fiber, and back when the fiber waits or ends.
void enter(Scheduler* s, BatchFiber* f) {
  s->current = f;
#if VELMORA_ASAN_FIBERS
  __sanitizer_start_switch_fiber(&s->main_fake_stack, f->stack, EC_BATCH_STACK);
#endif
#if VELMORA_TSAN_FIBERS
  __tsan_switch_to_fiber(f->tsan, 0);
#endif
  VELMORA_SWAPCONTEXT(&s->main, &f->context);
#if VELMORA_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(s->main_fake_stack, nullptr, nullptr);
#endif
  s->current = nullptr;
}

void leave(Scheduler* s, BatchFiber* f) {
#if VELMORA_ASAN_FIBERS
  // A fiber that ended never comes back: its fake stack goes with it.
  __sanitizer_start_switch_fiber(f->state == FiberState::Done ? nullptr : &f->fake_stack,
                                 s->main_bottom, s->main_size);
#endif
#if VELMORA_TSAN_FIBERS
  __tsan_switch_to_fiber(s->main_tsan, 0);
#endif
  VELMORA_SWAPCONTEXT(&f->context, &s->main);
#if VELMORA_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(f->fake_stack, nullptr, nullptr);
#endif
}

// A fiber's life: the next task not yet started, until none is left.
void fiber_main() {
  Scheduler* s = t_running;
  BatchFiber* f = s->current;
#if VELMORA_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(nullptr, &s->main_bottom, &s->main_size);
#endif
  while (s->next_task < s->count) {
    const int k = s->next_task++;
    s->task(s->user, k);
  }
  f->state = FiberState::Done;
  leave(s, f);
}

// Packs the waiting fibers' pieces into frames, each fiber's pieces whole in
// one frame, sends up to the free indexes at once and hands every fiber its
// answer. Fibers whose pieces did not find an index wait for the next round.
void exchange_round(Scheduler* s) {
  Port* port = s->port;
  constexpr int kRoom = EC_BUFSIZE - kFrameFirstDatagram;
  struct Frame {
    uint8_t index;
    int used;
    int first, last;  // fibers [first, last) of `order` travel in it
  };
  Frame frames[EC_MAXBUF];
  BatchFiber* order[EC_BATCH_FIBERS];
  int frame_count = 0, placed = 0;
  for (int i = 0; i < s->fiber_count; ++i) {
    BatchFiber& f = s->fibers[i];
    if (f.state != FiberState::Waiting) continue;
    const int bytes = ecx_pieces_bytes(f.pieces, f.count);
    if (bytes > kRoom) {
      f.result = 0;
      f.state = FiberState::Runnable;
      continue;
    }
    Frame* frame = frame_count > 0 ? &frames[frame_count - 1] : nullptr;
    if (!frame || frame->used + bytes > kRoom) {
      const uint8_t idx = frame_count < EC_MAXBUF ? ecx_get_index(port) : EC_NOINDEX;
      if (idx >= EC_MAXBUF) break;  // the rest waits for the next round
      frame = &frames[frame_count++];
      *frame = Frame{idx, 0, placed, placed};
    }
    uint8_t* tx = port->tx_buffers[frame->index].data();
    for (int k = 0; k < f.count; ++k) {
      const FramePiece& p = f.pieces[k];
      if (frame->used == 0 && k == 0)
        ecx_setup_datagram(port, tx, p.command, frame->index, p.adp, p.ado, p.length, p.out);
      else
        ecx_append_datagram(port, tx, p.command, frame->index, p.adp, p.ado, p.length, p.out);
    }
    frame->used += bytes;
    order[placed++] = &f;
    frame->last = placed;
  }
  if (frame_count == 0) {
    // Every index is owned elsewhere: as for a single exchange, no answer
    // came, and the fibers that resend try again.
    for (int i = 0; i < s->fiber_count; ++i) {
      BatchFiber& f = s->fibers[i];
      if (f.state != FiberState::Waiting) continue;
      f.result = EC_NOFRAME;
      f.state = FiberState::Runnable;
    }
    return;
  }
  int answers[EC_MAXBUF];
  for (int n = 0; n < frame_count; ++n) answers[n] = ecx_send_frame(port, frames[n].index) >= 0 ? 0 : EC_NOFRAME;
  Timer wait;
  ecx_timer_start(&wait, g_timeouts.ret);
  for (int n = 0; n < frame_count; ++n) {
    const Frame& frame = frames[n];
    if (answers[n] == 0) answers[n] = ecx_wait_frame(port, frame.index, &wait);
    const bool answered = answers[n] >= 0;
    if (answered) {
      // Each fiber's pieces lie in the frame in the order they were placed:
      // the cursor walks them fiber after fiber.
      DatagramCursor cursor = ecx_answer_cursor(port, frame.index);
      for (int i = frame.first; i < frame.last; ++i) ecx_take_pieces(cursor, order[i]->pieces, order[i]->count);
    }
    for (int i = frame.first; i < frame.last; ++i) {
      order[i]->result = answered ? 1 : EC_NOFRAME;
      order[i]->state = FiberState::Runnable;
    }
    ecx_release_index(port, frame.index);
  }
}

// Stacks for at least `needed` fibers (rounded up, so that batches of a few
// more do not map again each time).
bool map_fibers(BatchStorage* storage, int needed) {
  if (storage->region && storage->capacity >= needed) return true;
  ecx_batch_release(storage);
  const int capacity = std::min(EC_BATCH_FIBERS, (needed + 7) / 8 * 8);
  const std::size_t bytes = slot_bytes() * static_cast<std::size_t>(capacity);
  void* region = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region == MAP_FAILED) return false;
  auto* fibers = new (std::nothrow) BatchFiber[static_cast<std::size_t>(capacity)];
  if (!fibers) {
    munmap(region, bytes);
    return false;
  }
  // The lowest page of each slot is a guard: a stack that overflows faults
  // there instead of writing into the next fiber's.
  for (int i = 0; i < capacity; ++i) {
    uint8_t* slot = static_cast<uint8_t*>(region) + slot_bytes() * static_cast<std::size_t>(i);
    mprotect(slot, page_bytes(), PROT_NONE);
    fibers[i].stack = slot + page_bytes();
  }
  storage->region = region;
  storage->region_bytes = bytes;
  storage->fibers = fibers;
  storage->capacity = capacity;
  return true;
}

}  // namespace

void ecx_batch_release(BatchStorage* storage) {
  if (storage->region) munmap(storage->region, storage->region_bytes);
  delete[] storage->fibers;
  storage->region = nullptr;
  storage->region_bytes = 0;
  storage->fibers = nullptr;
  storage->capacity = 0;
}

BatchStorage::~BatchStorage() { ecx_batch_release(this); }

bool ecx_in_batch() { return t_running != nullptr && t_running->current != nullptr; }

int ecx_run_batch(Port* port, BatchStorage* storage, int count, BatchTask task, void* user) {
  if (count <= 0) return 1;
  if (t_running != nullptr) {
    // Already inside a batch: the tasks run one after the other, each still
    // sharing frames with the outer batch's tasks.
    for (int k = 0; k < count; ++k) task(user, k);
    return 1;
  }
  const int fiber_count = std::min(count, EC_BATCH_FIBERS);
  if (!storage || !map_fibers(storage, fiber_count)) return 0;
  Scheduler s;
  s.port = port;
  s.fibers = storage->fibers;
  s.fiber_count = fiber_count;
  s.task = task;
  s.user = user;
  s.count = count;
#if VELMORA_TSAN_FIBERS
  s.main_tsan = __tsan_get_current_fiber();
#endif
  for (int i = 0; i < s.fiber_count; ++i) {
    BatchFiber& f = s.fibers[i];
#if VELMORA_ASAN_FIBERS
    // Red zones a task left on the stack before are no longer there.
    ASAN_UNPOISON_MEMORY_REGION(f.stack, EC_BATCH_STACK);
#endif
    getcontext(&f.context);
    f.context.uc_stack.ss_sp = f.stack;
    f.context.uc_stack.ss_size = EC_BATCH_STACK;
    f.context.uc_link = nullptr;
    makecontext(&f.context, fiber_main, 0);
    f.state = FiberState::Runnable;
    f.pieces = nullptr;
    f.count = 0;
#if VELMORA_ASAN_FIBERS
    f.fake_stack = nullptr;
#endif
#if VELMORA_TSAN_FIBERS
    f.tsan = __tsan_create_fiber(0);
#endif
  }
  t_running = &s;
  for (;;) {
    for (int i = 0; i < s.fiber_count; ++i) {
      BatchFiber& f = s.fibers[i];
      if (f.state == FiberState::Runnable) enter(&s, &f);
    }
    // Every fiber now waits for the wire, pauses, or has ended.
    int live = 0, waiting = 0;
    for (int i = 0; i < s.fiber_count; ++i) {
      live += s.fibers[i].state != FiberState::Done;
      waiting += s.fibers[i].state == FiberState::Waiting;
    }
    if (live == 0) break;
    if (waiting > 0) exchange_round(&s);
    // Pauses that are over end; with nothing else to do, the scheduler
    // sleeps until the first of the others ends.
    bool runnable = false, sleeping = false;
    Timer first{};
    TimeValue now;
    ecx_clock_now(&now);
    for (int i = 0; i < s.fiber_count; ++i) {
      BatchFiber& f = s.fibers[i];
      if (f.state == FiberState::Sleeping && ecx_time_reached(now, f.wake)) f.state = FiberState::Runnable;
      if (f.state == FiberState::Sleeping && (!sleeping || ecx_time_reached(first.stop, f.wake))) {
        first.stop = f.wake;
        sleeping = true;
      }
      runnable = runnable || f.state == FiberState::Runnable || f.state == FiberState::Waiting;
    }
    if (!runnable && sleeping) {
      const int64_t us = ecx_timer_remaining_us(&first);
      if (us > 0) ecx_sleep_us(static_cast<uint32_t>(us));
    }
  }
  t_running = nullptr;
#if VELMORA_TSAN_FIBERS
  for (int i = 0; i < s.fiber_count; ++i) __tsan_destroy_fiber(s.fibers[i].tsan);
#endif
  return 1;
}

void ecx_batch_pause(uint32_t usec) {
  Scheduler* s = t_running;
  BatchFiber* f = s->current;
  TimeValue now;
  ecx_clock_now(&now);
  // Pauses end on a grid, so that tasks which began theirs a little apart
  // wake together and share the frames that follow.
  const TimeValue wake = ecx_time_add(now, usec);
  const int32_t late = wake.usec % kPauseGrid;
  f->wake = late ? ecx_time_add(wake, static_cast<uint32_t>(kPauseGrid - late)) : wake;
  f->state = FiberState::Sleeping;
  leave(s, f);
}

int ecx_batch_exchange(FramePiece* pieces, int count, bool once, int timeout_us) {
  Scheduler* s = t_running;
  BatchFiber* f = s->current;
  Timer timer;
  ecx_timer_start(&timer, timeout_us);
  for (;;) {
    f->pieces = pieces;
    f->count = count;
    f->state = FiberState::Waiting;
    leave(s, f);
    if (f->result != EC_NOFRAME || once || ecx_timer_expired(&timer)) return f->result;
  }
}

}  // namespace velmora
