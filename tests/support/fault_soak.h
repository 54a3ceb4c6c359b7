// A process data soak under injected faults, shared by the soak program
// (benchmarks/soak_faults.cpp) and its short GoogleTest version.
//
// A coupler and a few I/O terminals on a virtual segment, in OP, cycled with
// ecx_send_processdata / ecx_receive_processdata at a fixed period while the
// segment drops a fraction of the frames, delays some answers past the
// receive timeout and delivers some twice. Every cycle is checked:
//   - outputs: each terminal's 4 output bytes carry a stamp of the cycle.
//     An LRW answer carries the output bytes as they were sent, and the
//     receive copies the answer over the outputs: after an answered cycle
//     they must hold this cycle's stamps, else the answer was an earlier
//     cycle's;
//   - inputs: each terminal counts its complete input reads. The counters an
//     answer brings must be above those of the previous answered cycle (a
//     request that reached the terminals later reads more) and not above the
//     number of requests sent so far;
//   - the working counter of an answer is the expected one;
//   - after every receive no index is owned any more.
// A cycle is "answered" when the receive returned a working counter, else
// "missing" (EC_NOFRAME). Resident memory is read after the warm-up and at
// the end.
#pragma once

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/config/config_init.h"
#include "core/config/iomap.h"
#include "core/master/context.h"
#include "core/master/processdata.h"
#include "core/master/state.h"
#include "sim/bridge/attach.h"
#include "sim/segment.h"

namespace velmora::testing {

struct SoakOptions {
  std::string devices_dir;      // the device EEPROM images (ek1100, el2004)
  double seconds = 600;
  int period_us = 1000;
  int timeout_us = 500;         // receive timeout per frame
  int terminals = 3;            // I/O terminals behind the coupler
  double drop = 0.10;           // fraction of frames lost
  sim::DropPoint drop_where = sim::DropPoint::Answer;
  double delay = 0.02;          // fraction of answers delayed ...
  int64_t delay_min_us = 700;   // ... by a time from this range: past the timeout
  int64_t delay_max_us = 8000;
  double duplicate = 0.02;      // fraction of answers delivered twice ...
  int64_t duplicate_min_us = 0; // ... the copy this long after the answer
  int64_t duplicate_max_us = 200;
  uint64_t seed = 1;
};

struct SoakResult {
  std::string error;            // set when the soak could not start
  uint64_t cycles = 0;
  uint64_t answered = 0;
  uint64_t missing = 0;
  uint64_t wrong_data = 0;      // answers that were not this cycle's (must be 0)
  uint64_t owned_after_receive = 0;  // cycles that left an index owned (must be 0)
  int indexes_free_at_end = 0;
  uint64_t overruns = 0;        // cycles that started a period or more late
  long rss_start_kib = 0;
  long rss_end_kib = 0;
  sim::Segment::Stats segment;
  bool passed(long rss_slack_kib) const {
    return error.empty() && answered > 0 && wrong_data == 0 && owned_after_receive == 0 &&
           indexes_free_at_end == EC_MAXBUF && rss_end_kib - rss_start_kib <= rss_slack_kib;
  }
};

namespace soak_detail {

inline long resident_kib() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  long size = 0, resident = 0;
  const int n = std::fscanf(f, "%ld %ld", &size, &resident);
  std::fclose(f);
  return n == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : 0;
}

// A digital I/O terminal made from the el2004 image: 4 output bytes
// (0x7000:01, SM0) and 4 input bytes (0x6000:01, SM1), no mailbox.
inline sim::SiiImage io_terminal(const sim::SiiImage& el2004) {
  sim::SiiPatch p;
  p.product_code = 0x00E0C0DE;
  p.order = "IO4";
  p.name = "IO4 4-byte digital I/O";
  p.sync_managers = std::vector<sim::SiiSyncManager>{
      {0x0F00, 4, 0x44, 1, sim::sii::kSmTypeOutputs},
      {0x1000, 4, 0x20, 1, sim::sii::kSmTypeInputs}};
  sim::SiiPdo rx;
  rx.index = 0x1600;
  rx.sync_manager = 0;
  rx.entries.push_back({0x7000, 1, 0x07, 32});
  sim::SiiPdo tx;
  tx.inputs = true;
  tx.index = 0x1A00;
  tx.sync_manager = 1;
  tx.entries.push_back({0x6000, 1, 0x07, 32});
  p.pdos = std::vector<sim::SiiPdo>{rx, tx};
  return sim::derive_image(el2004, p);
}

inline uint32_t stamp(uint64_t cycle, int terminal) {
  return static_cast<uint32_t>(cycle << 4) ^ static_cast<uint32_t>(terminal + 1) ^ 0xA5000000u;
}

inline void sleep_until(const timespec& t) {
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) != 0) {
  }
}

inline timespec plus_us(timespec t, int64_t us) {
  const int64_t ns = t.tv_nsec + us * 1000;
  t.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
  t.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return t;
}

inline int64_t us_between(const timespec& a, const timespec& b) {
  return (static_cast<int64_t>(b.tv_sec) - a.tv_sec) * 1'000'000 + (b.tv_nsec - a.tv_nsec) / 1000;
}

inline int free_indexes(const Port& port) {
  int n = 0;
  for (const auto& s : port.states) n += s.load() == Empty ? 1 : 0;
  return n;
}

}  // namespace soak_detail

inline SoakResult run_fault_soak(const SoakOptions& o) {
  using namespace soak_detail;
  SoakResult r;
  auto coupler = sim::SiiImage::load(o.devices_dir + "/ek1100.bin");
  auto el2004 = sim::SiiImage::load(o.devices_dir + "/el2004.bin");
  if (!coupler || !el2004) {
    r.error = "cannot load the device images from " + o.devices_dir;
    return r;
  }
  auto segment = std::make_shared<sim::Segment>();
  segment->append(*coupler, {});
  sim::SlaveOptions counting;
  counting.device.input_mode = sim::InputMode::kCounter;
  const sim::SiiImage terminal = io_terminal(*el2004);
  for (int t = 0; t < o.terminals; ++t) segment->append(terminal, counting);
  sim::Bridge bridge(segment);
  const std::string name = sim::free_adapter_name("vsoak");
  bridge.attach(0, name);

  auto storage = std::make_unique<MasterStorage>();
  ecx_init_context(storage.get());
  MasterContext* c = &storage->context;
  Port* port = &storage->port;
  struct Closer {
    Port* port;
    ~Closer() { ecx_port_close(port); }
  } closer{port};
  if (ecx_port_open(port, name.c_str(), 0) != 1 || ecx_config_init(c, false) != o.terminals + 1) {
    r.error = "the virtual segment was not found";
    return r;
  }
  ecx_config_map(c, storage->io_map.data(), storage->io_map.size());
  const GroupRecord& g = storage->groups[0];
  if (g.output_bytes != static_cast<uint32_t>(4 * o.terminals) ||
      g.input_bytes != static_cast<uint32_t>(4 * o.terminals)) {
    r.error = "unexpected process image";
    return r;
  }
  const int expected = g.wkc_outputs * 2 + g.wkc_inputs;
  uint64_t sent = 0;  // process data requests, each one input read at most
  for (uint16_t state : {uint16_t{EC_STATE_SAFE_OP}, uint16_t{EC_STATE_OPERATIONAL}}) {
    c->slave_table[0].state = state;
    ecx_write_state(c, 0);
    uint16_t reached = 0;
    for (int k = 0; k < 200 && (reached = ecx_state_check(c, 0, state, 1000)) != state; ++k) {
      ecx_send_processdata(c, 0);
      ++sent;
      ecx_receive_processdata(c, 2000);
    }
    if (reached != state) {
      r.error = "the terminals did not reach OP";
      return r;
    }
  }

  segment->drop_fraction(o.drop, o.seed, o.drop_where);
  segment->delay_fraction(o.delay, o.delay_min_us, o.delay_max_us, o.seed + 1);
  segment->duplicate_fraction(o.duplicate, o.duplicate_min_us, o.duplicate_max_us, o.seed + 2);

  std::vector<uint8_t*> outputs, inputs;
  for (int t = 0; t < o.terminals; ++t) {  // slave 1 is the coupler
    outputs.push_back(c->slave_table[t + 2].outputs);
    inputs.push_back(c->slave_table[t + 2].inputs);
  }
  std::vector<uint32_t> last_count(static_cast<std::size_t>(o.terminals), 0);
  bool counted = false;
  const uint64_t total = static_cast<uint64_t>(o.seconds * 1e6 / o.period_us);
  const uint64_t warm_up = std::clamp<uint64_t>(total / 10, 1, 1000);
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (uint64_t n = 1; n <= total; ++n) {
    next = plus_us(next, o.period_us);
    sleep_until(next);
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (us_between(next, now) >= o.period_us) {
      ++r.overruns;
      next = now;  // start over instead of catching up in a burst
    }
    if (n == warm_up) r.rss_start_kib = resident_kib();

    for (int t = 0; t < o.terminals; ++t) wire::store_le32(outputs[t], stamp(n, t));
    ecx_send_processdata(c, 0);
    ++sent;
    const int wkc = ecx_receive_processdata(c, o.timeout_us);
    ++r.cycles;
    if (free_indexes(*port) != EC_MAXBUF) ++r.owned_after_receive;
    if (wkc < 0) {
      ++r.missing;
      continue;
    }
    ++r.answered;
    bool ok = wkc == expected;
    for (int t = 0; t < o.terminals; ++t) {
      const uint32_t count = wire::load_le32(inputs[t]);
      ok = ok && wire::load_le32(outputs[t]) == stamp(n, t);
      ok = ok && count < sent && (!counted || count > last_count[t]);
      last_count[t] = count;
    }
    counted = true;
    if (!ok) ++r.wrong_data;
  }
  r.rss_end_kib = resident_kib();
  // Late answers still on their way change nothing: wait them out, then look.
  sleep_until(plus_us(next, o.delay_max_us + o.duplicate_max_us + 2 * o.period_us));
  for (int k = 0; k < 256 && ecx_receive_frame(port, EC_NOINDEX, 0) != EC_NOFRAME; ++k) {
  }
  r.indexes_free_at_end = free_indexes(*port);
  r.segment = segment->stats();
  return r;
}

inline void print_soak(const SoakOptions& o, const SoakResult& r) {
  std::printf("process data soak: %d terminals, %d us period, %d us receive timeout, %.0f s\n",
              o.terminals, o.period_us, o.timeout_us, o.seconds);
  std::printf("faults: %.0f %% dropped, %.1f %% delayed %lld..%lld us, %.1f %% duplicated +%lld..%lld us, seed %llu\n",
              100 * o.drop, 100 * o.delay, static_cast<long long>(o.delay_min_us),
              static_cast<long long>(o.delay_max_us), 100 * o.duplicate,
              static_cast<long long>(o.duplicate_min_us), static_cast<long long>(o.duplicate_max_us),
              static_cast<unsigned long long>(o.seed));
  if (!r.error.empty()) {
    std::printf("could not run: %s\n", r.error.c_str());
    return;
  }
  std::printf("%-28s %12llu\n", "cycles", static_cast<unsigned long long>(r.cycles));
  std::printf("%-28s %12llu\n", "answered", static_cast<unsigned long long>(r.answered));
  std::printf("%-28s %12llu\n", "missing (-1)", static_cast<unsigned long long>(r.missing));
  std::printf("%-28s %12llu\n", "wrong data (must be 0)", static_cast<unsigned long long>(r.wrong_data));
  std::printf("%-28s %12llu\n", "index owned after receive", static_cast<unsigned long long>(r.owned_after_receive));
  std::printf("%-28s %9d/%d\n", "indexes free at end", r.indexes_free_at_end, EC_MAXBUF);
  std::printf("%-28s %12ld\n", "RSS after warm-up (KiB)", r.rss_start_kib);
  std::printf("%-28s %12ld\n", "RSS at end (KiB)", r.rss_end_kib);
  std::printf("%-28s %12llu\n", "cycles started late", static_cast<unsigned long long>(r.overruns));
  std::printf("%-28s %12llu\n", "segment: frames in", static_cast<unsigned long long>(r.segment.frames_in));
  std::printf("%-28s %12llu\n", "segment: dropped", static_cast<unsigned long long>(r.segment.frames_dropped));
  std::printf("%-28s %12llu\n", "segment: delayed", static_cast<unsigned long long>(r.segment.frames_delayed));
  std::printf("%-28s %12llu\n", "segment: duplicated", static_cast<unsigned long long>(r.segment.frames_duplicated));
}

}  // namespace velmora::testing
