// Topology: port order inside couplers and junctions, DL status, cables
// pulled and plugged, loop control, and a ring with two ends.
#include "sim_frame.h"

namespace velmora::sim::test {
namespace {

// EK1100 #0 with EL2004 #1 and EL2828 #2 on its E-bus (port 1), a second
// EK1100 #3 on its port 2 with EL2889 #4 behind it.
struct Branch : Line {
  Branch() : Line({}) {
    seg.append(device("ek1100"), {});
    seg.append(device("el2004"), {});
    seg.append(device("el2828"), {});
    seg.append(device("ek1100"), {}, 0, 2);
    seg.append(device("el2889"), {});
  }
};

TEST(SimTopology, FrameWalksPortsInTheOrder0312) {
  Branch branch;
  EXPECT_EQ(branch.seg.wire_order(), (std::vector<int>{0, 1, 2, 3, 4}));

  // A four-port junction with one slave on each of ports 1, 2, 3.
  SlaveOptions junction;
  junction.esc.ports = std::array<uint8_t, 4>{reg::kPortMii, reg::kPortMii, reg::kPortMii, reg::kPortMii};
  Line star({});
  star.seg.append(device("ek1100"), junction);
  for (int port : {1, 2, 3}) star.seg.append(device("el2004"), {}, 0, port);
  EXPECT_EQ(star.seg.wire_order(), (std::vector<int>{0, 3, 1, 2}));

  // Positions for auto-increment addressing follow the walk.
  star.number();
  const std::vector<int> order = star.seg.wire_order();
  for (std::size_t k = 0; k < order.size(); ++k) EXPECT_EQ(star.reg16(order[k], 0x0010), 0x1001 + k);
  EXPECT_EQ(star.one({wire::BRD, 0, 0, {0}}).wkc, 4);
}

TEST(SimTopology, DlStatusShowsLinksAndLoops) {
  Branch branch;
  struct Case { int slave; uint16_t link_bits; uint16_t closed_loops; };
  const std::vector<Case> cases = {
      {0, 0x70, 0x4000},  // EK1100: links on 0, 1, 2; port 3 absent
      {1, 0x30, 0x5000},  // EL2004: 0 and 1
      {2, 0x10, 0x5400},  // EL2828: last on the E-bus, port 1 loops back
      {4, 0x10, 0x5400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slave);
    const uint16_t status = branch.reg16(c.slave, 0x0110);
    EXPECT_EQ(status & 0x00F0, c.link_bits);
    EXPECT_EQ(status & 0x5500, c.closed_loops);
    EXPECT_EQ(status & 0x0200, 0x0200) << "communication on port 0";
  }
}

TEST(SimTopology, PulledCableHidesTheSlavesBehindUntilPluggedAgain) {
  Branch branch;
  branch.number();
  ASSERT_TRUE(branch.seg.set_cable(0, 1, false));  // E-bus of the first coupler
  EXPECT_EQ(branch.one({wire::BRD, 0, 0, {0}}).wkc, 3);
  EXPECT_EQ(branch.reg16(0, 0x0110) & 0x0020, 0) << "no link on port 1";
  EXPECT_EQ(branch.reg16(0, 0x0110) & 0x0400, 0x0400) << "port 1 loops back";
  EXPECT_EQ(branch.reg8(0, 0x0311), 1) << "lost link counter of port 1";
  EXPECT_EQ(branch.reg16(1, 0x0110) & 0x0010, 0) << "the other side lost its link too";
  ASSERT_TRUE(branch.seg.set_cable(0, 1, true));
  EXPECT_EQ(branch.one({wire::BRD, 0, 0, {0}}).wkc, 5);
  EXPECT_EQ(branch.reg16(1, 0x0010), 0x1002) << "a pulled cable does not reset the slave";
}

TEST(SimTopology, LoopControlClosesAndOpensPorts) {
  Line line({"el2004", "el2004", "el2004"});
  line.number();
  struct Step { uint8_t command; uint16_t adp; uint8_t loop; uint16_t wkc_of_write; int brd_wkc; int end; };
  const std::vector<Step> steps = {
      {wire::FPWR, 0x1002, 0x0C, 1, 2, 0},  // slave 2 closes port 1
      {wire::FPWR, 0x1002, 0x00, 1, 3, 0},  // back to auto
      // A broadcast closing port 1 reaches every slave: the ESC takes the
      // setting over at the end of the frame.
      {wire::BWR, 0, 0x0C, 3, 1, 0},
      // Now only the first slave is reached: it re-opens, the second stays closed.
      {wire::BWR, 0, 0x00, 1, 2, 0},
      {wire::BWR, 0, 0x00, 2, 3, 0},
      {wire::FPWR, 0x1003, 0x08, 1, -1, -1},  // last slave forces port 1 open: no link, frames lost
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << "loop " << int(s.loop));
    EXPECT_EQ(line.one({s.command, s.adp, 0x0101, {s.loop}}).wkc, s.wkc_of_write);
    int end = 0;
    const auto back = line.send({{wire::BRD, 0, 0, {0}}}, &end);
    EXPECT_EQ(end, s.end);
    if (s.brd_wkc >= 0) {
      EXPECT_EQ(back.at(0).wkc, s.brd_wkc);
    }
  }
}

TEST(SimTopology, RingWithTwoEndsCarriesFramesToTheOtherEndOrBackWhenBroken) {
  Line ring({"el2004", "el2004", "el2004"});
  ASSERT_TRUE(ring.seg.set_end(1, 2, 1));
  int end = -1;
  auto back = ring.send({{wire::BRD, 0, 0, {0}}}, &end, 0);
  EXPECT_EQ(end, 1);
  EXPECT_EQ(back.at(0).wkc, 3);
  back = ring.send({{wire::BRD, 0, 0, {0}}}, &end, 1);
  EXPECT_EQ(end, 0);
  EXPECT_EQ(back.at(0).wkc, 0) << "the secondary's frame passes unprocessed";

  ASSERT_TRUE(ring.seg.set_cable(1, 1, false));
  back = ring.send({{wire::BRD, 0, 0, {0}}}, &end, 0);
  EXPECT_EQ(end, 0);
  EXPECT_EQ(back.at(0).wkc, 2);
  std::vector<uint8_t> f = build_frame({{wire::BRD, 0, 0, {0}}});
  EXPECT_EQ(ring.seg.process(f.data(), f.size(), 1).end, 1);
  EXPECT_EQ(parse_frame(f).at(0).wkc, 1);
  EXPECT_TRUE(wire::load_le16(&f[wire::kFrameFirstDatagram + wire::kDgLength]) & wire::kDgCirculating)
      << "processed behind a closed port 0";
}

}  // namespace
}  // namespace velmora::sim::test
