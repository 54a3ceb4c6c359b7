// Round trip of one small datagram over a veth pair whose far end echoes
// every frame: the port's send-and-confirm against a minimal raw-socket
// ping-pong on the same pair, for several ways of waiting. Also the CPU time
// a thread burns while it waits 100 ms for an answer that never comes.
//
//   build/bench/benchmarks/bench_port [rounds]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/link/port.h"
#include "tests/support/veth_pair.h"

using namespace velmora;
using namespace velmora::wire;

namespace {

// Nanosecond clock for the measurements themselves.
double now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// CPU time (user plus system) of the calling thread only, in microseconds, so other threads such
// as the echo do not count.
double cpu_us() {
  rusage r;
  getrusage(RUSAGE_THREAD, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
}

struct Stats {
  double median, p99;
};
// Takes the samples by value, so sorting leaves the caller's vector alone; needs at least one
// sample. With 5000 samples the median is v[2500] and p99 is v[4950].
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// Broadcast destination (six 0xff bytes), source address of 0x01 bytes, the EtherCAT EtherType,
// then one 2-byte FPRD to 0x1001:0x0130 that carries `index` as its datagram index.
void build_frame(uint8_t* f, uint8_t index) {
  std::memset(f, 0xff, 6);
  std::memset(f + 6, 0x01, 6);
  store_be16(f + kEthTypeOffset, kEtherTypeEcat);
  testing::write_fprd(f, kMinFrameBytes, index, 0x1001, 0x0130, 2);
}

// Raw-socket ping-pong: send, then spin on a non-blocking receive.
Stats raw_ping_pong(const std::string& ifname, int rounds, bool spin) {
  int fd = testing::open_raw(ifname);
  uint8_t frame[64] = {}, buf[2048];
  build_frame(frame, 0);
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    double a = now_us();
    ::send(fd, frame, 60, 0);
    for (;;) {
      // Spinning passes MSG_DONTWAIT, so the loop busy-polls; otherwise recv blocks. The first
      // frame that arrives ends the round, whatever it holds.
      ssize_t n = ::recv(fd, buf, sizeof buf, spin ? MSG_DONTWAIT : 0);
      if (n > 0) break;
    }
    t.push_back(now_us() - a);
  }
  ::close(fd);
  return stats(t);
}

// Each round builds its frame in the tx buffer of the index the port hands out, times only the
// send-and-confirm (100 ms limit), and then gives the index back; the echo counts like one slave,
// so any working counter other than 1 is reported.
Stats port_round_trip(Port* port, int rounds) {
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    uint8_t idx = ecx_get_index(port);
    build_frame(port->tx_buffers[idx].data(), idx);
    port->tx_lengths[idx] = 60;
    double a = now_us();
    int wkc = ecx_send_and_confirm(port, idx, 100000);
    t.push_back(now_us() - a);
    ecx_release_index(port, idx);
    if (wkc != 1) std::fprintf(stderr, "exchange %d: wkc %d\n", i, wkc);
  }
  return stats(t);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5000;
  testing::VethPair veth("vmbench0a", "vmbench0b");
  if (!veth.ok()) {
    std::fprintf(stderr, "cannot create a veth pair (needs root)\n");
    return 1;
  }
  // The far end b echoes; every measurement below sends from end a.
  testing::RawEcho echo(veth.b(), testing::count_like_one_slave);

  std::printf("round trip of one 2-byte FPRD over a veth pair, %d rounds (us)\n", rounds);
  std::printf("%-36s %9s %9s %9s\n", "", "median", "p99", "x raw");
  const Stats raw_spin = raw_ping_pong(veth.a(), rounds, true);
  const Stats raw_block = raw_ping_pong(veth.a(), rounds, false);
  // The "x raw" column divides by the better median of the two raw socket modes.
  const Stats& raw = raw_spin.median <= raw_block.median ? raw_spin : raw_block;
  std::printf("%-36s %9.1f %9.1f %9s\n", "raw socket, spinning recv", raw_spin.median, raw_spin.p99, "");
  std::printf("%-36s %9.1f %9.1f %9s\n", "raw socket, blocking recv", raw_block.median, raw_block.p99, "");

  auto port = std::make_unique<Port>();
  if (ecx_port_open(port.get(), veth.a().c_str(), 0) != 1) return 1;
  struct Mode {
    const char* name;
    int32_t wait_mode;
    int spin_us;
  } modes[] = {{"port, poll() at once", kWaitBlock, 0},
               {"port, spin 20 us then poll()", kWaitSpin, 20},
               {"port, spin 50 us then poll()", kWaitSpin, 50},
               {"port, spin 100 us then poll()", kWaitSpin, 100},
               {"port, spin 200 us then poll()", kWaitSpin, 200},
               {"port, spin only", kWaitSpin, 1000000},
               {"port, adaptive (the default)", kWaitAdaptive, kDefaultSpinUs}};
  // best_fixed takes the poll-at-once row and any spin row whose spin equals kDefaultSpinUs.
  // Because the adaptive row comes last in the table, best_fixed is complete when its ratio is
  // printed.
  double best_fixed = 1e9;
  for (const auto& m : modes) {
    port->wait_mode = m.wait_mode;
    port->spin_us = m.spin_us;
    // The rounds/10 warm-up rounds are discarded.
    port_round_trip(port.get(), rounds / 10);  // warm up (and, adaptive, the first measurements)
    const Stats s = port_round_trip(port.get(), rounds);
    std::printf("%-36s %9.1f %9.1f %9.2f\n", m.name, s.median, s.p99, s.median / raw.median);
    if (m.wait_mode == kWaitBlock || (m.wait_mode == kWaitSpin && m.spin_us == kDefaultSpinUs))
      best_fixed = std::min(best_fixed, s.median);
    else if (m.wait_mode == kWaitAdaptive)
      std::printf("%-36s %9.2f  (adaptive median / better of poll() at once and spin %d us)\n", "", s.median / best_fixed,
                  kDefaultSpinUs);
  }

  // A wait for an answer that never comes: the far end is silent now.
  port->wait_mode = kWaitAdaptive;
  port->spin_us = kDefaultSpinUs;
  std::printf("\n100 ms wait without an answer (default wait: adaptive, %d us spin, retransmission every %d us)\n",
              port->spin_us, g_timeouts.ret.load());
  testing::VethPair quiet("vmbench1a", "vmbench1b");
  auto silent = std::make_unique<Port>();
  // The quiet pair has no echo, so the send-and-confirm below waits its full 100000 us; if the
  // pair cannot be made or the port cannot be opened, this measurement is skipped without a
  // message.
  if (quiet.ok() && ecx_port_open(silent.get(), quiet.a().c_str(), 0) == 1) {
    uint8_t idx = ecx_get_index(silent.get());
    build_frame(silent->tx_buffers[idx].data(), idx);
    silent->tx_lengths[idx] = 60;
    const double c0 = cpu_us();
    const double w0 = now_us();
    ecx_send_and_confirm(silent.get(), idx, 100000);
    const double wall = now_us() - w0, cpu = cpu_us() - c0;
    ecx_release_index(silent.get(), idx);
    // For example, 1000 us of CPU over 100000 us of wall time prints 1.00%.
    std::printf("wall %.0f us, cpu %.0f us (%.2f%% of wall)\n", wall, cpu, 100.0 * cpu / wall);
    ecx_port_close(silent.get());
  }
  ecx_port_close(port.get());
  return 0;
}
