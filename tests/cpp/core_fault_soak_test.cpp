// A few seconds of the process data soak under injected faults (the long
// run is benchmarks/soak_faults): lost frames, answers delayed past the
// receive timeout and duplicated answers never give a cycle another cycle's
// data, and leave no buffer index owned.
#include <gtest/gtest.h>

#include "tests/support/fault_soak.h"

namespace velmora {
namespace {

TEST(FaultSoak, EveryCycleGetsItsOwnAnswerOrNoneAndNoIndexLeaks) {
  testing::SoakOptions o;
  o.devices_dir = VELMORA_DEVICES_DIR;
  o.seconds = 3;
  // More of the rarer faults than in the long run, so that a short run meets
  // many of them.
  o.delay = 0.05;
  o.duplicate = 0.05;
  const testing::SoakResult r = testing::run_fault_soak(o);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.cycles, r.answered + r.missing);
  EXPECT_EQ(r.wrong_data, 0u);
  EXPECT_EQ(r.owned_after_receive, 0u);
  EXPECT_EQ(r.indexes_free_at_end, EC_MAXBUF);
  // The faults happened, and most cycles still came back.
  EXPECT_GT(r.segment.frames_dropped, 0u);
  EXPECT_GT(r.segment.frames_delayed, 0u);
  EXPECT_GT(r.segment.frames_duplicated, 0u);
  EXPECT_GT(r.missing, 0u);
  EXPECT_GT(r.answered, r.cycles / 2);
#if !defined(__SANITIZE_ADDRESS__)
  // (The address sanitizer keeps freed blocks in quarantine: memory grows by design.)
  EXPECT_LE(r.rss_end_kib - r.rss_start_kib, 1024) << "resident memory grew";
#endif
}

}  // namespace
}  // namespace velmora
