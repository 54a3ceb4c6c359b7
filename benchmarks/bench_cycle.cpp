// Cost of one process data cycle (send + receive) written directly against
// the core, on the in-process virtual link: a coupler and N-1 EL2889 output
// terminals. benchmarks/bench_cycle.py runs the same loop from Python and
// divides by these figures.
//
//   bench_cycle [slaves ...]     prints: slaves cycles median_us p99_us
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/config/config_init.h"
#include "core/config/iomap.h"
#include "core/master/processdata.h"
#include "core/master/state.h"
#include "sim/bridge/attach.h"

using namespace velmora;

namespace {

// Monotonic time in microseconds (seconds times 1e6 plus nanoseconds over 1000), so intervals do
// not jump when the wall clock is set.
double now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Loads "<devices>/<name>.bin"; on failure it prints and exits the whole program with status 1, so
// a caller always gets a loaded image.
sim::SiiImage image(const std::string& devices, const char* name) {
  auto i = sim::SiiImage::load(devices + "/" + name + ".bin");
  if (!i) {
    std::fprintf(stderr, "cannot load %s\n", name);
    std::exit(1);
  }
  return *i;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv("VELMORA_DEVICES_DIR");
  // The environment variable overrides the built-in devices directory.
  const std::string devices = dir ? dir : VELMORA_DEVICES_DIR;
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10, 100};
  const int cycles = 20000;
  std::printf("%-8s %8s %10s %10s\n", "slaves", "cycles", "median_us", "p99_us");
  for (int n : sizes) {
    auto segment = std::make_shared<sim::Segment>();
    segment->append(image(devices, "ek1100"), {});
    for (int i = 1; i < n; ++i) segment->append(image(devices, "el2889"), {});
    sim::Bridge bridge(segment);
    const std::string name = sim::free_adapter_name("vbench");
    bridge.attach(0, name);
    auto storage = std::make_unique<MasterStorage>();
    ecx_init_context(storage.get());
    MasterContext* c = &storage->context;
    // Exits with status 1 unless the port opens and the scan finds exactly n slaves: the coupler
    // plus the n-1 terminals appended above.
    if (!ecx_port_open(&storage->port, name.c_str(), 0) || ecx_config_init(c, false) != n) return 1;
    ecx_config_map(c, storage->io_map.data(), storage->io_map.size());
    c->slave_table[0].state = EC_STATE_SAFE_OP;
    ecx_write_state(c, 0);
    ecx_state_check(c, 0, EC_STATE_SAFE_OP, 1000000);
    std::vector<double> t;
    t.reserve(cycles);
    // Outputs count twice and inputs once; for example wkc_outputs 3 and wkc_inputs 0 give 6.
    const int expected = storage->groups[0].wkc_outputs * 2 + storage->groups[0].wkc_inputs;
    int bad = 0;
    // The first 1000 cycles warm up and are left out of t, so t ends with exactly `cycles`
    // samples; their working counters still count toward `bad`.
    for (int k = 0; k < cycles + 1000; ++k) {
      const double a = now_us();
      ecx_send_processdata(c, 0);
      const int wkc = ecx_receive_processdata(c, 2000);
      const double b = now_us();
      if (wkc != expected) ++bad;
      if (k >= 1000) t.push_back(b - a);
    }
    std::sort(t.begin(), t.end());
    // With 20000 sorted samples, the median is t[10000] and p99 is t[19800].
    std::printf("%-8d %8d %10.2f %10.2f%s\n", n, cycles, t[t.size() / 2], t[t.size() * 99 / 100],
                bad ? "  (working counter mismatches!)" : "");
    ecx_port_close(&storage->port);
  }
  return 0;
}
