// Side-by-side exchanges. Several blocking tasks (typically one per slave)
// run as fibers on the calling thread. Whenever every task waits for the
// wire (a datagram exchange, a frame of several datagrams, a pause), the
// datagrams they wait for go out together, packed into as few frames as
// they fit, and each task goes on with its own answer. The tasks are the
// core's ordinary blocking code: ecx_exchange, ecx_exchange_once and
// ecx_sleep_us notice that they run in a fiber and hand their datagrams or
// their pause to the scheduler instead of the port. So a line of slaves
// that each answer a mailbox request after a millisecond is served in about
// the time of one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/link/datagram.h"
#include "core/link/port.h"

namespace velmora {

// At most this many tasks run at once (one per slave the master holds);
// more wait for a fiber to be free.
inline constexpr int EC_BATCH_FIBERS = 200;
// Stack of one fiber: the deepest task (a CoE upload with its two mailbox
// buffers, under a sanitizer's red zones) uses a fraction of it.
inline constexpr std::size_t EC_BATCH_STACK = 256 * 1024;

struct BatchFiber;

// The fibers' stacks and records: mapped on the first batch for as many
// fibers as it runs at once, mapped again larger when a later batch runs
// more, and kept until released or the owner goes (pages are only backed
// once touched). Each stack and its guard page take two memory maps of the
// process's limited number. Owned by the master storage; not copyable.
struct BatchStorage {
  BatchStorage() = default;
  BatchStorage(const BatchStorage&) = delete;
  BatchStorage& operator=(const BatchStorage&) = delete;
  ~BatchStorage();

  void* region = nullptr;  // the fibers' stacks, each behind a guard page
  std::size_t region_bytes = 0;
  BatchFiber* fibers = nullptr;
  int capacity = 0;  // fibers mapped
};

// Gives the stacks and records back (a later batch maps them again). No
// batch may run on `storage` meanwhile.
void ecx_batch_release(BatchStorage* storage);

using BatchTask = void (*)(void* user, int task);

// Runs task(user, k) for every k in [0, count), side by side on the calling
// thread, at most EC_BATCH_FIBERS at once, and returns when all returned.
// A task runs only core code: it must not call back into the interpreter,
// take a lock another task may hold, or start a batch itself (a nested
// batch runs its tasks one after the other). Result: 1, or 0 when there is
// no storage or the fibers' stacks could not be mapped (nothing ran).
int ecx_run_batch(Port* port, BatchStorage* storage, int count, BatchTask task, void* user);

// Runs f(k) for every k in [0, count) as ecx_run_batch does, or one after
// the other in order when no fibers are to be had.
template <class F>
void ecx_side_by_side(Port* port, BatchStorage* storage, int count, F&& f) {
  using Body = std::remove_reference_t<F>;
  auto task = [](void* user, int k) { (*static_cast<Body*>(user))(k); };
  if (!ecx_run_batch(port, storage, count, task, const_cast<void*>(static_cast<const void*>(&f))))
    for (int k = 0; k < count; ++k) f(k);
}

// True while the calling code runs as a task of a batch.
bool ecx_in_batch();

// In a task: waits until `usec` µs have passed while the other tasks go on.
void ecx_batch_pause(uint32_t usec);

// In a task: exchanges `pieces` in one frame shared with the other tasks'
// datagrams. With `once`, one attempt: as ecx_exchange_once. Otherwise the
// frame is sent again after each loss until `timeout_us` passes: 1 answered,
// EC_NOFRAME when no answer came in time, 0 when the pieces do not fit one
// frame.
int ecx_batch_exchange(FramePiece* pieces, int count, bool once, int timeout_us);

}  // namespace velmora
