// The bridge: a segment attached to the core's virtual adapters answers
// through the link the master opens.
#include <chrono>
#include <thread>

#include "core/link/link.h"
#include "core/link/virtual_link.h"
#include "sim/bridge/attach.h"
#include "sim_frame.h"

namespace velmora::sim::test {
namespace {

// Builds a line of n el2004 slaves; the segment is shared so the test keeps a handle for injecting
// faults while the bridge uses it.
std::shared_ptr<Segment> line_of(int n) {
  auto seg = std::make_shared<Segment>();
  for (int i = 0; i < n; ++i) seg->append(device("el2004"), {});
  return seg;
}

// Receives one frame into out, first sized to the largest frame, then cut to the length received,
// or emptied when 0 (nothing) or a negative result came back; the raw result is returned.
int receive(Link& link, std::vector<uint8_t>& out) {
  out.assign(wire::kMaxFrameBytes, 0);
  const int n = link.receive(out.data(), static_cast<int>(out.size()));
  out.resize(n > 0 ? n : 0);
  return n;
}

TEST(SimBridge, AttachedSegmentAnswersThroughTheVirtualLink) {
  auto seg = line_of(3);
  Bridge bridge(seg);
  const std::string name = free_adapter_name();
  ASSERT_TRUE(bridge.attach(0, name));
  EXPECT_FALSE(bridge.attach(0, name + "x")) << "one adapter per end";
  auto link = link_open(name.c_str());
  ASSERT_TRUE(link);
  const std::vector<uint8_t> f = build_frame({{wire::BRD, 0, 0x0000, {0}}});
  ASSERT_EQ(link->send(f.data(), static_cast<int>(f.size())), 0);
  std::vector<uint8_t> back;
  ASSERT_GT(receive(*link, back), 0);
  // BRD is counted once by each of the three slaves.
  EXPECT_EQ(parse_frame(back).at(0).wkc, 3);

  // Dropped: nothing arrives. Delayed: arrives only when due.
  seg->drop_next(1);
  link->send(f.data(), static_cast<int>(f.size()));
  EXPECT_EQ(receive(*link, back), 0);
  // With a 20 ms delay the answer is not there at once, but it is after a 25 ms sleep.
  seg->set_delay_us(20'000);
  link->send(f.data(), static_cast<int>(f.size()));
  EXPECT_EQ(receive(*link, back), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_GT(receive(*link, back), 0);

  // Detaching end 0 removes its adapter from the list of virtual adapters.
  bridge.detach(0);
  for (const auto& a : vlink::list_adapters()) EXPECT_NE(a.first, name);
}

TEST(SimBridge, RingFramesLeaveAtTheOtherEnd) {
  auto seg = line_of(2);
  // Bridge end 1 attaches to the second end set here; a frame sent at end 0 leaves only at end 1,
  // counted by both slaves.
  ASSERT_TRUE(seg->set_end(1, 1, 1));
  Bridge bridge(seg);
  const std::string primary = free_adapter_name("vring");
  ASSERT_TRUE(bridge.attach(0, primary));
  const std::string secondary = free_adapter_name("vring");
  ASSERT_TRUE(bridge.attach(1, secondary));
  auto a = link_open(primary.c_str());
  auto b = link_open(secondary.c_str());
  ASSERT_TRUE(a && b);
  const std::vector<uint8_t> f = build_frame({{wire::BRD, 0, 0x0000, {0}}});
  a->send(f.data(), static_cast<int>(f.size()));
  std::vector<uint8_t> back;
  EXPECT_EQ(receive(*a, back), 0);
  ASSERT_GT(receive(*b, back), 0);
  EXPECT_EQ(parse_frame(back).at(0).wkc, 2);
}

// Four threads each send 2000 BRW frames through one link, and none of them receives; the segment
// must see exactly 8000 frames in and 8000 out, none lost or doubled.
TEST(SimBridge, ConcurrentSendersAreSerialised) {
  auto seg = line_of(2);
  Bridge bridge(seg);
  const std::string name = free_adapter_name();
  ASSERT_TRUE(bridge.attach(0, name));
  auto link = link_open(name.c_str());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      const std::vector<uint8_t> f = build_frame({{wire::BRW, 0, 0x1000, {0x01}}});
      for (int i = 0; i < 2000; ++i) link->send(f.data(), static_cast<int>(f.size()));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seg->stats().frames_in, 8000u);
  EXPECT_EQ(seg->stats().frames_out, 8000u);
}

}  // namespace
}  // namespace velmora::sim::test
