// Process data soak under injected faults on the in-process virtual link:
// a coupler and three I/O terminals in OP, one LRW per 1 ms cycle, with 10 %
// of the frames lost, 2 % of the answers delayed past the receive timeout
// (700..8000 us) and 2 % delivered twice. Every cycle must get its own
// answer or -1, never an earlier cycle's; no buffer index may stay owned;
// resident memory must stay flat. What is checked, and how, is described in
// tests/support/fault_soak.h; tests/cpp/core_fault_soak_test.cpp runs a few
// seconds of it in CI.
//
// The long run (10 minutes, the default):
//   cmake -S . -B build/cpp -G Ninja -DVELMORA_BENCHMARKS=ON && cmake --build build/cpp -j 2
//   build/cpp/benchmarks/soak_faults --seconds 600
//
// Options: --seconds S, --terminals N, --timeout-us T, --drop F,
// --delay F, --delay-range MIN MAX (us), --duplicate F, --seed N.
// Exit status 0 when every check held.
//
// Delays are kept below 15 periods: with one frame per cycle an index comes
// round again every 16 cycles, carrying the same LRW to the same logical
// address, and an answer that late cannot be told from the new request's by
// its command and address.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/fault_soak.h"

int main(int argc, char** argv) {
  velmora::testing::SoakOptions o;
  const char* dir = std::getenv("VELMORA_DEVICES_DIR");
  o.devices_dir = dir ? dir : VELMORA_DEVICES_DIR;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](int k = 1) -> const char* {
      if (i + k >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[i + k];
    };
    if (a == "--seconds") {
      o.seconds = std::atof(value());
      ++i;
    } else if (a == "--terminals") {
      o.terminals = std::atoi(value());
      ++i;
    } else if (a == "--timeout-us") {
      o.timeout_us = std::atoi(value());
      ++i;
    } else if (a == "--drop") {
      o.drop = std::atof(value());
      ++i;
    } else if (a == "--delay") {
      o.delay = std::atof(value());
      ++i;
    } else if (a == "--delay-range") {
      o.delay_min_us = std::atoll(value(1));
      o.delay_max_us = std::atoll(value(2));
      i += 2;
    } else if (a == "--duplicate") {
      o.duplicate = std::atof(value());
      ++i;
    } else if (a == "--seed") {
      o.seed = std::strtoull(value(), nullptr, 10);
      ++i;
    } else {
      std::fprintf(stderr, "usage: %s [--seconds S] [--terminals N] [--timeout-us T] [--drop F]\n"
                           "       [--delay F] [--delay-range MIN MAX] [--duplicate F] [--seed N]\n",
                   argv[0]);
      return 2;
    }
  }
  if (o.delay_max_us >= 15 * static_cast<int64_t>(o.period_us))
    std::printf("note: delays of 15 periods or more can meet the same request again on the same index\n");
  const velmora::testing::SoakResult r = velmora::testing::run_fault_soak(o);
  velmora::testing::print_soak(o, r);
  const bool ok = r.passed(1024);
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
