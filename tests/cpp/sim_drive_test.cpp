// The CiA 402 drive of the simulator: the state machine's transition table
// and statusword, the quick stop and fault reactions, injected faults and
// their reset, the PP handshake, homing, the following error trip, SYNC0
// sampling and the PDO configuration rules of its dictionary. The drive runs
// on a dictionary of its own with a manual time, or (SYNC0, SDO) in a
// segment as the application of an emulated slave.
#include <cmath>

#include "sim/drive.h"
#include "sim_frame.h"

namespace velmora::sim::test {
namespace {

// Counts per revolution, 2^20 = 1,048,576. The rev/s and rev/s² values below are multiples of it.
constexpr int64_t kCpr = 1 << 20;
// Nanoseconds per millisecond, the unit of Rig::now.
constexpr int64_t kMs = 1'000'000;

// Controlword commands.
enum : uint16_t {
  kDisableVoltage = 0x0000,
  kQuickStop = 0x0002,
  kShutdown = 0x0006,
  kSwitchOn = 0x0007,  // also Disable operation
  kEnable = 0x000F,
  kFaultReset = 0x0080,
};

// A drive on its own dictionary, run by hand in 1 ms polls.
struct Rig {
  ObjectDictionary od;
  Drive drive;
  // Simulated time in nanoseconds. Only run and until advance it.
  int64_t now = 0;
  // Emergencies drained from the drive after each poll, in order, so tests can count them and read
  // the latest.
  std::vector<Drive::Emergency> emergencies;

  explicit Rig(DriveConfig config = {}) : drive(config) { drive.add_objects(od, 2, 3); }
  // Negative values pass as their two's complement. The ASSERT ends only this helper, so a refused
  // write reports the index in hex and the test goes on.
  void set(uint16_t index, int64_t value, uint8_t subindex = 0) {
    ASSERT_TRUE(od.set_value(index, subindex, static_cast<uint64_t>(value))) << std::hex << index;
  }
  int64_t get(uint16_t index, uint8_t subindex = 0) {
    const OdEntry* e = od.entry(index, subindex);
    uint64_t v = od.value(index, subindex).value_or(0);
    const bool is_signed = e && (e->data_type == coe::kInt8 || e->data_type == coe::kInt16 || e->data_type == coe::kInt32);
    const std::size_t n = e ? e->value.size() : 8;
    // Sign extension for signed entries. An Int16 holding 0xFFFF has n = 2 and bit 15 set, so the
    // upper 48 bits are filled, giving -1. A missing entry reads as 0 with n = 8, so it is not
    // extended.
    if (is_signed && n < 8 && (v >> (8 * n - 1)) & 1) v |= ~uint64_t{0} << (8 * n);
    return static_cast<int64_t>(v);
  }
  double position() { return static_cast<double>(get(0x6064)); }
  double velocity() { return static_cast<double>(drive.facts().velocity); }
  // Runs `ms` milliseconds; `outputs`: new outputs arrive with each poll.
  void run(double ms, bool outputs = false) {
    // Polls at most 1 ms apart and ends exactly at `end`. run(0.25) is a single 250 µs poll;
    // run(2.5) polls at 1, 2 and 2.5 ms. No SYNC0 pulses are passed.
    const int64_t end = now + static_cast<int64_t>(ms * kMs);
    while (now < end) {
      now = std::min(end, now + kMs);
      drive.run(od, now, {}, false, outputs);
      for (const auto& e : drive.take_emergencies()) emergencies.push_back(e);
    }
  }
  // The controlword stays written after the call, so later polls keep seeing the command. The
  // power-up and main-power tests rely on that.
  void command(uint16_t cw, double ms = 2) {
    set(0x6040, cw);
    run(ms);
  }
  uint16_t sw() { return static_cast<uint16_t>(get(0x6041)); }
  DriveState state() { return drive.facts().state; }
  // Powered up, through the ready delay, operation enabled in `mode`.
  void enable(int8_t mode) {
    set(0x6060, mode);
    // Powers up for 30 ms before the first command, then gives each command 2 ms.
    run(30);
    command(kShutdown);
    command(kSwitchOn);
    command(kEnable);
    ASSERT_EQ(state(), DriveState::kOperationEnabled);
    ASSERT_EQ(get(0x6061), mode);
  }
  // Until `done` holds or `ms` passed; the time it took (ms), -1 when never.
  template <class F>
  double until(F done, double ms) {
    // Checks before each 125 µs step, so the result is 0 when `done` already holds and otherwise a
    // multiple of 0.125 ms. There are ms / 0.125 + 1 checks in all; 2000 ms allows 16001.
    for (double t = 0; t <= ms; t += 0.125) {
      if (done()) return t;
      const int64_t next = now + 125'000;
      drive.run(od, next, {}, false, false);
      now = next;
      for (const auto& e : drive.take_emergencies()) emergencies.push_back(e);
    }
    return -1;
  }
};

// ---------------------------------------------------------------------------
// State machine

TEST(SimDrive, PowerUpIsNotReadyThenSwitchOnDisabledAfterTheSelfTest) {
  DriveConfig c;
  // A 50 ms self-test, so the drive stays in Not ready to switch on until then.
  c.ready_delay_ns = 50 * kMs;
  Rig r(c);
  r.run(10);
  EXPECT_EQ(r.state(), DriveState::kNotReadyToSwitchOn);
  EXPECT_EQ(r.sw(), 0x0210) << "voltage enabled, remote";
  // At 10 ms the drive ignores Shutdown, but the controlword keeps holding it.
  r.command(kShutdown, 10);  // ignored while not ready
  EXPECT_EQ(r.state(), DriveState::kNotReadyToSwitchOn);
  // Brings the time to 55 ms, past the 50 ms delay.
  r.run(35);
  EXPECT_EQ(r.state(), DriveState::kReadyToSwitchOn) << "the Shutdown still standing is obeyed once ready";
  // A second rig that gets no command shows the plain outcome of power-up.
  Rig idle(c);
  idle.run(55);
  EXPECT_EQ(idle.state(), DriveState::kSwitchOnDisabled);
  // 0x0250 differs from the not-ready 0x0210 by 0x0040, the bits the transition table below
  // expects for Switch on disabled.
  EXPECT_EQ(idle.sw(), 0x0250);
}

// Every command from every state: the transition table, with the
// statusword (bits 0-6) of the state reached.
TEST(SimDrive, ControlwordCommandsFollowTheTransitionTable) {
  enum From { kSod, kReady, kSwitched, kEnabled, kQuick, kFaulted };
  struct Case {
    From from;
    uint16_t command;
    DriveState expected;
    uint16_t bits;  // statusword & 0x006F
  };
  using S = DriveState;
  // The trailing numbers name the transitions; rows without one are commands that must be ignored.
  // The mask 0x006F leaves out 0x0010, which is checked together with 0x0200 below.
  const std::vector<Case> cases = {
      {kSod, kShutdown, S::kReadyToSwitchOn, 0x21},           // 2
      {kSod, kSwitchOn, S::kSwitchOnDisabled, 0x40},
      {kSod, kEnable, S::kSwitchOnDisabled, 0x40},
      {kSod, kQuickStop, S::kSwitchOnDisabled, 0x40},
      {kSod, kShutdown | kFaultReset, S::kSwitchOnDisabled, 0x40},
      {kReady, kSwitchOn, S::kSwitchedOn, 0x23},              // 3
      {kReady, kEnable, S::kOperationEnabled, 0x27},          // 3 + 4
      {kReady, kDisableVoltage, S::kSwitchOnDisabled, 0x40},  // 7
      {kReady, kQuickStop, S::kSwitchOnDisabled, 0x40},       // 7
      {kReady, kSwitchOn | kFaultReset, S::kReadyToSwitchOn, 0x21},  // bit 7: no command
      {kSwitched, kEnable, S::kOperationEnabled, 0x27},       // 4
      {kSwitched, kShutdown, S::kReadyToSwitchOn, 0x21},      // 6
      {kSwitched, kDisableVoltage, S::kSwitchOnDisabled, 0x40},  // 10
      {kSwitched, kQuickStop, S::kSwitchOnDisabled, 0x40},    // 10
      {kEnabled, kSwitchOn, S::kSwitchedOn, 0x23},            // 5
      {kEnabled, kShutdown, S::kReadyToSwitchOn, 0x21},       // 8
      {kEnabled, kDisableVoltage, S::kSwitchOnDisabled, 0x40},  // 9
      {kEnabled, kQuickStop, S::kQuickStopActive, 0x07},      // 11 (option 6: stay)
      {kQuick, kEnable, S::kOperationEnabled, 0x27},          // 16
      {kQuick, kDisableVoltage, S::kSwitchOnDisabled, 0x40},  // 12
      {kQuick, kShutdown, S::kQuickStopActive, 0x07},
      {kQuick, kSwitchOn, S::kQuickStopActive, 0x07},
      {kFaulted, kFaultReset, S::kSwitchOnDisabled, 0x40},    // 15
      {kFaulted, kShutdown, S::kFault, 0x08},
      {kFaulted, kEnable, S::kFault, 0x08},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "from " << k.from << " command 0x" << std::hex << k.command);
    // A fresh rig per case, so no state carries over between rows.
    Rig r;
    r.set(0x605A, 6);  // quick stop ramp, then stay in Quick stop active
    r.run(30);
    switch (k.from) {
      case kSod: break;
      case kReady: r.command(kShutdown); break;
      case kSwitched: r.command(kShutdown); r.command(kSwitchOn); break;
      case kEnabled: r.enable(cia402::kModeCsp); break;
      case kQuick: r.enable(cia402::kModeCsp); r.command(kQuickStop, 5); break;
      // Injecting and clearing before any poll still faults the drive, but with its cause gone, so
      // Fault reset can succeed. Shutdown keeps bit 7 low, so the case's reset is a rising edge.
      case kFaulted:
        r.drive.inject(DriveFault::kOvercurrent);
        r.drive.clear(DriveFault::kOvercurrent);
        r.command(kShutdown);
        break;
    }
    r.command(k.command);
    EXPECT_EQ(r.state(), k.expected) << drive_state_name(r.state());
    EXPECT_EQ(r.sw() & 0x006F, k.bits);
    EXPECT_EQ(r.sw() & 0x0210, 0x0210) << "voltage enabled and remote in every state";
  }
}

TEST(SimDrive, MainPowerGatesSwitchOnAndItsLossWhileEnabledIsAFault) {
  Rig r;
  r.drive.set_main_power(false);
  r.run(30);
  // 0x0240 lacks the 0x0010 of 0x0250 because main power is off.
  EXPECT_EQ(r.sw(), 0x0240) << "switch on disabled, no voltage";
  r.command(kShutdown);
  r.command(kSwitchOn);
  // Switch on waits for main power while the controlword keeps asking for it.
  EXPECT_EQ(r.state(), DriveState::kReadyToSwitchOn) << "switch on waits for the main power";
  r.drive.set_main_power(true);
  r.drive.set_warning(true);
  // Restoring power lets the standing Switch on take effect within 2 ms without a new command.
  r.run(2);
  EXPECT_EQ(r.state(), DriveState::kSwitchedOn);
  // 0x02B3 is the switched-on bits 0x23 with 0x0010, 0x0200 and the warning's 0x0080.
  EXPECT_EQ(r.sw(), 0x02B3) << "voltage enabled, warning";
  r.command(kEnable);
  // Enable already ran 2 ms, so power is lost in Operation enabled.
  r.drive.set_main_power(false);
  r.run(2);
  EXPECT_EQ(r.state(), DriveState::kFault);
  EXPECT_EQ(r.get(0x603F), 0x3220);
  ASSERT_EQ(r.emergencies.size(), 1u);
  EXPECT_EQ(r.emergencies[0].error_register, 0x05) << "generic and voltage";
}

// Quick stop per 0x605A from a turning axis (PV at 10 rev/s): where the
// drive ends, and how long the axis takes to stand (the ramps' 0x6084 =
// 100 rev/s^2 and 0x6085 = 1000 rev/s^2; the current limit's 3 Nm on
// 1e-4 kg m^2; coasting on friction alone takes far longer).
TEST(SimDrive, QuickStopReactsAsItsOptionCodeSays) {
  struct Case {
    int16_t option;
    DriveState during, after;
    double stop_ms;  // expected, +-30 %; 0: coasting (> 200 ms)
  };
  using S = DriveState;
  // 10 rev/s falls to 0 in 10 / 100 = 0.1 s on 0x6084 (options 1 and 5), and in 10 / 1000 = 10 ms
  // on 0x6085 (options 2 and 6). Options 3 and 7 stop at the current limit. Options 0 to 3 end in
  // Switch on disabled; 5 to 7 stay in Quick stop active.
  const std::vector<Case> cases = {
      {0, S::kSwitchOnDisabled, S::kSwitchOnDisabled, 0},
      {1, S::kQuickStopActive, S::kSwitchOnDisabled, 100},
      {2, S::kQuickStopActive, S::kSwitchOnDisabled, 10},
      {3, S::kQuickStopActive, S::kSwitchOnDisabled, 2.6},
      {5, S::kQuickStopActive, S::kQuickStopActive, 100},
      {6, S::kQuickStopActive, S::kQuickStopActive, 10},
      {7, S::kQuickStopActive, S::kQuickStopActive, 2.6},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "option " << k.option);
    Rig r;
    r.set(0x605A, k.option);
    r.enable(cia402::kModePv);
    r.set(0x60FF, 10 * int64_t{kCpr});
    // 300 ms lets the axis reach 10 rev/s before the stop.
    r.run(300);
    ASSERT_NEAR(r.drive.facts().velocity, 10.0 * kCpr, 0.01 * kCpr);
    r.set(0x6040, kQuickStop);
    // A single 250 µs poll, so the state is read just after the stop begins.
    r.run(0.25);
    EXPECT_EQ(r.state(), k.during);
    // Stopped means below 0.01 rev/s. A coasting case gets only 200 ms, at whose end it must still
    // be turning; the others get 2000 ms.
    const double stop = r.until([&] { return std::abs(r.velocity()) < kCpr / 100; }, k.stop_ms == 0 ? 200 : 2000);
    if (k.stop_ms == 0) {
      EXPECT_EQ(stop, -1) << "coasting on friction takes seconds";
      EXPECT_EQ(r.drive.facts().torque, 0) << "the power stage is off";
    } else {
      EXPECT_NEAR(stop, k.stop_ms, 0.3 * k.stop_ms);
    }
    // 20 ms more, so the ramp-then-disable options have left Quick stop active.
    r.run(20);
    EXPECT_EQ(r.state(), k.after);
    if (k.after == S::kQuickStopActive) {
      EXPECT_EQ(r.sw() & 0x0400, 0x0400) << "target reached: stopped";
    }
  }
}

TEST(SimDrive, ShutdownAndDisableOperationRampOrCoastByTheirOptionCodes) {
  struct Case {
    uint16_t option_index;
    int16_t option;
    uint16_t command;
    DriveState after;
    bool ramps;
  };
  using S = DriveState;
  // Option 0 coasts, option 1 ramps down before the state changes; 0x605B applies to Shutdown and
  // 0x605C to Disable operation (Switch on).
  const std::vector<Case> cases = {
      {0x605B, 0, kShutdown, S::kReadyToSwitchOn, false},
      {0x605B, 1, kShutdown, S::kReadyToSwitchOn, true},
      {0x605C, 0, kSwitchOn, S::kSwitchedOn, false},
      {0x605C, 1, kSwitchOn, S::kSwitchedOn, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << k.option_index << " = " << k.option);
    Rig r;
    r.set(k.option_index, k.option);
    r.enable(cia402::kModePv);
    r.set(0x60FF, 10 * int64_t{kCpr});
    r.run(300);
    r.command(k.command, 20);
    // The slow down ramp takes 100 ms, during which the drive still shows Operation enabled.
    EXPECT_EQ(r.state(), k.ramps ? S::kOperationEnabled : k.after);
    // That makes 170 ms since the command, past the 100 ms ramp.
    r.run(150);
    EXPECT_EQ(r.state(), k.after);
    if (k.ramps) {
      EXPECT_LT(std::abs(r.velocity()), kCpr / 100);
    } else {
      // Without a ramp, only friction slows the axis, so it is still above 5 rev/s after 170 ms.
      EXPECT_GT(r.velocity(), 5 * kCpr) << "coasting keeps turning";
    }
  }
}

// ---------------------------------------------------------------------------
// Faults

TEST(SimDrive, InjectedFaultsReportTheirCodeAndResetOnlyOnceTheCauseIsGone) {
  struct Case {
    DriveFault fault;
    uint16_t code;
    uint8_t error_register;
  };
  const std::vector<Case> cases = {
      {DriveFault::kOvercurrent, 0x2310, 0x03},
      {DriveFault::kEncoderLoss, 0x7305, 0x21},
      {DriveFault::kFollowingError, 0x8611, 0x21},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << k.code);
    Rig r;
    // Option 0 sends the drive straight to Fault with no reaction ramp, as the next test shows, so
    // 2 ms suffice.
    r.set(0x605E, 0);
    r.enable(cia402::kModeCsp);
    r.drive.inject(k.fault);
    r.run(2);
    EXPECT_EQ(r.state(), DriveState::kFault);
    EXPECT_EQ(r.sw() & 0x004F, 0x0008);
    EXPECT_EQ(r.get(0x603F), k.code);
    // 0x1001 must hold the same error register the emergency carries.
    EXPECT_EQ(r.get(0x1001), k.error_register);
    ASSERT_EQ(r.emergencies.size(), 1u);
    EXPECT_EQ(r.emergencies[0].code, k.code);
    EXPECT_EQ(r.emergencies[0].error_register, k.error_register);
    r.command(kFaultReset);
    // Dropping bit 7 makes the next Fault reset a new rising edge.
    r.command(0);
    EXPECT_EQ(r.state(), DriveState::kFault) << "the cause is still there";
    r.drive.clear(k.fault);
    r.command(kFaultReset);
    EXPECT_EQ(r.state(), DriveState::kSwitchOnDisabled);
    EXPECT_EQ(r.get(0x603F), 0);
    EXPECT_EQ(r.get(0x1001), 0);
    // The successful reset adds a second emergency with code 0.
    ASSERT_EQ(r.emergencies.size(), 2u);
    EXPECT_EQ(r.emergencies[1].code, 0x0000) << "error reset";
    EXPECT_EQ(r.emergencies[1].error_register, 0);
    r.command(kShutdown);
    EXPECT_EQ(r.state(), DriveState::kReadyToSwitchOn) << "reset needs a rising edge of bit 7, not its level";
  }
}

// 0x605E: a following error lets the axis ramp down in Fault reaction
// active; overcurrent trips the power stage whatever the option says.
TEST(SimDrive, FaultReactionFollowsItsOptionCodeUnlessTheHardwareTrips) {
  struct Case {
    int16_t option;
    DriveFault fault;
    bool ramps;
  };
  const std::vector<Case> cases = {
      {0, DriveFault::kFollowingError, false},
      {1, DriveFault::kFollowingError, true},
      {2, DriveFault::kFollowingError, true},
      {2, DriveFault::kOvercurrent, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "option " << k.option << " fault " << static_cast<int>(k.fault));
    Rig r;
    r.set(0x605E, k.option);
    r.enable(cia402::kModePv);
    r.set(0x60FF, 10 * int64_t{kCpr});
    r.run(300);
    r.drive.inject(k.fault);
    r.run(1);
    // One poll after injecting, a ramping option sits in Fault reaction active with low statusword
    // bits 0x000F; otherwise the drive is already in Fault with 0x0008.
    EXPECT_EQ(r.state(), k.ramps ? DriveState::kFaultReactionActive : DriveState::kFault);
    EXPECT_EQ(r.sw() & 0x004F, k.ramps ? 0x000F : 0x0008);
    // 150 ms leaves time for any reaction ramp to end in Fault.
    r.run(150);
    EXPECT_EQ(r.state(), DriveState::kFault);
    if (k.ramps) {
      EXPECT_LT(std::abs(r.velocity()), kCpr / 100);
    } else {
      EXPECT_GT(std::abs(r.velocity()), kCpr) << "coasting";
    }
  }
}

TEST(SimDrive, FollowingErrorBeyondTheWindowForLongerThanTheTimeoutTrips) {
  struct Case {
    uint32_t window;
    uint16_t timeout_ms;
    int64_t jump;       // of the target, counts
    bool trips;
  };
  // Window in counts, timeout in ms. In the tripping case the error must exceed the 10,000-count
  // window one 1 ms poll after a 200,000-count jump.
  const std::vector<Case> cases = {
      {10'000, 10, 200'000, true},
      {10'000, 10, 2'000, false},             // within the window
      {0xFFFFFFFF, 10, 400'000, false},       // monitoring off
      {10'000, 400, 200'000, false},          // the axis catches up before the timeout
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.window << " / " << k.timeout_ms << " ms, jump " << k.jump);
    Rig r;
    r.set(0x6065, k.window);
    r.set(0x6066, k.timeout_ms);
    r.set(0x607A, 0);
    r.enable(cia402::kModeCsp);
    // With outputs set, each poll takes 0x607A as a new cyclic setpoint.
    r.run(5, true);
    r.set(0x607A, k.jump);
    r.run(1, true);
    if (k.trips) {
      EXPECT_EQ(r.sw() & 0x2000, 0x2000) << "following error shows before the trip";
      EXPECT_EQ(r.state(), DriveState::kOperationEnabled);
      // Timeout plus a 20 ms margin.
      r.run(k.timeout_ms + 20, true);
      EXPECT_EQ(r.state(), DriveState::kFault);
      EXPECT_EQ(r.get(0x603F), 0x8611);
      ASSERT_FALSE(r.emergencies.empty());
      EXPECT_EQ(r.emergencies.back().code, 0x8611);
    } else {
      r.run(300, true);
      EXPECT_EQ(r.state(), DriveState::kOperationEnabled);
      // The non-tripping cases must settle within 50 counts of the jumped target after 300 ms.
      EXPECT_NEAR(r.position(), static_cast<double>(k.jump), 50);
      EXPECT_TRUE(r.emergencies.empty());
    }
  }
}

// ---------------------------------------------------------------------------
// Profile position

TEST(SimDrive, ProfilePositionAcknowledgesBuffersAndReachesTheTarget) {
  Rig r;
  r.enable(cia402::kModePp);
  r.set(0x6081, 2 * kCpr);  // 2 rev/s
  // 0x6083 and 0x6084 at 20 rev/s², so each ramp to 2 rev/s takes 0.1 s.
  r.set(0x6083, 20 * kCpr);
  r.set(0x6084, 20 * kCpr);
  r.set(0x607A, kCpr);
  // 0x10 raises the new-setpoint bit; 1 ms per command shows the handshake poll by poll.
  r.command(kEnable | 0x10, 1);
  EXPECT_EQ(r.sw() & 0x1000, 0x1000) << "setpoint acknowledge";
  EXPECT_EQ(r.sw() & 0x0400, 0) << "a new target is not reached";
  r.command(kEnable, 1);
  EXPECT_EQ(r.sw() & 0x1000, 0) << "acknowledge falls with bit 4";
  // A second setpoint during the move waits in the buffer; acknowledge stays while it is full.
  r.set(0x607A, 2 * kCpr);
  r.command(kEnable | 0x10, 1);
  r.command(kEnable, 1);
  EXPECT_EQ(r.sw() & 0x1000, 0x1000) << "the buffer is full";
  // Trapezoid: 0.1 s up to 2 rev/s, cruise, 0.1 s down: 0.6 s for the first
  // revolution; there the axis stops, and the buffered setpoint starts.
  const double first = r.until([&] { return r.position() >= kCpr - 10; }, 2000);
  // Each ramp covers 0.1 rev and the cruise covers 0.8 rev at 2 rev/s, so 0.1 + 0.4 + 0.1 = 0.6 s.
  // The few ms already run count against the ±40 ms.
  EXPECT_NEAR(first, 600, 40);
  EXPECT_LT(r.velocity(), kCpr / 5) << "stopped at the first target";
  r.run(5);
  EXPECT_EQ(r.sw() & 0x1000, 0) << "the buffer is free again";
  // until starts again at 0, so this measures the second move's own 600 ms plus the 10 ms window
  // time.
  const double second = r.until([&] { return (r.sw() & 0x0400) != 0; }, 2000);
  EXPECT_NEAR(second, 600 + 10, 60) << "including the window time";
  EXPECT_NEAR(r.position(), 2 * kCpr, kCpr / 1000);
}

TEST(SimDrive, ProfilePositionSetImmediatelyAndRelativeTargets) {
  struct Case {
    uint16_t bits;
    int64_t second;
    int64_t final_position;
  };
  // 0x20 is set immediately and 0x40 is relative. In the 0x60 row, -0.5 rev relative to the first
  // target of 1 rev gives 0.5 rev.
  const std::vector<Case> cases = {
      {0x20, kCpr / 4, kCpr / 4},             // at once: the first target is given up
      {0x40, kCpr / 4, kCpr + kCpr / 4},      // relative to the previous target
      {0x60, -kCpr / 2, kCpr / 2},            // both
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "bits 0x" << std::hex << k.bits);
    Rig r;
    r.enable(cia402::kModePp);
    r.set(0x607A, kCpr);
    r.command(kEnable | 0x10, 1);
    // 50 ms into the first move before the second setpoint.
    r.command(kEnable, 50);
    r.set(0x607A, k.second);
    r.command(kEnable | 0x10 | k.bits, 1);
    r.command(kEnable | k.bits, 1);
    double peak = 0;
    r.until([&] { peak = std::max<double>(peak, r.drive.facts().position); return (r.sw() & 0x0400) != 0; }, 3000);
    EXPECT_NEAR(r.position(), static_cast<double>(k.final_position), kCpr / 1000);
    // Only with 0x20 must the first target be given up before the axis comes near it.
    if (k.bits & 0x20) {
      EXPECT_LT(peak, kCpr * 0.9) << "never went on to the first target";
    }
  }
}

TEST(SimDrive, HaltStopsAProfileMoveWhichResumesWhenReleased) {
  Rig r;
  r.enable(cia402::kModePp);
  r.set(0x607A, 4 * kCpr);
  r.command(kEnable | 0x10, 1);
  r.command(kEnable, 200);
  // 0x100 holds the halt for 200 ms mid-move.
  r.command(kEnable | 0x100, 200);
  const int32_t held = r.drive.facts().position;
  EXPECT_EQ(r.drive.facts().velocity, 0);
  EXPECT_EQ(r.sw() & 0x0400, 0x0400) << "halted: target reached once standing";
  EXPECT_LT(held, 4 * kCpr);
  // Releasing halt keeps the same 4 rev target, so the move resumes.
  r.command(kEnable);
  r.until([&] { return (r.sw() & 0x0400) != 0; }, 3000);
  EXPECT_NEAR(r.position(), 4 * kCpr, kCpr / 1000);
}

// ---------------------------------------------------------------------------
// Homing

TEST(SimDrive, HomingMethodsFindTheirReferenceAndSetTheHomeOffset) {
  struct Case {
    int8_t method;
    int32_t start;
    double reference;  // load position that becomes the home offset
  };
  // Limit switches at ±3 rev and the home switch at 0.5 rev.
  const int32_t neg = -3 * int32_t(kCpr), pos = 3 * int32_t(kCpr), home = int32_t(kCpr / 2);
  const double index = kCpr / 8;  // index pulses at kCpr / 8 + n revolutions
  const std::vector<Case> cases = {
      {37, 12345, 12345},
      {35, -777, -777},
      {17, 0, neg},
      {18, 0, pos},
      {1, 0, -3 * double(kCpr) + index},   // first index pulse after leaving the negative limit
      {2, 0, 2 * double(kCpr) + index},    // ... the positive one, moving back
      {19, 0, home},                        // switch inactive at the start
      {19, kCpr, home},                     // active at the start
      {20, 0, home},
      {20, kCpr, home},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "method " << int(k.method) << " from " << k.start);
    DriveConfig c;
    c.negative_limit = neg;
    c.positive_limit = pos;
    c.home_switch = home;
    c.index_position = kCpr / 8;
    c.position = k.start;
    Rig r(c);
    r.set(0x6098, k.method);
    // 0x607C sets a home offset of 1000 counts; 0x6099 sub 1 and 2 set search speeds of 4 and 0.25
    // rev/s; 0x609A sets 40 rev/s².
    r.set(0x607C, 1000);
    r.set(0x6099, 4 * kCpr, 1);
    r.set(0x6099, kCpr / 4, 2);
    r.set(0x609A, 40 * kCpr);
    r.enable(cia402::kModeHm);
    // Before start, only target reached is set.
    EXPECT_EQ(r.sw() & 0x3400, 0x0400) << "not started";
    r.command(kEnable | 0x10, 1);
    // Waits up to 20 s for attained or error together with target reached; -1 means neither came,
    // and the ASSERT stops the case.
    const double took = r.until([&] { return (r.sw() & 0x3400) != 0 && (r.sw() & 0x0400) != 0; }, 20000);
    ASSERT_GE(took, 0);
    EXPECT_EQ(r.sw() & 0x3400, 0x1400) << "homing attained, target reached";
    const DriveFacts f = r.drive.facts();
    EXPECT_TRUE(f.homed);
    // The reference load position becomes the home offset. For method 37 from 12345, if the axis
    // has not moved, the position is 1000 + (12345 - 12345) = 1000, within 2 counts.
    EXPECT_NEAR(f.position, 1000 + (f.load_position - k.reference), 2);
  }
}

TEST(SimDrive, HomingWithoutItsSwitchOrRunningIntoAnotherIsAnError) {
  struct Case {
    int8_t method;
    std::optional<int32_t> home, negative, positive;
    int32_t start;
  };
  // Each case must end in homing error and standing: a method whose switch is absent, a home
  // search that meets the positive limit first, and method 0.
  const std::vector<Case> cases = {
      {17, std::nullopt, std::nullopt, std::nullopt, 0},        // no negative limit switch
      {19, std::nullopt, -100000, 100000, 0},                   // no home switch
      {19, 500000, -100000, 100000, 0},                         // the positive limit comes first
      {0, 500000, -100000, 100000, 0},                          // no method
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "method " << int(k.method));
    DriveConfig c;
    c.home_switch = k.home;
    c.negative_limit = k.negative;
    c.positive_limit = k.positive;
    c.position = k.start;
    Rig r(c);
    r.set(0x6098, k.method);
    r.enable(cia402::kModeHm);
    // Sets the start bit and gives the drive 3000 ms.
    r.command(kEnable | 0x10, 3000);
    EXPECT_EQ(r.sw() & 0x3400, 0x2400) << "homing error, standing";
    EXPECT_FALSE(r.drive.facts().homed);
  }
}

// ---------------------------------------------------------------------------
// Cyclic modes and sampling

// With SYNC0 the setpoints are taken at the pulses, so the motion does not
// depend on when the drive is polled (nor on when the outputs arrived
// within a cycle); the frame count stays 0.
TEST(SimDrive, CyclicSetpointsAreSampledAtSync0WhateverThePollRate) {
  const auto motion = [](int64_t poll_ns) {
    Rig r;
    // Sub 1 = 1 and sub 2 = -3 give an interpolation period of 1 × 10^-3 s, the 1 ms cycle.
    r.set(0x60C2, 1, 1);
    r.set(0x60C2, -3, 2);
    r.enable(cia402::kModeCsp);
    const int64_t base = r.now;
    std::vector<int64_t> pulses;
    int64_t t = base;
    for (int cycle = 0; cycle < 200; ++cycle) {
      // New outputs at the start of each ms; SYNC0 400 us later.
      r.set(0x607A, kCpr * cycle * cycle / 200'000);
      const int64_t pulse = base + cycle * kMs + 400'000;
      const int64_t end = base + (cycle + 1) * kMs;
      bool pulsed = false;
      while (t < end) {
        // Polls clamp at each cycle end, so 370 µs polls fall at 370, 740 and 1000 µs into each
        // cycle. The pulse at 400 µs is handed over in the 740 µs poll, or at 1000 µs with 1 ms
        // polls.
        t = std::min(end, t + poll_ns);
        // The list is cleared every poll and `pulsed` blocks repeats, so each pulse is passed
        // exactly once.
        pulses.clear();
        if (!pulsed && t >= pulse) {
          pulses.push_back(pulse);
          pulsed = true;
        }
        r.drive.run(r.od, t, pulses, true, true);
      }
    }
    return r.drive.facts();
  };
  const DriveFacts coarse = motion(kMs), fine = motion(370'000);
  EXPECT_EQ(coarse.sync0_samples, 200u);
  EXPECT_EQ(coarse.frame_samples, 0u);
  EXPECT_EQ(fine.sync0_samples, 200u);
  // Exact equality: sampling only at pulses makes the trajectory identical for both poll rates.
  EXPECT_DOUBLE_EQ(coarse.load_position, fine.load_position);
  // 0.6 ms into the last interpolation period, a little behind the demand.
  const double last = 199.0 * 199 / 200'000 * kCpr, before = 198.0 * 198 / 200'000 * kCpr;
  // The last pulse comes 199.4 ms after the base and the run ends at 200 ms, 0.6 ms later.
  EXPECT_NEAR(coarse.position, before + 0.6 * (last - before), kCpr / 500.0);
}

TEST(SimDrive, CyclicVelocityAndTorqueFollowTheirSampledTargets) {
  {
    Rig r;
    r.enable(cia402::kModeCsv);
    r.set(0x60FF, 5 * kCpr);
    r.run(200, true);
    EXPECT_NEAR(r.drive.facts().velocity, 5.0 * kCpr, 0.01 * kCpr);
    EXPECT_EQ(r.sw() & 0x1000, 0x1000) << "following the target";
    // Without pulses, each of the 200 polls with new outputs samples on the frame; more than 100
    // is required.
    EXPECT_GT(r.drive.facts().frame_samples, 100u);
  }
  {
    Rig r;
    r.enable(cia402::kModeCst);
    r.set(0x6071, 100);  // 0.1 Nm on 1e-4 kg m^2: 1000 rad/s^2 less friction
    r.run(50, true);
    EXPECT_EQ(r.drive.facts().torque, 100);
    const double rad_s = r.drive.facts().velocity * 2 * M_PI / kCpr;
    // 50 ms at 1000 rad/s² gives 50 rad/s; the ±5 allows for friction.
    EXPECT_NEAR(rad_s, 1000 * 0.05, 5);
  }
}

TEST(SimDrive, ModeChangesShowInTheDisplayAndUnsupportedModesAreRefused) {
  DriveConfig c;
  // Only CSP and PP are supported.
  c.supported_modes = cia402::mode_bit(cia402::kModeCsp) | cia402::mode_bit(cia402::kModePp);
  Rig r(c);
  r.run(30);
  // CSP shows after power-up without any write to 0x6060.
  EXPECT_EQ(r.get(0x6061), cia402::kModeCsp);
  EXPECT_EQ(r.get(0x6502), 0x81);
  r.set(0x6060, cia402::kModePp);
  // A 250 µs poll is not enough for the display to follow; 2 ms more is.
  r.run(0.25);
  EXPECT_EQ(r.get(0x6061), cia402::kModeCsp) << "not yet";
  r.run(2);
  EXPECT_EQ(r.get(0x6061), cia402::kModePp);
  r.set(0x6060, cia402::kModeCsv);  // as a PDO would write it
  r.run(5);
  EXPECT_EQ(r.get(0x6061), cia402::kModePp) << "an unsupported mode is ignored";
  struct Write {
    uint16_t index;
    std::vector<uint8_t> data;
    uint32_t abort;
  };
  // check_value returns the SDO abort code, or 0 when the write is accepted. 16-bit objects take
  // two little-endian bytes, so {0xFF, 0xFF} is -1. 0x06090031 and 0x06090032 are the CoE codes
  // for values too high and too low.
  const std::vector<Write> writes = {
      {0x6060, {cia402::kModeCsv}, 0x06090030},
      {0x6060, {cia402::kModePp}, 0},
      {0x6060, {0}, 0},
      {0x6098, {21}, 0x06090030},
      {0x6098, {37}, 0},
      {0x605A, {9, 0}, 0x06090031},
      {0x605A, {0xFF, 0xFF}, 0x06090032},
      {0x605A, {5, 0}, 0},
      {0x605D, {0, 0}, 0x06090032},
      {0x605E, {4, 0}, 0},
      {0x605E, {5, 0}, 0x06090031},
  };
  for (const Write& w : writes)
    EXPECT_EQ(r.drive.check_value(w.index, 0, w.data), w.abort) << std::hex << w.index << " " << int(w.data[0]);
}

TEST(SimDrive, LimitSwitchesShowInTheDigitalInputsAndBlockMotionIntoThem) {
  DriveConfig c;
  c.positive_limit = kCpr;
  c.home_switch = kCpr / 2;
  Rig r(c);
  r.enable(cia402::kModePv);
  r.set(0x60FF, 2 * kCpr);
  // Runs at 2 rev/s until the home switch bit 0x4 of 0x60FD appears.
  r.until([&] { return (r.get(0x60FD) & 0x4) != 0; }, 2000);
  EXPECT_EQ(r.get(0x60FD), 0x4) << "home switch";
  // 1.5 s more drives into the positive limit at 1 rev.
  r.run(1500);
  EXPECT_EQ(r.get(0x60FD), 0x6) << "home switch and positive limit";
  EXPECT_EQ(r.sw() & 0x0800, 0x0800) << "internal limit active";
  EXPECT_LT(std::abs(r.drive.facts().velocity), kCpr / 100);
  // The axis must stand within 0.1 rev past the switch.
  EXPECT_LT(r.drive.facts().load_position, 1.1 * kCpr);
  // A negative target leads out of the switch and must not be blocked.
  r.set(0x60FF, -2 * int64_t{kCpr});
  r.run(200);
  EXPECT_LT(r.drive.facts().velocity, -kCpr) << "moving out of the switch is allowed";
}

// ---------------------------------------------------------------------------
// In a segment: the drive as a slave's application

struct DriveSlave : Line {
  static SlaveOptions with_drive() {
    SlaveOptions o;
    // No drift and 1 s of uptime, so the DC times below are exact.
    o.dc.drift_ppm = 0;
    o.dc.uptime_ns = 1'000'000'000;
    o.device.drive = DriveConfig{};
    return o;
  }
  DriveSlave() : Line({"akd"}, with_drive()) { number(); }
  DriveFacts facts() {
    DriveFacts f;
    // Copies the facts out inside with_slave.
    seg.with_slave(0, [&f](Esc& esc) { f = device_of(esc)->drive()->facts(); });
    return f;
  }
  uint16_t put(uint16_t address, std::vector<uint8_t> data) {
    // An FPWR to configured address 0x1001; returns the working counter.
    return one({wire::FPWR, 0x1001, address, std::move(data)}).wkc;
  }
  uint64_t system_now() {
    uint8_t b[8] = {};
    // Reads slave 0's system time register directly, not through a frame.
    seg.read(0, reg::kDcSystemTime, b, 8);
    return wire::load_le64(b);
  }
};

TEST(SimDrive, ASlaveWithSync0SamplesAtEachPulseAndWithoutAtNone) {
  DriveSlave s;
  s.advance_us(30'000);
  EXPECT_EQ(s.facts().state, DriveState::kSwitchOnDisabled) << "the drive runs in INIT too";
  // The first pulse comes 1 ms after the current system time, with a 500 µs cycle.
  const uint64_t start = s.system_now() + 1'000'000;
  std::vector<uint8_t> b(8);
  wire::store_le64(b.data(), start);
  s.put(reg::kDcStartTime, b);
  s.put(reg::kDcSync0CycleTime, le32(500'000));
  s.put(reg::kDcActivation, {0x03});
  // Polled at uneven times (each access runs the application).
  for (int i = 0; i < 37; ++i) {
    // 37 polls 270 µs apart, 9.99 ms in all, none aligned with the pulses.
    s.advance_us(270);
    s.facts();
  }
  s.advance_us(100);
  const DriveFacts f = s.facts();
  const uint64_t pulses = s.seg.dc_state(0).clock.sync0.count;
  // (9990 + 100 - 1000) / 500 + 1 = 18 + 1 = 19 pulses from the start time to the last poll.
  EXPECT_EQ(pulses, (37 * 270 + 100 - 1000) / 500 + 1);
  EXPECT_EQ(f.sync0_samples, pulses);
  EXPECT_EQ(f.frame_samples, 0u);
}

TEST(SimDrive, AHardwareFaultOutlivesAPowerCycleAndAPowerCycleAfterItsRepairClearsIt) {
  DriveSlave s;
  // Runs a callback on slave 0's drive.
  const auto drive = [&s](auto f) { s.seg.with_slave(0, [&f](Esc& esc) { f(*device_of(esc)->drive()); }); };
  s.advance_us(30'000);
  drive([](Drive& d) { d.inject(DriveFault::kEncoderLoss); });
  // The injected fault survives the power cycle and the 30 ms boot.
  s.seg.power_cycle(0);
  s.advance_us(30'000);
  DriveFacts f = s.facts();
  EXPECT_EQ(f.state, DriveState::kFault);
  EXPECT_EQ(f.error_code, 0x7305);
  EXPECT_EQ(f.causes, std::vector<DriveFault>{DriveFault::kEncoderLoss});
  // Clearing the cause does not leave Fault by itself; the power cycle after it does.
  drive([](Drive& d) { d.clear(DriveFault::kEncoderLoss); });
  s.seg.power_cycle(0);
  s.advance_us(30'000);
  f = s.facts();
  EXPECT_EQ(f.state, DriveState::kSwitchOnDisabled);
  EXPECT_EQ(f.error_code, 0);
}

TEST(SimDrive, ASlaveWithADriveServesItsObjectsAndTheCiA301PdoProcedure) {
  MailboxSlave m("akd", DriveSlave::with_drive());
  m.advance_us(30'000);
  // 0x0250 is Switch on disabled after 30 ms, as in the rig.
  EXPECT_EQ(m.upload(0x6041, 0), le16(0x0250));
  EXPECT_EQ(m.upload(0x6502, 0), le32(cia402::kAllModes));
  EXPECT_EQ(m.upload(0x1C12, 1), le16(0x1600));
  EXPECT_EQ(m.upload(0x1C13, 1), le16(0x1A00));
  EXPECT_EQ(m.download(0x6060, 0, {11}), 0x06090030u) << "no such mode";
  EXPECT_EQ(m.download(0x6041, 0, le16(0)), 0x06010002u) << "read only";
  struct Step {
    uint16_t index;
    uint8_t subindex;
    std::vector<uint8_t> data;
    uint32_t abort;
  };
  // Mapping entries are index << 16 | subindex << 8 | bit length, so 0x60400010 is 0x6040:0 with
  // 16 bits. Sub 0 must be 0 while entries are written, then set to the count. For 0x1A01, six
  // 32-bit, three 16-bit and two 8-bit entries make 256 bits = 32 bytes, and the padding brings it
  // to 34. The assignment 0x1C12 is cleared the same way before 0x1601 goes in.
  const std::vector<Step> steps = {
      {0x1601, 1, le32(0x60410010), 0x06010003},  // sub 0 is not 0
      {0x1601, 0, {0}, 0},
      {0x1601, 1, le32(0x60410010), 0x06040041},  // statusword is no RxPDO object
      {0x1601, 1, le32(0x60400010), 0},
      {0x1601, 2, le32(0x607A0020), 0},
      {0x1601, 3, le32(0x60FF0020), 0},
      {0x1601, 0, {3}, 0},
      {0x1A01, 0, {0}, 0},
      {0x1A01, 1, le32(0x60640020), 0},
      {0x1A01, 2, le32(0x606C0020), 0},
      {0x1A01, 3, le32(0x60F40020), 0},
      {0x1A01, 4, le32(0x60FD0020), 0},
      {0x1A01, 5, le32(0x60620020), 0},
      {0x1A01, 6, le32(0x60630020), 0},
      {0x1A01, 7, le32(0x60410010), 0},
      {0x1A01, 8, le32(0x60770010), 0},
      {0x1A01, 9, le32(0x603F0010), 0},
      {0x1A01, 10, le32(0x10010008), 0},
      {0x1A01, 11, le32(0x60610008), 0},
      {0x1A01, 12, le32(0x00000010), 0},           // 16 bits of padding
      {0x1A01, 0, {12}, 0x06040042},               // 34 bytes: longer than a PDO may be
      {0x1A01, 0, {11}, 0},                        // 32 bytes: just fits
      {0x1A01, 0, {17}, 0x06090031},               // more entries than the object has
      {0x1C12, 0, {0}, 0},
      {0x1C12, 1, le16(0x1A00), 0x06090030},       // a TxPDO on the outputs
      {0x1C12, 1, le16(0x1601), 0},
      {0x1C12, 0, {1}, 0},
  };
  for (const Step& st : steps)
    EXPECT_EQ(m.download(st.index, st.subindex, st.data), st.abort)
        << std::hex << st.index << ":" << int(st.subindex);
  // Sub 0 reads back 3, the count written last.
  EXPECT_EQ(m.upload(0x1601, 0), std::vector<uint8_t>{3});
  // SAFE-OP with the new layout: 10 bytes of outputs, the default 24 of inputs.
  const SiiImage image = device("akd");
  // 10 bytes is the new 0x1601 mapping: 16 + 32 + 32 bits. Sync manager 2 at 0x0810 and 3 at
  // 0x0818 each take the image's start address.
  m.put(0x0810, sm_register(image.sync_managers()[2].start, 10, 0x64, 1));
  m.put(0x0818, sm_register(image.sync_managers()[3].start, 24, 0x20, 1));
  // AL control 0x0120 requests SAFE-OP; 0x0130 must show it after 2 ms.
  m.put(0x0120, {reg::kAlSafeOp, 0});
  m.advance_us(2000);
  ASSERT_EQ(m.reg8(0, 0x0130), reg::kAlSafeOp);
  // Once in SAFE-OP, both mapping and assignment writes abort with 0x08000022.
  EXPECT_EQ(m.download(0x1601, 0, {0}), 0x08000022u) << "mapping only in PRE-OP";
  EXPECT_EQ(m.download(0x1C12, 0, {0}), 0x08000022u);
  EXPECT_EQ(m.download(0x6060, 0, {cia402::kModePp}), 0u) << "the drive's objects stay writable";
}

}  // namespace
}  // namespace velmora::sim::test
