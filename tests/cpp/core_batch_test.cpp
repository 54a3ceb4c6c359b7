// Side-by-side exchanges: tasks that each do the blocking work of one slave
// share frames, get their own answers whatever else travels in the frame,
// survive lost frames, and never run into one another.
#include <gtest/gtest.h>

#include <vector>

#include "core/config/config_init.h"
#include "core/link/batch.h"
#include "core/link/datagram.h"
#include "core/link/registers.h"
#include "core/mailbox/coe.h"
#include "core/mailbox/error_ops.h"
#include "core/master/state.h"
#include "core_sim_master.h"

namespace velmora {
namespace {

using testing::SimMaster;
using wire::load_le16;
using wire::load_le32;

// A line of `count` slaves of `device` in PRE-OP, each device taking a
// mailbox request `delay_ns` after it arrived.
struct Line {
  SimMaster m;
  Line(const char* device, int count, int64_t delay_ns = 0) {
    for (int i = 0; i < count; ++i) {
      sim::SlaveOptions o;
      o.device.mailbox_delay_ns = delay_ns;
      m.add(device, o);
    }
    EXPECT_TRUE(m.open());
    EXPECT_EQ(ecx_config_init(m.c, false), count);
    EXPECT_EQ(ecx_state_check(m.c, 0, EC_STATE_PRE_OP, 2000000), EC_STATE_PRE_OP);
  }
  uint64_t frames() { return m.segment->stats().frames_in; }
};

template <class F>
void run(MasterContext* c, int count, F& f) {
  auto call = [](void* user, int k) { (*static_cast<F*>(user))(k); };
  ASSERT_EQ(ecx_run_batch(c->port, c->batch, count, call, &f), 1);
}
template <class F>
void run(MasterContext* c, int count, F&& f) {
  run(c, count, f);
}

// Every task reads its own slave's station address several times; the reads
// of all tasks travel together, one frame for each round of them.
TEST(Batch, TasksShareFramesAndEachGetsItsOwnAnswer) {
  Line line("el2004", 12);
  constexpr int kReads = 5;
  std::vector<std::vector<uint16_t>> seen(12);
  const uint64_t before = line.frames();
  run(line.m.c, 12, [&](int k) {
    const uint16_t address = line.m.slave(k + 1).configured_address;
    for (int r = 0; r < kReads; ++r) {
      uint8_t d[2] = {0, 0};
      EXPECT_EQ(ecx_fprd(line.m.c->port, address, ECT_REG_STADR, 2, d, g_timeouts.ret), 1);
      seen[k].push_back(load_le16(d));
    }
  });
  for (int k = 0; k < 12; ++k)
    EXPECT_EQ(seen[k], std::vector<uint16_t>(kReads, line.m.slave(k + 1).configured_address)) << k;
  // One after the other these are 60 frames.
  EXPECT_EQ(line.frames() - before, static_cast<uint64_t>(kReads));
}

// More tasks than fibers: each task still runs once, to its end; a batch
// started inside a task runs its tasks one after the other.
TEST(Batch, MoreTasksThanFibersAndNestedBatchesAllRun) {
  Line line("el2004", 2);
  const int count = EC_BATCH_FIBERS + 9;
  std::vector<int> runs(static_cast<std::size_t>(count), 0);
  std::vector<int> inner(3, 0);
  run(line.m.c, count, [&](int k) {
    uint8_t d[2];
    ecx_fprd(line.m.c->port, line.m.slave(1 + k % 2).configured_address, ECT_REG_STADR, 2, d, g_timeouts.ret);
    ++runs[static_cast<std::size_t>(k)];
    if (k == 5) run(line.m.c, 3, [&](int j) { ++inner[static_cast<std::size_t>(j)]; });
  });
  EXPECT_EQ(runs, std::vector<int>(static_cast<std::size_t>(count), 1));
  EXPECT_EQ(inner, std::vector<int>(3, 1));
  EXPECT_FALSE(ecx_in_batch());
}

// SDO uploads of many drives that each answer after 2 ms, side by side and
// with frames lost on the way: each task gets its own drive's identity,
// and the line takes a few times the frames of one drive, not one drive's
// frames per drive.
TEST(Batch, MailboxTransfersOfManySlavesSideBySideGiveEachItsOwnReply) {
  struct Case {
    const char* name;
    double lost;
  };
  for (const Case& k : {Case{"clean", 0.0}, Case{"one frame in ten lost", 0.1}}) {
    SCOPED_TRACE(k.name);
    auto frames_for = [&](int count, std::vector<uint32_t>* serials) {
      Line line("hbm-clipx", count, 2000000);
      line.m.segment->drop_fraction(k.lost, 7);
      std::vector<uint32_t> expected(static_cast<std::size_t>(count));
      for (int s = 0; s < count; ++s) expected[static_cast<std::size_t>(s)] = line.m.slave(s + 1).eep_id;
      serials->assign(static_cast<std::size_t>(count), 0);
      const uint64_t before = line.frames();
      run(line.m.c, count, [&](int s) {
        uint8_t d[4] = {0, 0, 0, 0};
        int size = sizeof d;
        if (ecx_sdo_read(line.m.c, static_cast<uint16_t>(s + 1), 0x1018, 2, false, &size, d, 700000) > 0)
          (*serials)[static_cast<std::size_t>(s)] = load_le32(d);
      });
      EXPECT_EQ(*serials, expected);
      line.m.segment->drop_fraction(0);
      return line.frames() - before;
    };
    std::vector<uint32_t> one, many;
    const uint64_t alone = frames_for(1, &one);
    const uint64_t together = frames_for(16, &many);
    if (k.lost == 0.0) {
      EXPECT_LT(together, 4 * alone);
    }
  }
}

}  // namespace
}  // namespace velmora
