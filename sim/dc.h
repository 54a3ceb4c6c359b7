// Distributed clocks of an emulated ESC: the local clock, the receive time
// latches, the local copy of the system time with its time control loop,
// and the cyclic unit that produces the SYNC signals. An Esc with the DC
// feature owns one DcUnit and hands it the accesses to 0x0900-0x09FF; the
// segment tells it when a frame reaches each port.
//
// Times. The segment's Clock gives "segment time" (ns). Each ESC's local
// clock counts ns from its power-up at its own rate: the crystal's drift
// against the segment clock plus the correction of the time control loop.
// Local time is kept exactly, as whole ns and a remainder in 2^-60 ns, so
// that hours of small steps do not add up rounding errors; rates are kept in
// 2^-60 (a crystal is off the drift asked for by less than 1e-18), and all
// products are taken in 128 bits (no overflow over years).
//
// Receive times (0x0900-0x090F, 0x0918). A frame that writes 0x0900 (any
// write access: BWR, APWR, FPWR, the writing slaves of ARMW/FRMW, ...) makes
// the ESC latch, when the frame has passed it, the local time at which that
// frame began to arrive at each port, low 32 bits, and the 64-bit local time
// at which it reached the processing unit. A port that did not receive the
// frame from its link - a closed port, which the frame only passes inside
// the ESC, or a port whose cable is unplugged - keeps its old value.
//
// System time (0x0910). A read gives the local copy of the system time,
// local time + system time offset (0x0920), at the moment the frame reaches
// the processing unit. A write does not set it: the written value plus the
// system time delay (0x0928) is what the system time is at that moment, and
// the difference "local copy - received" (32 bits wide when only the low 4
// bytes are written) drives the time control loop.
//
// Time control loop. The loop never steps the time; it changes the rate of
// the local clock, within the bound the speed counter sets:
// - S = speed counter start (0x0930, at least 0x0080, reset 0x1000). One
//   count of the speed counter difference (0x0932) is a rate change of
//   2^-11 / S, 119 ppb at the reset value; the difference is bounded by
//   +-(S - 0x7F) counts, +-473 ppm at the reset value, and so is the whole
//   correction. Larger S: finer steps, a slower loop.
// - Drift estimate: the speed counter difference averages the measured
//   clock period deviation. From one received time to the next the ESC
//   counts the ns of its crystal (the local clock without the loop's
//   corrections) and compares them with the time that passed by the
//   received times; the deviation gives the speed counter difference that
//   would make the clock run at the sender's rate, and the difference moves
//   2^-(F - 3) of the way to it (all the way for F <= 3), F = speed counter
//   filter depth (0x0935 bits 0-3, reset 12): an average over about 512
//   received times at the reset value. A measurement spans at least 1 us
//   (closer received times extend it); the first received time after
//   power-up, after writing 0x0930 or after writing the offset or the delay
//   only starts one; a deviation above 3 % is none (the received times did
//   not come from one clock). As the measurement sees neither the loop's
//   own corrections nor the time difference, the estimate and the
//   difference do not drive each other: the estimate settles in a number
//   of received times whatever their spacing (back to back or one per
//   cycle), and a crystal that runs at the sender's rate never moves it.
// - Time difference: on top of the drift estimate the clock runs faster or
//   slower by one count per ns of difference (bounded as above) until it
//   has made up that difference, or until the next received time replans it.
//   Unsaturated this takes 2^11 * S ns (8.4 ms at S = 0x1000), whatever the
//   difference: the difference decays in time, not in received times. When
//   the master stops distributing, the clock keeps the drift estimate and
//   makes up only the last difference.
// - 0x092C shows the mean difference, averaged over about 2^F received
//   times, F = system time difference filter depth (0x0934 bits 0-3, reset
//   4): bit 31 set when the local copy is smaller than the received time,
//   bits 0-30 the magnitude (saturated).
// - Writing 0x0930 clears the speed counter difference, the mean and the
//   correction; writing 0x0934 clears the mean; writing the offset or the
//   delay ends a correction in progress (the time it made up is void).
// Settling on a line of +-50 ppm crystals (100 ppm apart at worst), each
// slave behind the reference by its delay at the start (a few us): a burst
// of distributions 10-30 us apart brings every clock within 100 ns in
// 1500-3000 of them (closer ones need more, as the time difference takes
// its 8.4 ms whatever the spacing: about 9500 at 3 us), distributions every
// 1 ms in about 1100; the clocks then stay within a few ns.
//
// Cyclic unit (0x0980-0x09A7). 0x0980 bit 0 gives the cyclic unit to the
// PDI: the master's writes to 0x0981-0x09A7 are ignored then. Writing
// 0x0981 bit 0 (cyclic operation) from 0 to 1 takes the start time (0x0990,
// system time), the SYNC0 cycle time (0x09A0; 0: a single pulse) and the
// SYNC1 cycle time (0x09A4) as they are then; bits 1 and 2 enable the SYNC0
// and SYNC1 outputs. SYNC0 fires at start + k * cycle0. SYNC1 follows SYNC0:
// cycle1 0 fires with every SYNC0, cycle1 below cycle0 fires cycle1 after
// each SYNC0, and a larger cycle1 fires at start + cycle1 and then every
// (cycle1 / cycle0) SYNC0 cycles, cycle1 mod cycle0 after the SYNC0 pulse.
// The ESC waits for its system time to reach the start time: a start time
// already past at activation is never reached by a 64-bit system time (it
// would take centuries to wrap), so no pulse comes until the master
// deactivates, programs a time in the future and activates again. While
// active, 0x0990 reads the next SYNC0 time and 0x0998 the next SYNC1 time.
// Pulse length 0x0982 (10 ns units, from the SII): 0 is acknowledge mode,
// where 0x098E/0x098F bit 0 is set by a pulse and cleared by reading it;
// otherwise the bit shows the pulse while it lasts. Events are computed from
// the clock when they are looked at; no thread runs. Not emulated: the
// auto-activation and start time checks of 0x0981 bits 3-7, latch units.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace velmora::sim {

// Frame timing defaults (ns), equal forward and processing delays so that
// a hop's delay is half its round trip; realistic for an ESC with E-bus or
// MII ports (a PHY pair adds about as much again).
inline constexpr int64_t kDefaultForwardNs = 300;
inline constexpr int64_t kDefaultProcessingNs = 300;
inline constexpr int64_t kDefaultCableNs = 10;  // about 2 m of cable

// A slave's local clock; unset values are chosen by the segment from the
// slave's index (Segment::add_slave).
struct DcOptions {
  // Rate of the crystal against the segment's clock (taken within +-1 %).
  std::optional<double> drift_ppm;
  // How long the slave had been running when it was added: its local time
  // then. A power cycle starts the local time at 0.
  std::optional<int64_t> uptime_ns;
};

// How long a frame takes through a slave, and over the cable that plugs the
// slave's port 0 into its parent (or into the master, for the first slave).
struct DelayOptions {
  // From the start of a frame arriving at a port to its start leaving the
  // next open port, when it does not pass the processing unit.
  int64_t forward_ns = kDefaultForwardNs;
  // The same from port 0 through the processing unit. The processing unit
  // sees the frame when port 0 receives it.
  int64_t processing_ns = kDefaultProcessingNs;
  int64_t cable_ns = kDefaultCableNs;
};

// Local time as a function of segment time: piecewise linear, exact.
class LocalClock {
 public:
  static constexpr int kFractionBits = 60;  // rates and remainders in 2^-60

  // The clock reads `local_ns` at segment time `t`, at rate deviation `rate`.
  void start(int64_t t, uint64_t local_ns, int64_t rate);
  uint64_t at(int64_t t) const;
  // From segment time `t` on: rate deviation `rate`, plus `slew` until
  // segment time `slew_end`.
  void set_rate(int64_t t, int64_t rate, int64_t slew, int64_t slew_end);
  // Moves the anchor to `t`, where the clock reads what it returns.
  uint64_t rebase(int64_t t);
  // The rate after the slew becomes `rate` from `t` on; the slew keeps its end.
  void change_rate(int64_t t, int64_t rate);
  int64_t rate() const { return rate_; }
  int64_t rate_at(int64_t t) const { return t < end_.t ? rate_ + slew_ : rate_; }
  // A segment clock that jumped back (switched to a manual time) restarts
  // the anchor there; small steps back (frames seen at different times) are
  // extrapolated exactly.
  void follow(int64_t t);

 private:
  struct Point {
    int64_t t = 0;       // segment time
    uint64_t local = 0;  // local time, whole ns
    uint64_t frac = 0;   // and 2^-60 ns
  };
  static Point advance(const Point& p, int64_t rate, int64_t t);
  Point point(int64_t t) const;

  Point anchor_;
  Point end_;          // end of the slew (== anchor_ without one)
  int64_t rate_ = 0;   // after the slew
  int64_t slew_ = 0;   // added until end_
};

// The registers' distributed clock state for tests and tools.
struct SyncEvents {
  uint64_t count = 0;     // pulses since power-up
  uint64_t first_ns = 0;  // system time of the first and the latest pulse
  uint64_t last_ns = 0;
};

struct DcView {
  uint64_t local_ns = 0;
  uint64_t system_ns = 0;        // local copy of the system time
  uint64_t offset_ns = 0;        // 0x0920
  uint32_t delay_ns = 0;         // 0x0928
  int64_t difference_ns = 0;     // mean of local copy - received (0x092C as a signed number)
  int64_t last_difference_ns = 0;
  uint64_t distributions = 0;    // system times received since power-up
  double drift_ppm = 0;          // the crystal
  double correction_ppm = 0;     // the time control loop, now
  int16_t speed_counter_diff = 0;
  bool cyclic = false;           // cyclic operation active
  SyncEvents sync0, sync1;
  // The SYNC0 period while SYNC0 pulses come (cyclic operation, SYNC0
  // enabled, start time reachable, a cycle time); 0 otherwise.
  uint64_t sync0_cycle_ns = 0;
};

class DcUnit {
 public:
  // Registers to their reset values; the local clock reads `local_ns` now.
  void power_up(uint8_t* regs, int64_t now_ns, uint64_t local_ns, double drift_ppm);
  void set_drift_ppm(int64_t t, double drift_ppm);

  // ---- frames ----
  // The start of frame `serial` arrived at `port` from the link at segment time `t`.
  // The segment reports this only for frames that may write 0x0900.
  void received(int port, int64_t t, uint32_t serial) {
    rx_ns_[static_cast<std::size_t>(port)] = t;
    rx_serial_[static_cast<std::size_t>(port)] = serial;
  }
  // Frame `serial` reaches the processing unit at segment time `t`; its accesses follow.
  void begin_frame(int64_t t, uint32_t serial) {
    in_frame_ = true;
    frame_pu_ns_ = t;
    serial_ = serial;
  }
  // The frame has passed the ESC: receive times are latched if it wrote 0x0900.
  void end_of_frame(uint8_t* regs) {
    in_frame_ = false;
    if (latch_pending_) latch(regs);
  }

  // ---- register access at segment time t ----
  // Before a read of [first, end): live values into the register file.
  void before_read(uint8_t* regs, uint32_t first, uint32_t end, int64_t t);
  // After it: status bits cleared by reading.
  void after_read(uint8_t* regs, uint32_t first, uint32_t end);
  // After a write of [first, end) (in[0] at in_base) has gone through the masks.
  void written(uint8_t* regs, uint32_t first, uint32_t end, const uint8_t* in, uint32_t in_base, int64_t t);

  DcView view(const uint8_t* regs, int64_t t);

 private:
  struct Sync {
    SyncEvents events;
    bool pending = false;  // acknowledge mode: a pulse not yet read
  };
  void latch(uint8_t* regs);
  uint64_t system_time(const uint8_t* regs, int64_t t);
  void time_received(uint8_t* regs, uint64_t value, bool wide, int64_t t);
  std::optional<int64_t> period_deviation(uint64_t received, bool wide, uint64_t crystal);
  void follow(int64_t t);  // both clocks
  void publish_loop(uint8_t* regs) const;
  int64_t count_rate(int64_t fine_counts) const;  // fine counts -> rate in 2^-60
  uint32_t speed_counter_start(const uint8_t* regs) const;
  void set_speed_counter_start(uint32_t start);
  void activation_written(uint8_t* regs, uint8_t value, int64_t t);
  // Counts the pulses up to system time `now`.
  void advance_sync(uint64_t now);
  // Schedule of signal i: first pulse and period (0: once).
  uint64_t sync_base(int i) const;
  uint64_t sync_period(int i) const;
  // The first pulse of signal i after system time `now` (the start time when none comes).
  uint64_t next_pulse(int i, uint64_t now) const;
  uint8_t sync_status(const uint8_t* regs, int i, uint64_t now) const;

  LocalClock clock_;
  LocalClock crystal_;         // the crystal alone: clock_ without the loop's corrections
  uint64_t offset_ = 0;        // system time offset in effect (0x0920 until written anew)
  int64_t drift_ = 0;          // 2^-60
  double drift_ppm_ = 0;

  // Frame in flight.
  std::array<int64_t, 4> rx_ns_{};
  std::array<uint32_t, 4> rx_serial_{};
  uint32_t serial_ = 0;
  bool in_frame_ = false;
  int64_t frame_pu_ns_ = 0;
  bool latch_pending_ = false;
  uint32_t latch_serial_ = 0;
  int64_t latch_pu_ns_ = 0;

  // Time control loop.
  int64_t speed_ = 0;       // speed counter difference, counts * 2^16
  int64_t mean_ = 0;        // mean difference, ns * 2^16
  int64_t last_diff_ = 0;
  // The previous received time (with the delay) and the crystal's time then.
  struct PeriodStart {
    uint64_t received = 0;
    uint64_t crystal = 0;
    bool wide = false;
  };
  std::optional<PeriodStart> period_start_;
  uint64_t distributions_ = 0;
  uint32_t start_ = 0x1000; // speed counter start in effect (from the register)
  int64_t count_unit_ = 0;  // rate of one count, 2^-60
  int64_t slew_ns_ = 0;     // time an unsaturated correction takes

  // Cyclic unit.
  bool running_ = false;
  bool reachable_ = false;  // the start time was ahead at activation
  uint8_t outputs_ = 0;     // activation bits 1-2
  uint64_t start_time_ = 0;
  uint32_t cycle0_ = 0;
  uint32_t cycle1_ = 0;
  uint64_t counted_to_ = 0; // system time up to which pulses are counted
  std::array<Sync, 2> sync_{};
};

}  // namespace velmora::sim
