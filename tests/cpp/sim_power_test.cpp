// A slave that restarts or is swapped, as in a plant: power cycles reset it
// to what a new device reads, a powered-off slave is gone from the line,
// another device can take a slave's place, and each of these can be
// scheduled at a moment of the segment's clock.
#include "sim_frame.h"

namespace velmora::sim::test {
namespace {

constexpr uint16_t kStation = kMailboxStation;
constexpr int64_t kBusyNs = 50'000;  // SlaveOptions' EEPROM busy time

// The register area 0x0000-0x0FFF as the master would read it.
std::vector<uint8_t> registers(Segment& seg, int slave) {
  std::vector<uint8_t> out(reg::kRegisterEnd);
  seg.read(slave, 0, out.data(), out.size());
  return out;
}

// Writes one EEPROM word through the ESC's interface, as a master does.
void write_eeprom_word(MailboxSlave& s, uint16_t word, uint16_t value) {
  s.put(0x0508, le16(value));
  std::vector<uint8_t> block = {0x01, 0x02};  // write enable, command "write"
  const auto address = le32(word);
  block.insert(block.end(), address.begin(), address.end());
  s.put(0x0502, block);
  s.advance_us(kBusyNs / 1000);
  ASSERT_EQ(s.reg16(0, 0x0502) & 0xF800, 0) << "written without error";
}

TEST(SimPower, PowerCycledSlaveReadsLikeANewDeviceWithItsEeprom) {
  MailboxSlave s("akd");
  s.coe(MailboxSlave::sdo(0x40, 0x1000, 0));
  // A slave that has been set up and used: addresses, alias enabled, loop
  // control, sync managers and FMMUs, SAFE-OP, a DC offset, watchdog
  // settings, an error counter, a mailbox exchange, a new alias in the
  // EEPROM and an EEPROM command still busy.
  s.put(0x0100, {0x01, 0x04, 0x00, 0x01});
  s.put(0x0810, sm_register(0x1100, 6, 0x64, 1));
  s.put(0x0818, sm_register(0x1140, 6, 0x20, 1));
  s.put(0x0600, fmmu_register(0, 6, 0x1100, 2));
  s.put(0x0610, fmmu_register(6, 6, 0x1140, 1));
  s.put(0x0120, {reg::kAlSafeOp, 0});
  ASSERT_EQ(s.reg8(0, 0x0130), reg::kAlSafeOp);
  s.put(reg::kDcSystemTimeOffset, {1, 2, 3, 4, 5, 6, 7, 8});
  s.put(0x0400, le16(0x0010));
  s.put(0x0420, le16(0x0020));
  s.put(0x1100, {1, 2, 3, 4, 5, 6});
  s.advance_us(1000);
  ASSERT_EQ(s.reg8(0, 0x0442), 1) << "the watchdog expired once";
  std::vector<uint8_t> eeprom;
  s.seg.with_slave(0, [&](Esc& esc) { eeprom = esc.eeprom(); });
  wire::store_le16(&eeprom[sii::kStationAlias * 2], 0x0BAD);
  eeprom[sii::kChecksum * 2] = sii_crc8(eeprom.data(), sii::kConfigAreaBytes);
  write_eeprom_word(s, sii::kStationAlias, 0x0BAD);
  write_eeprom_word(s, sii::kChecksum, wire::load_le16(&eeprom[sii::kChecksum * 2]));
  s.put(0x0502, {0x00, 0x01, 0x10, 0, 0, 0});  // a read, left busy
  ASSERT_NE(s.reg16(0, 0x0502) & 0x8000, 0);
  const uint8_t last_counter = s.counter;

  s.seg.power_cycle(0);

  // A new device of the same EEPROM, powered up at this instant.
  Line fresh({});
  fresh.seg.clock().set_manual(s.seg.now_ns());
  SlaveOptions o;
  o.al_transition_ns = 0;
  o.dc.uptime_ns = 0;
  ASSERT_EQ(fresh.seg.append(SiiImage(eeprom), o), 0);
  const std::vector<uint8_t> cycled = registers(s.seg, 0);
  const std::vector<uint8_t> expected = registers(fresh.seg, 0);
  for (uint32_t a = 0; a < reg::kRegisterEnd; ++a)
    EXPECT_EQ(cycled[a], expected[a]) << "register 0x" << std::hex << a;
  EXPECT_EQ(wire::load_le16(&cycled[0x0010]), 0) << "no station address";
  EXPECT_EQ(wire::load_le16(&cycled[0x0012]), 0x0BAD) << "the alias the EEPROM holds now";
  EXPECT_EQ(cycled[0x0130], reg::kAlInit);
  EXPECT_EQ(wire::load_le16(&cycled[0x0400]), reg::kWatchdogDividerDefault);

  // The application starts afresh: a request that repeats the counter of
  // the last one before the cycle is new to it, and its replies count from 1.
  s.number();
  s.put(0x0800, sm_register(s.rx_offset, s.rx_size, 0x26, 1));
  s.put(0x0808, sm_register(s.tx_offset, s.tx_size, 0x22, 1));
  s.put(0x0120, {reg::kAlPreOp, 0});
  ASSERT_EQ(s.reg8(0, 0x0130), reg::kAlPreOp);
  s.counter = static_cast<uint8_t>(last_counter - 1);
  const std::vector<uint8_t> reply = s.coe(MailboxSlave::sdo(0x40, 0x1000, 0));
  EXPECT_EQ(reply[5] & 0x0F, 3) << "a CoE reply";
  EXPECT_EQ(reply[5] >> 4, 1) << "the first message since power-up";
  EXPECT_EQ(s.device().mailbox_stats().duplicates, 0u);
}

TEST(SimPower, PoweredOffSlaveIsGoneFromTheLine) {
  struct Case {
    const char* name;
    int off;               // the slave powered off
    uint8_t loop_before;   // loop setting of the previous slave's port facing it (0x0101)
    int end;               // where the frame leaves, -1: lost
    uint16_t wkc;
  };
  const std::vector<Case> cases = {
      {"the previous slave closes its port", 2, 0x00, 0, 2},
      {"behind it everything is cut off", 1, 0x00, 0, 1},
      {"a port forced open sends the frame into a dead link", 2, 0x08, -1, 0},
      {"the first slave off: nothing answers", 0, 0x00, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Line line({"el2004", "el2004", "el2004"});
    line.number();
    if (c.off > 0) line.one({wire::APWR, static_cast<uint16_t>(-(c.off - 1)), 0x0101, {c.loop_before}});
    line.seg.power_off(c.off);
    int end = 0;
    const std::vector<Dg> back = line.send({{wire::BRD, 0, 0x0000, {0}}}, &end);
    EXPECT_EQ(end, c.end);
    if (c.end >= 0) {
      EXPECT_EQ(back[0].wkc, c.wkc);
    }
    EXPECT_EQ(line.reg16(c.off, 0x0130), 0) << "its memory reads 0";
    const uint8_t one = 1;
    EXPECT_FALSE(line.seg.write(c.off, 0x0F80, &one, 1)) << "and takes no writes";
    EXPECT_FALSE(line.seg.powered(c.off));
  }
}

// EK1100 #0 with EL2004 #1 and EL2828 #2 on its E-bus, numbered.
struct Coupled : Line {
  Coupled() : Line({"ek1100", "el2004", "el2828"}) {
    number();
    one({wire::BWR, 0, 0x0120, {reg::kAlPreOp, 0}});
  }
  uint32_t product_code(int slave) {
    uint32_t code = 0;
    seg.with_slave(slave, [&code](Esc& esc) { code = esc.sii().product_code(); });
    return code;
  }
};

TEST(SimPower, ReplacedSlavePowersUpWithItsOwnEepromOnTheSameCables) {
  Coupled line;
  const uint32_t el2889 = device("el2889").product_code();
  SlaveOptions o;
  o.alias = 0x0077;
  ASSERT_TRUE(line.seg.replace(1, device("el2889"), o));
  EXPECT_EQ(line.product_code(1), el2889);
  EXPECT_EQ(line.reg16(1, 0x0012), 0x0077);
  EXPECT_EQ(line.reg16(1, 0x0010), 0);
  EXPECT_EQ(line.reg8(1, 0x0130), reg::kAlInit);
  EXPECT_EQ(line.seg.wire_order(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(line.one({wire::BRD, 0, 0x0000, {0}}).wkc, 3);
  // The new device answers its identity at its position ...
  EXPECT_EQ(line.one({wire::APRD, 0xFFFF, 0x0012, {0, 0}}).data, le16(0x0077));
  // ... and the rest of the line is as it was; the coupler saw the link go.
  for (int slave : {0, 2}) {
    EXPECT_EQ(line.reg16(slave, 0x0010), 0x1001 + slave);
    EXPECT_EQ(line.reg8(slave, 0x0130), reg::kAlPreOp);
  }
  EXPECT_EQ(line.reg8(0, 0x0311), 1) << "lost link counter of the coupler's port 1";
  EXPECT_EQ(line.reg8(2, 0x0310), 1) << "and of the next terminal's port 0";

  // A device without the port the line continues on cannot take the place.
  SlaveOptions one_port;
  one_port.esc.ports = std::array<uint8_t, 4>{reg::kPortEbus, reg::kPortNotImplemented,
                                              reg::kPortNotImplemented, reg::kPortNotImplemented};
  EXPECT_FALSE(line.seg.replace(1, device("el2004"), one_port));
  EXPECT_EQ(line.product_code(1), el2889) << "nothing changed";
  EXPECT_TRUE(line.seg.replace(2, device("el2004"), one_port)) << "the last one needs port 0 only";
}

TEST(SimPower, ScheduledEventsRunInTimeOrderOnceTheSegmentStarted) {
  Coupled line;
  const Segment::Replacement replacement{device("el2889"), {}};
  auto event = [](int64_t at_ms, int slave, Segment::Action action, int port = -1) {
    Segment::Event e;
    e.at_ns = at_ms * 1'000'000;
    e.slave = slave;
    e.action = action;
    e.port = port;
    return e;
  };
  Segment::Event replace = event(30, 2, Segment::Action::kReplace);
  replace.device = std::make_shared<const Segment::Replacement>(replacement);
  // Scheduled out of order; those at 20 ms run in the order given (slave 2
  // goes off and on again: were the two swapped, it would stay off).
  ASSERT_TRUE(line.seg.schedule(event(20, 1, Segment::Action::kPowerOn)));
  ASSERT_TRUE(line.seg.schedule(event(10, 1, Segment::Action::kPowerOff)));
  ASSERT_TRUE(line.seg.schedule(event(20, 2, Segment::Action::kPowerOff)));
  ASSERT_TRUE(line.seg.schedule(event(20, 2, Segment::Action::kPowerOn)));
  ASSERT_TRUE(line.seg.schedule(replace));
  ASSERT_TRUE(line.seg.schedule(event(40, 0, Segment::Action::kPullCable, 1)));
  ASSERT_TRUE(line.seg.schedule(event(50, 0, Segment::Action::kPlugCable, 1)));
  EXPECT_FALSE(line.seg.schedule(event(1, 0, Segment::Action::kPullCable, 3))) << "no cable at port 3";
  EXPECT_FALSE(line.seg.schedule(event(1, 7, Segment::Action::kPowerOff))) << "no slave 7";
  EXPECT_FALSE(line.seg.schedule(event(1, 1, Segment::Action::kReplace))) << "no device";

  // The line above was built with frames: it started when the first arrived.
  const std::optional<int64_t> start = line.seg.started_ns();
  ASSERT_TRUE(start.has_value());
  struct Step {
    int64_t at_ms;  // after the start
    uint16_t wkc;   // of a BRD
    uint16_t station1, station2;
    std::size_t pending;
  };
  const std::vector<Step> steps = {
      {9, 3, 0x1002, 0x1003, 7},
      {10, 1, 0, 0x1003, 6},   // slave 1 off: 2 behind it is cut off
      {20, 3, 0, 0, 3},        // on again, and 2 cycled
      {30, 3, 0, 0, 2},        // 2 replaced
      {45, 1, 0, 0, 1},        // the coupler's E-bus pulled
      {60, 3, 0, 0, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at_ms);
    line.seg.clock().set_manual(*start + step.at_ms * 1'000'000);
    EXPECT_EQ(line.one({wire::BRD, 0, 0x0000, {0}}).wkc, step.wkc);
    EXPECT_EQ(line.reg16(1, 0x0010), step.station1);
    EXPECT_EQ(line.reg16(2, 0x0010), step.station2);
    EXPECT_EQ(line.seg.pending_events().size(), step.pending);
  }
  EXPECT_EQ(line.product_code(2), replacement.image.product_code());
}

TEST(SimPower, EventsWaitForTheStartAndActAsAtTheirOwnTime) {
  Segment seg;
  seg.set_manual_time(5'000'000'000);
  SlaveOptions exact;
  exact.dc.drift_ppm = 0;
  ASSERT_EQ(seg.append(device("el2004"), exact), 0);
  Segment::Event cycle;
  cycle.at_ns = 2'000'000;
  cycle.slave = 0;
  cycle.action = Segment::Action::kPowerCycle;
  ASSERT_TRUE(seg.schedule(cycle));
  seg.advance_time(10'000'000);
  seg.dc_state(0);
  EXPECT_EQ(seg.pending_events().size(), 1u) << "not started: time does not count";
  seg.start();
  const int64_t start = seg.now_ns();
  seg.advance_time(1'999'999);
  seg.dc_state(0);
  EXPECT_EQ(seg.pending_events().size(), 1u);
  // Found only at the next access, 3 ms late: the slave's clock has run
  // since the event's time.
  seg.advance_time(3'000'001);
  EXPECT_EQ(seg.dc_state(0).clock.local_ns, 3'000'000u);
  EXPECT_TRUE(seg.pending_events().empty());
  EXPECT_EQ(*seg.started_ns(), start);
}

}  // namespace
}  // namespace velmora::sim::test
