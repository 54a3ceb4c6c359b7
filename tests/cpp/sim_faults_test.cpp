// Fault injection: lost frames, delays, silent and power-cycled slaves,
// corrupted answers.
#include "sim_frame.h"

namespace velmora::sim::test {
namespace {

TEST(SimFaults, DroppedFramesAreLostBeforeOrAfterTheSlaves) {
  struct Case { DropPoint where; uint8_t written; };
  // A request drop loses the frame before any slave sees it, so the register stays 0; an answer
  // drop lets the write land, but the reply is lost.
  for (const Case c : {Case{DropPoint::Request, 0x00}, Case{DropPoint::Answer, 0x5A}}) {
    SCOPED_TRACE(c.where == DropPoint::Request ? "request" : "answer");
    Line line({"ek1100", "el2004"});
    // Two frames are dropped: the BWR and the first BRD; end == -1 marks a frame without an
    // answer, and the third frame passes with both slaves counted.
    line.seg.drop_next(2, c.where);
    int end = 0;
    line.send({{wire::BWR, 0, 0x1000, {0x5A}}}, &end);
    EXPECT_EQ(end, -1);
    EXPECT_EQ(line.reg8(1, 0x1000), c.written);
    line.send({{wire::BRD, 0, 0, {0}}}, &end);
    EXPECT_EQ(end, -1);
    EXPECT_EQ(line.one({wire::BRD, 0, 0, {0}}).wkc, 2);
    EXPECT_EQ(line.seg.stats().frames_dropped, 2u);
  }
}

TEST(SimFaults, DropFractionIsReproducibleBySeed) {
  auto pattern = [](uint64_t seed) {
    Line line({"el2004"});
    line.seg.drop_fraction(0.3, seed);
    std::vector<bool> lost;
    // At a fraction of 0.3, 2000 NOPs lose about 600 on average; the 500 to 700 bounds allow for
    // random spread while the same seed must repeat the exact pattern.
    for (int i = 0; i < 2000; ++i) {
      int end = 0;
      line.send({{wire::NOP, 0, 0, {}}}, &end);
      lost.push_back(end < 0);
    }
    return lost;
  };
  const auto a = pattern(42);
  const long n = std::count(a.begin(), a.end(), true);
  EXPECT_GT(n, 500);
  EXPECT_LT(n, 700);
  EXPECT_EQ(a, pattern(42));
  EXPECT_NE(a, pattern(43));
}

TEST(SimFaults, SilentSlaveForwardsWithoutAnswering) {
  Line line({"el2004", "el2004", "el2004"});
  line.number();
  line.seg.set_silent(1, true);
  EXPECT_EQ(line.one({wire::BRD, 0, 0, {0}}).wkc, 2);
  EXPECT_EQ(line.one({wire::FPRD, 0x1002, 0x0010, {0, 0}}).wkc, 0);
  // APRD 0xFFFF targets the second position, but the silent slave does not take part in the
  // auto-increment, so the third slave answers with 0x1003.
  const Dg second = line.one({wire::APRD, 0xFFFF, 0x0010, {0, 0}});
  EXPECT_EQ(second.data, le16(0x1003)) << "auto-increment skips the silent slave";
  line.seg.set_silent(1, false);
  EXPECT_EQ(line.one({wire::FPRD, 0x1002, 0x0010, {0, 0}}).wkc, 1);
}

TEST(SimFaults, PowerCycledSlaveComesBackInInitWithoutAddress) {
  Line line({"ek1100", "el2004", "el2828"});
  line.number();
  // All slaves are asked for state 0x02, so the check on 0x0130 can tell the power-cycled slave,
  // back at 0x01, from its neighbours.
  line.one({wire::BWR, 0, 0x0120, {0x02, 0}});
  line.seg.power_off(1);
  // Only the coupler ahead of the powered-off slave still counts, because frames go no further.
  EXPECT_EQ(line.one({wire::BRD, 0, 0, {0}}).wkc, 1) << "slaves behind the powered-off one are cut off";
  line.seg.power_on(1);
  EXPECT_EQ(line.one({wire::BRD, 0, 0, {0}}).wkc, 3);
  EXPECT_EQ(line.reg16(1, 0x0010), 0x0000);
  EXPECT_EQ(line.reg8(1, 0x0130), 0x01);
  EXPECT_EQ(line.reg16(2, 0x0010), 0x1003) << "the neighbours keep theirs";
  EXPECT_EQ(line.reg8(2, 0x0130), 0x02);
  EXPECT_EQ(line.reg8(0, 0x0311), 1) << "the coupler counted the lost link";
}

TEST(SimFaults, CorruptedAndDelayedAnswers) {
  Line line({"el2004"});
  line.seg.corrupt_next(wire::kFrameFirstData, 0xFF, 1);
  line.seg.set_delay_us(250);
  std::vector<uint8_t> f = build_frame({{wire::BRD, 0, 0x0000, {0}}});
  // process() applies the delay and the corruption to the buffer in place; the delay comes back in
  // the Answer and is not waited out.
  const Segment::Answer a = line.seg.process(f.data(), f.size());
  EXPECT_EQ(a.delay_us, 250);
  // The first data byte is XORed with 0xFF, so the slave's 0x11 arrives as 0xEE.
  EXPECT_EQ(f[wire::kFrameFirstData], static_cast<uint8_t>(0x11 ^ 0xFF));
  EXPECT_EQ(line.one({wire::BRD, 0, 0x0000, {0}}).data[0], 0x11) << "only the next answer";
}

}  // namespace
}  // namespace velmora::sim::test
