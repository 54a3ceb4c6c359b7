// The process data watchdog: triggered by complete output buffers of sync
// managers with the trigger enabled, timed by 0x0400 and 0x0420, shown in
// 0x0440/0x0442; devices with firmware leave OP for SAFE-OP with error
// 0x001B when it expires, devices with device emulation reset their outputs.
#include "sim_frame.h"

namespace velmora::sim::test {
namespace {

constexpr uint8_t kOutputsWatched = 0x64;  // buffered, master writes, watchdog trigger
constexpr uint8_t kOutputsUnwatched = 0x24;
constexpr int64_t kDefaultWatchdogNs = 100'000'000;

// An AKD (firmware) with outputs on SM2 at 0x1100 and inputs on SM3, in OP.
struct Drive : MailboxSlave {
  explicit Drive(uint8_t output_control = kOutputsWatched) : MailboxSlave("akd") {
    put(0x0810, sm_register(0x1100, 6, output_control, 1));
    put(0x0818, sm_register(0x1140, 6, 0x20, 1));
    put(0x0600, fmmu_register(0, 6, 0x1100, 2));
    put(0x0610, fmmu_register(6, 6, 0x1140, 1));
    put(0x0120, {reg::kAlSafeOp, 0});
    EXPECT_EQ(reg8(0, 0x0130), reg::kAlSafeOp);
  }
  uint16_t cycle(uint8_t value = 0x11) {
    return one({wire::LRW, 0, 0, {value, value, value, value, value, value, 0, 0, 0, 0, 0, 0}}).wkc;
  }
  void op() {
    cycle();
    put(0x0120, {reg::kAlOp, 0});
    EXPECT_EQ(reg8(0, 0x0130), reg::kAlOp);
  }
  void advance_ns(int64_t ns) { seg.clock().advance_ns(ns); }
};

TEST(SimWatchdog, ExpiryInOpDropsAFirmwareDeviceToSafeOpWithError) {
  Drive d;
  d.op();
  d.cycle(0x22);
  ASSERT_EQ(d.device().outputs(2), std::vector<uint8_t>(6, 0x22));
  // Each complete output buffer restarts it.
  for (int k = 0; k < 3; ++k) {
    d.advance_ns(kDefaultWatchdogNs - 1);
    EXPECT_EQ(d.cycle(0x22), 3);
  }
  d.advance_ns(kDefaultWatchdogNs - 1);
  EXPECT_EQ(d.reg8(0, 0x0130), reg::kAlOp);
  d.advance_ns(1);
  // No frame since: reading AL status finds it expired.
  EXPECT_EQ(d.reg8(0, 0x0130), reg::kAlSafeOp | reg::kAlErrorFlag);
  EXPECT_EQ(d.reg16(0, 0x0134), reg::kAlCodeSyncManagerWatchdog);
  EXPECT_EQ(d.reg8(0, 0x0440) & 0x01, 0) << "expired";
  EXPECT_EQ(d.reg8(0, 0x0442), 1);
  EXPECT_EQ(d.device().outputs(2), std::vector<uint8_t>(6, 0)) << "outputs in their safe state";
  EXPECT_EQ(d.device().od().value(0x6040, 0), 0u) << "the mapped controlword too";
  // The master reads the same, then acknowledges and goes back to OP.
  EXPECT_EQ(d.get(0x0130, 6).data, (std::vector<uint8_t>{0x14, 0, 0, 0, 0x1B, 0}));
  d.put(0x0120, {reg::kAlOp | reg::kAlErrorFlag, 0});
  EXPECT_EQ(d.reg8(0, 0x0130), reg::kAlOp);
  EXPECT_EQ(d.reg16(0, 0x0134), 0);
}

TEST(SimWatchdog, TimeFollowsTheDividerAndTimeRegisters) {
  struct Case {
    const char* name;
    uint8_t control;
    std::optional<uint16_t> divider, time;  // unset: the reset values
    int64_t expiry_ns;                      // -1: never
    uint8_t status;                         // 0x0440 bit 0 before it expires
  };
  const std::vector<Case> cases = {
      {"reset values: 2500 x 40 ns x 1000", kOutputsWatched, {}, {}, kDefaultWatchdogNs, 1},
      {"divider 22: 960 ns units", kOutputsWatched, 22, 5, 4'800, 1},
      {"divider 0: 80 ns units", kOutputsWatched, 0, 1000, 80'000, 1},
      {"time 0 disables it", kOutputsWatched, {}, 0, -1, 1},
      {"no trigger without control bit 6", kOutputsUnwatched, {}, {}, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drive d(c.control);
    if (c.divider) d.put(0x0400, le16(*c.divider));
    if (c.time) d.put(0x0420, le16(*c.time));
    d.op();
    const int64_t last = c.expiry_ns < 0 ? 60'000'000'000 : c.expiry_ns - 1;
    d.advance_ns(last);
    EXPECT_EQ(d.reg8(0, 0x0130), reg::kAlOp) << "still OP after " << last << " ns";
    EXPECT_EQ(d.reg8(0, 0x0440) & 0x01, c.status);
    if (c.expiry_ns < 0) continue;
    d.advance_ns(1);
    EXPECT_EQ(d.reg8(0, 0x0130), reg::kAlSafeOp | reg::kAlErrorFlag);
    EXPECT_EQ(d.reg8(0, 0x0442), 1);
  }
}

TEST(SimWatchdog, FirmwareAlsoLeavesOpWhenNoOutputsComeAfterEnteringIt) {
  Drive d;
  d.put(0x0120, {reg::kAlOp, 0});  // no outputs written before or since
  ASSERT_EQ(d.reg8(0, 0x0130), reg::kAlOp);
  EXPECT_EQ(d.reg8(0, 0x0440) & 0x01, 0) << "never triggered";
  d.advance_ns(kDefaultWatchdogNs - 1);
  EXPECT_EQ(d.reg8(0, 0x0130), reg::kAlOp);
  d.advance_ns(1);
  EXPECT_EQ(d.reg8(0, 0x0130), reg::kAlSafeOp | reg::kAlErrorFlag);
  EXPECT_EQ(d.reg16(0, 0x0134), reg::kAlCodeSyncManagerWatchdog);
  EXPECT_EQ(d.reg8(0, 0x0442), 0) << "the ESC's watchdog never ran";
}

TEST(SimWatchdog, CounterCountsEveryExpiryInAnyStateUntilWritten) {
  Drive d;
  d.put(0x0420, le16(10));  // 1 ms
  for (int k = 1; k <= 3; ++k) {
    EXPECT_EQ(d.cycle(), 3);  // in SAFE-OP
    EXPECT_EQ(d.reg8(0, 0x0440) & 0x01, 0x01);
    d.advance_ns(1'000'000);
    EXPECT_EQ(d.reg8(0, 0x0442), k);
    EXPECT_EQ(d.reg8(0, 0x0130), reg::kAlSafeOp) << "no error outside OP";
  }
  d.put(0x0442, {0});
  EXPECT_EQ(d.reg8(0, 0x0442), 0);
  d.put(0x0420, {0, 0});
  EXPECT_EQ(d.reg8(0, 0x0440) & 0x01, 0x01) << "disabled";
}

TEST(SimWatchdog, DeviceEmulationResetsDigitalOutputsAndStaysInOp) {
  Line line({"el2004"});
  line.number();
  auto put = [&line](uint16_t address, std::vector<uint8_t> data) {
    return line.one({wire::FPWR, 0x1001, address, std::move(data)}).wkc;
  };
  put(0x0800, sm_register(0x0F00, 1, 0x44, 1));
  put(0x0600, fmmu_register(0, 1, 0x0F00, 2));
  for (uint8_t state : {reg::kAlPreOp, reg::kAlSafeOp, reg::kAlOp}) put(0x0120, {state, 0});
  ASSERT_EQ(line.reg8(0, 0x0130), reg::kAlOp);
  EXPECT_EQ(line.one({wire::LWR, 0, 0, {0x0B}}).wkc, 1);
  Device* device = nullptr;
  line.seg.with_slave(0, [&device](Esc& esc) { device = device_of(esc); });
  ASSERT_EQ(device->outputs(0), std::vector<uint8_t>{0x0B});
  line.seg.clock().advance_ns(kDefaultWatchdogNs);
  EXPECT_EQ(line.reg8(0, 0x0F00), 0) << "the output pins are reset";
  EXPECT_EQ(device->outputs(0), std::vector<uint8_t>{0});
  EXPECT_EQ(line.reg8(0, 0x0130), reg::kAlOp) << "no firmware to change the state";
  EXPECT_EQ(line.reg8(0, 0x0442), 1);
  EXPECT_EQ(line.one({wire::LWR, 0, 0, {0x05}}).wkc, 1);
  EXPECT_EQ(line.reg8(0, 0x0F00), 0x05);
  EXPECT_EQ(device->outputs(0), std::vector<uint8_t>{0x05}) << "the next outputs count again";
}

}  // namespace
}  // namespace velmora::sim::test
