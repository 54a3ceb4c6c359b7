// One master's port used by several threads at once, as Python threads that
// release the interpreter lock use it: process data in one thread, mailbox
// transfers and state reads in others, and the port closed at the end. Built
// a second time under ThreadSanitizer, where it must run without a report.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/config/config_init.h"
#include "core/config/iomap.h"
#include "core/link/datagram.h"
#include "core/mailbox/coe.h"
#include "core/master/processdata.h"
#include "core/master/state.h"
#include "core_sim_master.h"

namespace velmora {
namespace {

using testing::SimMaster;

TEST(Threads, ProcessDataMailboxAndStatesShareOnePortThenClose) {
  SimMaster m;
  m.add("el2889");
  m.add("akd");
  m.add("el2889");
  ASSERT_TRUE(m.open());
  ASSERT_EQ(ecx_config_init(m.c, false), 3);
  ASSERT_GT(ecx_config_map(m.c, m.storage->io_map.data()), 0);
  ASSERT_EQ(ecx_state_check(m.c, 0, EC_STATE_SAFE_OP, 2'000'000), EC_STATE_SAFE_OP);
  const GroupRecord& g = m.storage->groups[0];
  const int expected = 2 * g.wkc_outputs + g.wkc_inputs;

  std::atomic<bool> stop{false};
  // Under load (or a sanitizer) an exchange may time out; what arrives must
  // always be the right data.
  std::atomic<int> good_cycles{0}, good_reads{0}, good_states{0}, wrong{0};
  std::thread cycle([&] {
    while (!stop.load()) {
      ecx_send_processdata(m.c, 0);
      if (ecx_receive_processdata(m.c, 20000) == expected) good_cycles.fetch_add(1);
    }
  });
  // The mailbox thread is the only one that touches the error list and the
  // slave's mailbox, as the per-master locks of the bindings arrange.
  std::thread mailbox([&] {
    for (int i = 0; i < 100; ++i) {
      uint8_t vendor[4] = {};
      int size = sizeof vendor;
      if (ecx_sdo_read(m.c, 2, 0x1018, 1, false, &size, vendor, 700000) > 0) {
        if (size == 4 && wire::load_le32(vendor) == 0x6A) good_reads.fetch_add(1);
        else wrong.fetch_add(1);
      }
    }
  });
  // Raw register reads of a slave's AL status, as Python's _fprd does them.
  std::thread registers([&] {
    for (int i = 0; i < 200; ++i) {
      uint8_t status[2] = {};
      if (ecx_fprd(m.c->port, m.slave(3).configured_address, ECT_REG_ALSTAT, sizeof status, status,
                   200000) == 1) {
        if ((wire::load_le16(status) & kStateMask) == EC_STATE_SAFE_OP) good_states.fetch_add(1);
        else wrong.fetch_add(1);
      }
    }
  });
  mailbox.join();
  registers.join();
  // On a loaded machine the other two may be done before the cycle thread
  // ran at all: it gets its turn before it is stopped.
  for (int waited_ms = 0; good_cycles.load() == 0 && waited_ms < 5000; ++waited_ms)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop.store(true);
  cycle.join();
  ecx_port_close(m.c->port);

  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(good_reads.load(), 90);
  EXPECT_GT(good_states.load(), 180);
  EXPECT_GT(good_cycles.load(), 0);
  for (int i = 0; i < EC_MAXBUF; ++i) EXPECT_EQ(m.storage->port.states[i].load(), Empty) << i;
}

}  // namespace
}  // namespace velmora
