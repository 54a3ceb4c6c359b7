// The baseline of bench_cycle_runner.py: the least a native program does
// for a process data cycle, written directly against the core. It brings
// the slaves on an adapter to OP, then sends and receives every period,
// sleeping to absolute deadlines (clock_nanosleep, timer slack 1 ns), and
// prints the period errors the way velmora.Cycle counts them (the same
// histogram) with its lost cycles.
//
//   cycle_loop IFACE SECONDS PERIOD_US [PRIORITY]
//   prints: cycles lost wkc_mismatch median_us p99_us p999_us max_us
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/config/config_init.h"
#include "core/config/iomap.h"
#include "core/link/timebase.h"
#include "core/master/cycle_runner.h"
#include "core/master/processdata.h"
#include "core/master/state.h"

using namespace velmora;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: cycle_loop IFACE SECONDS PERIOD_US [PRIORITY]\n");
    return 2;
  }
  const double seconds = std::atof(argv[2]);
  const int64_t period = std::atoll(argv[3]) * 1000;
  const int priority = argc > 4 ? std::atoi(argv[4]) : 0;

  auto storage = std::make_unique<MasterStorage>();
  ecx_init_context(storage.get());
  MasterContext* c = &storage->context;
  if (!ecx_port_open(&storage->port, argv[1], 0)) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  if (ecx_config_init(c, false) <= 0) {
    std::fprintf(stderr, "no slaves\n");
    return 1;
  }
  ecx_config_map(c, storage->io_map.data(), storage->io_map.size());
  ecx_state_check(c, 0, EC_STATE_SAFE_OP, 1000000);
  ecx_send_processdata(c, 0);
  ecx_receive_processdata(c, 2000);
  c->slave_table[0].state = EC_STATE_OPERATIONAL;
  ecx_write_state(c, 0);
  if (ecx_state_check(c, 0, EC_STATE_OPERATIONAL, 1000000) != EC_STATE_OPERATIONAL) {
    std::fprintf(stderr, "the slaves did not reach OP\n");
    return 1;
  }
  const GroupRecord& g = storage->groups[0];
  const int expected = g.wkc_outputs * 2 + g.wkc_inputs;

  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  if (priority > 0) {
    sched_param p{};
    p.sched_priority = priority;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) != 0) {
      std::fprintf(stderr, "SCHED_FIFO refused\n");
      return 1;
    }
  }
  auto errors = std::make_unique<PeriodHistogram>();
  const int timeout_us = static_cast<int>(std::min<int64_t>(2000, period / 2000));
  const int64_t cycles = static_cast<int64_t>(seconds * 1e9 / static_cast<double>(period));
  uint64_t lost = 0, mismatch = 0;
  int64_t deadline = ecx_monotonic_ns(), previous = -1, previous_deadline = 0;
  for (int64_t k = 0; k < cycles; ++k) {
    ecx_sleep_until_ns(deadline);
    const int64_t start = ecx_monotonic_ns();
    if (previous >= 0) errors->record(std::llabs((start - previous) - (deadline - previous_deadline)));
    previous = start;
    previous_deadline = deadline;
    ecx_send_processdata(c, 0);
    const int pushed = storage->index_stack.pushed;
    const int answered = ecx_wait_processdata(c, timeout_us);
    const int wkc = ecx_collect_processdata(c);
    if (answered < pushed || pushed == 0)
      ++lost;
    else if (wkc != expected)
      ++mismatch;
    // As the runner: periods a late cycle ran into are skipped.
    deadline += period;
    const int64_t now = ecx_monotonic_ns();
    if (deadline <= now) deadline += ((now - deadline) / period + 1) * period;
  }
  c->slave_table[0].state = EC_STATE_INIT;
  ecx_write_state(c, 0);
  ecx_port_close(&storage->port);
  std::printf("%lld %llu %llu %.3f %.3f %.3f %.3f\n", static_cast<long long>(cycles), static_cast<unsigned long long>(lost),
              static_cast<unsigned long long>(mismatch), static_cast<double>(errors->quantile(0.5)) / 1e3,
              static_cast<double>(errors->quantile(0.99)) / 1e3, static_cast<double>(errors->quantile(0.999)) / 1e3,
              static_cast<double>(errors->max()) / 1e3);
  return 0;
}
