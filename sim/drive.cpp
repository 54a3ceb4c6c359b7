/*
 * Emulates a CiA 402 servo drive that lives on a CoE object dictionary: add_objects creates its
 * objects, default PDO mappings and assignments, and check_value vets SDO writes to them. Each
 * call to run reads the dictionary into the `in_` snapshot, queues a changed controlword, and
 * records setpoint samples at SYNC0 times or when outputs arrived. It then advances in fixed steps
 * of `step_ns`, each taking one command, a due mode switch, the state machine, the mode's demand,
 * the controller torque, the load physics and supervision, in that order. After the steps it
 * writes feedback back into the dictionary. inject, clear, set_main_power, move_load and
 * set_limits change the simulated hardware between runs.
 */
#include "sim/drive.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace velmora::sim {

namespace cia402 {
// Maps a mode of operation to its bit in the supported drive modes mask (0x6502), so `mode_bit(m)
// & supported_modes` tests support; an unknown mode gives 0 and is never supported.
uint32_t mode_bit(int8_t mode) {
  switch (mode) {
    case kModePp: return 0x0001;
    case kModePv: return 0x0004;
    case kModePt: return 0x0008;
    case kModeHm: return 0x0020;
    case kModeCsp: return 0x0080;
    case kModeCsv: return 0x0100;
    case kModeCst: return 0x0200;
    default: return 0;
  }
}
}  // namespace cia402

namespace {

using namespace cia402;

// Objects the drive reads and writes.
enum : uint16_t {
  // The drive exchanges its parameters and feedback only through these indexes. read_inputs reads
  // an index missing from the dictionary as 0.
  kErrorRegister = 0x1001,
  kAbortConnection = 0x6007,
  kErrorCode = 0x603F,
  kControlword = 0x6040,
  kStatusword = 0x6041,
  kQuickStopOption = 0x605A,
  kShutdownOption = 0x605B,
  kDisableOption = 0x605C,
  kHaltOption = 0x605D,
  kFaultOption = 0x605E,
  kModes = 0x6060,
  kModesDisplay = 0x6061,
  kPositionDemand = 0x6062,
  kPositionInternal = 0x6063,
  kPositionActual = 0x6064,
  kFollowingWindow = 0x6065,
  kFollowingTimeout = 0x6066,
  kPositionWindow = 0x6067,
  kPositionWindowTime = 0x6068,
  kVelocityActual = 0x606C,
  kVelocityWindow = 0x606D,
  kVelocityWindowTime = 0x606E,
  kVelocityThreshold = 0x606F,
  kVelocityThresholdTime = 0x6070,
  kTargetTorque = 0x6071,
  kMaxTorque = 0x6072,
  kTorqueDemand = 0x6074,
  kRatedTorque = 0x6076,
  kTorqueActual = 0x6077,
  kTargetPosition = 0x607A,
  kHomeOffset = 0x607C,
  kSoftLimits = 0x607D,
  kMaxProfileVelocity = 0x607F,
  kMaxMotorSpeed = 0x6080,
  kProfileVelocity = 0x6081,
  kProfileAcceleration = 0x6083,
  kProfileDeceleration = 0x6084,
  kQuickStopDeceleration = 0x6085,
  kTorqueSlope = 0x6087,
  kHomingMethod = 0x6098,
  kHomingSpeeds = 0x6099,
  kHomingAcceleration = 0x609A,
  kPositionOffset = 0x60B0,
  kVelocityOffset = 0x60B1,
  kTorqueOffset = 0x60B2,
  kInterpolationPeriod = 0x60C2,
  kHomingMethods = 0x60E3,
  kFollowingActual = 0x60F4,
  kDigitalInputs = 0x60FD,
  kTargetVelocity = 0x60FF,
  kSupportedModes = 0x6502,
};

// Controlword bits beyond the state commands.
constexpr uint16_t kCwNewSetpoint = 0x0010;   // PP; HM: start homing
// Bit 5 lets a new PP setpoint replace the running one at once; bit 6 adds the target to the last
// target instead of taking it as absolute.
constexpr uint16_t kCwImmediately = 0x0020;   // PP
constexpr uint16_t kCwRelative = 0x0040;      // PP
// Only its rising edge clears a fault (state_machine), and only once no injected cause remains.
constexpr uint16_t kCwFaultReset = 0x0080;
// In PV, PP and HM the halt bit ramps the demand to zero with the deceleration that the halt
// option code selects.
constexpr uint16_t kCwHalt = 0x0100;

// Statusword bits beyond the state.
constexpr uint16_t kSwVoltageEnabled = 0x0010;
// Set from `warning_` in every state.
constexpr uint16_t kSwWarning = 0x0080;
constexpr uint16_t kSwRemote = 0x0200;
constexpr uint16_t kSwTargetReached = 0x0400;
constexpr uint16_t kSwInternalLimit = 0x0800;
// Its meaning depends on the mode (statusword): setpoint acknowledge in PP, speed zero in PV,
// homing attained in HM, and always set in the cyclic modes.
constexpr uint16_t kSwBit12 = 0x1000;
// Following error in PP and CSP, homing error in HM.
constexpr uint16_t kSwBit13 = 0x2000;

// The methods homing_begin knows; they are published in 0x60E3 and check_value accepts only these
// or 0. Starting homing with 0 ends in the homing error state.
constexpr int8_t kHomingMethodList[] = {1, 2, 17, 18, 19, 20, 35, 37};

// Little-endian bytes of `v`, with negatives in two's complement: le(-3, 1) gives the single byte
// 0xFD and le(0x1600, 2) gives 00 16.
std::vector<uint8_t> le(int64_t v, std::size_t n) {
  std::vector<uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
  return out;
}

// Reads an entry as a signed number of its own width (at most 8 bytes), sign-extending from the
// top bit of its last byte. A one-byte entry 0xFD reads as -3; a missing or empty entry reads as
// 0.
int64_t signed_value(const ObjectDictionary& od, uint16_t index, uint8_t subindex = 0) {
  const OdEntry* e = od.entry(index, subindex);
  if (!e || e->value.empty()) return 0;
  const std::size_t n = std::min<std::size_t>(8, e->value.size());
  uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(e->value[i]) << (8 * i);
  // Fills the bits above the entry's width with ones when its top bit is set, so a 16-bit 0x8000
  // becomes -32768.
  if (n < 8 && (v >> (8 * n - 1)) & 1) v |= ~uint64_t{0} << (8 * n);
  return static_cast<int64_t>(v);
}

// A missing entry reads as 0, so a limit or speed object that a test removed acts as zero.
uint64_t unsigned_value(const ObjectDictionary& od, uint16_t index, uint8_t subindex = 0) {
  return od.value(index, subindex).value_or(0);
}

// The same sign extension as signed_value, for the raw bytes of an SDO download; empty data gives
// 0 through the `n > 0` guard.
int64_t signed_of(const std::vector<uint8_t>& data) {
  uint64_t v = 0;
  const std::size_t n = std::min<std::size_t>(8, data.size());
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(data[i]) << (8 * i);
  if (n > 0 && n < 8 && (v >> (8 * n - 1)) & 1) v |= ~uint64_t{0} << (8 * n);
  return static_cast<int64_t>(v);
}

// A 32-bit object value from a position or velocity (wraps as the counter does).
int64_t wrap32(double v) {
  // Rounds first; NaN or infinity reports 0. fmod keeps the value within ±2^32, and the
  // unsigned-then-signed casts wrap it modulo 2^32: 2147483648.0 becomes -2147483648 and -1.0
  // stays -1.
  const double r = std::round(v);
  if (!std::isfinite(r)) return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(std::fmod(r, 4294967296.0))));
}

// Rounds and saturates to the INT16 range, so 40000.4 becomes 32767.
int16_t clamp16(double v) { return static_cast<int16_t>(std::clamp(std::round(v), -32768.0, 32767.0)); }

// Moves v toward goal: by `a` per second while its magnitude grows, by `d` while it shrinks.
double approach(double v, double goal, double a, double d, double dt) {
  // Exact equality ends the ramp; otherwise the step below stops at the goal and never overshoots
  // it.
  if (v == goal) return v;
  // The magnitude grows when the goal lies further from zero on the side where v already is. From
  // v = 100 toward -100 the rate is `d` until v reaches zero or below, and `a` after that. From 0
  // toward 10 with a = 1000 and dt = 0.001 the result is 1.
  const bool speeding_up = (goal > v && v >= 0) || (goal < v && v <= 0);
  const double rate = speeding_up ? a : d;
  return v < goal ? std::min(goal, v + rate * dt) : std::max(goal, v - rate * dt);
}

// Bandwidths (rad/s) at which torque_from_control places the poles of its position and velocity
// loops: 30 Hz and 50 Hz.
constexpr double kPositionBandwidth = 2 * std::numbers::pi * 30;  // rad/s
constexpr double kVelocityBandwidth = 2 * std::numbers::pi * 50;
// When run is called more than 10 s after the last step, the drive jumps its clock instead of
// simulating every step of the gap.
constexpr int64_t kMaxCatchUpNs = 10'000'000'000;  // longer gaps are skipped with the drive as it is
// A stop ramp whose demand reached zero finishes after this time even when the axis has not come
// below the standing speed.
constexpr int64_t kStopTimeoutNs = 500'000'000;     // a stop whose demand stands ends this long after

}  // namespace

// A readable name for each state; a value outside the enum gives the empty string at the end.
const char* drive_state_name(DriveState state) {
  switch (state) {
    case DriveState::kNotReadyToSwitchOn: return "not ready to switch on";
    case DriveState::kSwitchOnDisabled: return "switch on disabled";
    case DriveState::kReadyToSwitchOn: return "ready to switch on";
    case DriveState::kSwitchedOn: return "switched on";
    case DriveState::kOperationEnabled: return "operation enabled";
    case DriveState::kQuickStopActive: return "quick stop active";
    case DriveState::kFaultReactionActive: return "fault reaction active";
    case DriveState::kFault: return "fault";
  }
  return "";
}

// Replaces zero or negative settings with defaults, because counts per revolution, inertia and
// rated torque are divisors and the step loop in run needs a positive step. The default step of
// 125000 ns gives 8000 steps per second.
Drive::Drive(DriveConfig config) : config_(std::move(config)) {
  if (config_.counts_per_revolution == 0) config_.counts_per_revolution = 1;
  if (config_.step_ns <= 0) config_.step_ns = 125'000;
  if (config_.inertia_kgm2 <= 0) config_.inertia_kgm2 = 1e-4;
  if (config_.rated_torque_nm <= 0) config_.rated_torque_nm = 1;
  // The constructor leaves the drive exactly as after a power cycle.
  power_up();
}

// ---------------------------------------------------------------------------
// Objects

void Drive::add_objects(ObjectDictionary& od, int output_sm, int input_sm) const {
  // Defaults are derived from the counts per revolution. With cpr 10000: following window 1000,
  // position window 10, velocity window and threshold 100, profile velocity 100000 counts/s,
  // acceleration and deceleration 1e6, quick stop deceleration 1e7, homing speeds 10000 and 1000.
  const double cpr = config_.counts_per_revolution;
  // Clamping to the unsigned range makes a very large cpr saturate a default instead of wrapping
  // it.
  const auto u16 = [](double v) { return static_cast<int64_t>(std::clamp(v, 0.0, 65535.0)); };
  const auto u32 = [](double v) { return static_cast<int64_t>(std::clamp(v, 0.0, 4294967295.0)); };
  // Each value is stored as `bits / 8` little-endian bytes, so every variable here has a width
  // that is a whole number of bytes.
  const auto var = [&od](uint16_t index, const char* name, uint16_t type, uint32_t bits, uint8_t access, int64_t value,
                         uint8_t mappable = coe::kNotMappable) {
    od.add_var(index, name, type, bits, access, le(value, bits / 8), mappable);
  };
  const uint8_t rx = coe::kRxMappable, tx = coe::kTxMappable;
  // Counts per second from rpm: 3000 rpm at cpr 10000 gives 500000 counts/s.
  const double max_velocity = config_.max_velocity_rpm / 60 * cpr;

  var(kErrorRegister, "Error register", coe::kUint8, 8, coe::kRo, 0, tx);
  // Option 1 makes connection_lost raise a communication fault when the drive is in Operation
  // enabled.
  var(kAbortConnection, "Abort connection option code", coe::kInt16, 16, coe::kRw, 1);
  var(kErrorCode, "Error code", coe::kUint16, 16, coe::kRo, 0, tx);
  var(kControlword, "Controlword", coe::kUint16, 16, coe::kRw, 0, rx);
  var(kStatusword, "Statusword", coe::kUint16, 16, coe::kRo, 0, tx);
  // Option 2: quick stop deceleration, then Switch on disabled (state_machine, transition 11).
  var(kQuickStopOption, "Quick stop option code", coe::kInt16, 16, coe::kRw, 2);
  var(kShutdownOption, "Shutdown option code", coe::kInt16, 16, coe::kRw, 0);
  var(kDisableOption, "Disable operation option code", coe::kInt16, 16, coe::kRw, 1);
  var(kHaltOption, "Halt option code", coe::kInt16, 16, coe::kRw, 1);
  var(kFaultOption, "Fault reaction option code", coe::kInt16, 16, coe::kRw, 2);
  // The object starts at the configured mode, but `mode_` starts at 0 and follows only after run
  // sees the request and `mode_switch_ns` has passed.
  var(kModes, "Modes of operation", coe::kInt8, 8, coe::kRw, config_.mode, rx);
  var(kModesDisplay, "Modes of operation display", coe::kInt8, 8, coe::kRo, 0, tx);
  var(kPositionDemand, "Position demand value", coe::kInt32, 32, coe::kRo, 0, tx);
  var(kPositionInternal, "Position actual internal value", coe::kInt32, 32, coe::kRo, 0, tx);
  var(kPositionActual, "Position actual value", coe::kInt32, 32, coe::kRo, 0, tx);
  var(kFollowingWindow, "Following error window", coe::kUint32, 32, coe::kRw, u32(cpr / 10));
  var(kFollowingTimeout, "Following error time out", coe::kUint16, 16, coe::kRw, 10);
  var(kPositionWindow, "Position window", coe::kUint32, 32, coe::kRw, u32(std::max(1.0, cpr / 1000)));
  var(kPositionWindowTime, "Position window time", coe::kUint16, 16, coe::kRw, 10);
  var(kVelocityActual, "Velocity actual value", coe::kInt32, 32, coe::kRo, 0, tx);
  var(kVelocityWindow, "Velocity window", coe::kUint16, 16, coe::kRw, u16(std::max(1.0, cpr / 100)));
  var(kVelocityWindowTime, "Velocity window time", coe::kUint16, 16, coe::kRw, 10);
  var(kVelocityThreshold, "Velocity threshold", coe::kUint16, 16, coe::kRw, u16(std::max(1.0, cpr / 100)));
  var(kVelocityThresholdTime, "Velocity threshold time", coe::kUint16, 16, coe::kRw, 10);
  var(kTargetTorque, "Target torque", coe::kInt16, 16, coe::kRw, 0, rx);
  var(kMaxTorque, "Max torque", coe::kUint16, 16, coe::kRw, config_.max_torque, rx);
  var(kTorqueDemand, "Torque demand", coe::kInt16, 16, coe::kRo, 0, tx);
  var(kRatedTorque, "Motor rated torque", coe::kUint32, 32, coe::kRo, u32(config_.rated_torque_nm * 1000));
  var(kTorqueActual, "Torque actual value", coe::kInt16, 16, coe::kRo, 0, tx);
  var(kTargetPosition, "Target position", coe::kInt32, 32, coe::kRw, 0, rx);
  var(kHomeOffset, "Home offset", coe::kInt32, 32, coe::kRw, 0);
  // Both limits are 0, so `soft_min < soft_max` fails and targets stay unclamped until the master
  // writes a proper range.
  OdObject& limits = od.add_array(kSoftLimits, "Software position limit", coe::kInt32, 32, coe::kRw, {le(0, 4), le(0, 4)});
  limits.entries[1].name = "Min position limit";
  limits.entries[2].name = "Max position limit";
  var(kMaxProfileVelocity, "Max profile velocity", coe::kUint32, 32, coe::kRw, u32(max_velocity), rx);
  var(kMaxMotorSpeed, "Max motor speed", coe::kUint32, 32, coe::kRw, u32(config_.max_velocity_rpm));
  var(kProfileVelocity, "Profile velocity", coe::kUint32, 32, coe::kRw, u32(cpr * 10), rx);
  var(kProfileAcceleration, "Profile acceleration", coe::kUint32, 32, coe::kRw, u32(cpr * 100), rx);
  var(kProfileDeceleration, "Profile deceleration", coe::kUint32, 32, coe::kRw, u32(cpr * 100), rx);
  var(kQuickStopDeceleration, "Quick stop deceleration", coe::kUint32, 32, coe::kRw, u32(cpr * 1000));
  var(kTorqueSlope, "Torque slope", coe::kUint32, 32, coe::kRw, 10000, rx);
  var(kHomingMethod, "Homing method", coe::kInt8, 8, coe::kRw, 0, rx);
  OdObject& speeds = od.add_array(kHomingSpeeds, "Homing speeds", coe::kUint32, 32, coe::kRw,
                                  {le(u32(cpr), 4), le(u32(cpr / 10), 4)});
  speeds.entries[1].name = "Speed during search for switch";
  speeds.entries[2].name = "Speed during search for zero";
  var(kHomingAcceleration, "Homing acceleration", coe::kUint32, 32, coe::kRw, u32(cpr * 10));
  var(kPositionOffset, "Position offset", coe::kInt32, 32, coe::kRw, 0, rx);
  var(kVelocityOffset, "Velocity offset", coe::kInt32, 32, coe::kRw, 0, rx);
  var(kTorqueOffset, "Torque offset", coe::kInt16, 16, coe::kRw, 0, rx);
  // Value 1, index -3: read_inputs computes 1 × 10^-3 s = 1000000 ns.
  OdObject& period = od.add_array(kInterpolationPeriod, "Interpolation time period", coe::kUint8, 8, coe::kRw,
                                  {le(1, 1), le(-3, 1)});
  // A record whose subindex 2 is INT8, so the negative exponent reads back as negative.
  period.code = coe::kRecord;
  period.entries[1].name = "Interpolation time period value";
  period.entries[2].name = "Interpolation time index";
  period.entries[2].data_type = coe::kInt8;
  std::vector<std::vector<uint8_t>> methods;
  for (int8_t m : kHomingMethodList) methods.push_back(le(m, 1));
  od.add_array(kHomingMethods, "Supported homing methods", coe::kInt8, 8, coe::kRo, methods);
  var(kFollowingActual, "Following error actual value", coe::kInt32, 32, coe::kRo, 0, tx);
  var(kDigitalInputs, "Digital inputs", coe::kUint32, 32, coe::kRo, 0, tx);
  var(kTargetVelocity, "Target velocity", coe::kInt32, 32, coe::kRw, 0, rx);
  var(kSupportedModes, "Supported drive modes", coe::kUint32, 32, coe::kRo, config_.supported_modes);

  // PDO mappings: entry = index << 16 | subindex << 8 | bits.
  const auto entry = [](uint16_t index, uint8_t bits) { return (static_cast<uint32_t>(index) << 16) | bits; };
  // Each mapping becomes a record of UINT32 entries, writable only in PRE-OP.
  const auto mapping = [&od](uint16_t index, bool inputs, const std::vector<uint32_t>& entries) {
    std::vector<std::vector<uint8_t>> values;
    for (uint32_t e : entries) values.push_back(le(e, 4));
    OdObject& o = od.add_array(index, inputs ? "TxPDO mapping" : "RxPDO mapping", coe::kUint32, 32, coe::kRwPreOp,
                               values, coe::kRwPreOp, 16);
    o.code = coe::kRecord;
    o.data_type = coe::kPdoMapping;
  };
  // A mapping entry of index 0 reserves the given number of bits. It pads 0x1600 to
  // 16+32+32+16+8+8 = 112 bits (14 bytes) and 0x1A00 to 192 bits (24 bytes).
  const uint32_t padding8 = 8;  // index 0: a gap of 8 bits
  mapping(0x1600, false,
          {entry(kControlword, 16), entry(kTargetPosition, 32), entry(kTargetVelocity, 32), entry(kTargetTorque, 16),
           entry(kModes, 8), padding8});
  // Narrower layouts with the controlword and one target, for masters that run a single cyclic
  // mode; the default assignment below does not use them.
  mapping(0x1601, false, {entry(kControlword, 16), entry(kTargetPosition, 32)});
  mapping(0x1602, false, {entry(kControlword, 16), entry(kTargetVelocity, 32)});
  mapping(0x1603, false, {entry(kControlword, 16), entry(kTargetTorque, 16)});
  mapping(0x1A00, true,
          {entry(kStatusword, 16), entry(kPositionActual, 32), entry(kVelocityActual, 32), entry(kTorqueActual, 16),
           entry(kModesDisplay, 8), padding8, entry(kFollowingActual, 32), entry(kDigitalInputs, 32),
           entry(kErrorCode, 16)});
  mapping(0x1A01, true, {entry(kStatusword, 16), entry(kPositionActual, 32)});
  mapping(0x1A02, true, {entry(kStatusword, 16), entry(kPositionActual, 32), entry(kVelocityActual, 32)});
  mapping(0x1A03, true, {entry(kStatusword, 16), entry(kPositionActual, 32), entry(kTorqueActual, 16)});
  // A negative sync manager number creates no assignment. output_sm 2 gives 0x1C12 = {0x1600} and
  // input_sm 3 gives 0x1C13 = {0x1A00}.
  if (output_sm >= 0)
    od.add_array(static_cast<uint16_t>(0x1C10 + output_sm), "RxPDO assign", coe::kUint16, 16, coe::kRwPreOp,
                 {le(0x1600, 2)}, coe::kRwPreOp, 4);
  if (input_sm >= 0)
    od.add_array(static_cast<uint16_t>(0x1C10 + input_sm), "TxPDO assign", coe::kUint16, 16, coe::kRwPreOp,
                 {le(0x1A00, 2)}, coe::kRwPreOp, 4);
}

// Returns an SDO abort code, or 0 to accept the write. Only subindex 0 is checked, so the entries
// of the arrays and records (limits, homing speeds) are accepted as written.
uint32_t Drive::check_value(uint16_t index, uint8_t subindex, const std::vector<uint8_t>& data) const {
  if (subindex != 0) return 0;
  // The written bytes are taken as signed whatever their length, so a negative option code
  // compares below the lower bound.
  const int64_t v = signed_of(data);
  const auto range = [v](int64_t lo, int64_t hi) -> uint32_t {
    if (v < lo) return coe::kAbortValueTooLow;
    if (v > hi) return coe::kAbortValueTooHigh;
    return 0;
  };
  switch (index) {
    case kModes:
      // 0 (no mode) or a mode whose bit is in the configured supported modes; for example CSP is
      // refused when 0x0080 is missing from them.
      return v == 0 || (mode_bit(static_cast<int8_t>(v)) & config_.supported_modes) ? 0 : coe::kAbortValueRange;
    case kHomingMethod:
      return v == 0 || std::find(std::begin(kHomingMethodList), std::end(kHomingMethodList), v) !=
                           std::end(kHomingMethodList)
                 ? 0
                 : coe::kAbortValueRange;
    // Abort connection options 0-3, as connection_lost distinguishes them.
    case kAbortConnection: return range(0, 3);
    case kQuickStopOption: return range(0, 8);
    case kShutdownOption: return range(0, 1);
    case kDisableOption: return range(0, 1);
    // The halt option starts at 1; run_mode maps 1 to the profile deceleration, 2 to quick stop,
    // and the rest to the current limit.
    case kHaltOption: return range(1, 4);
    case kFaultOption: return range(0, 4);
    default: return 0;
  }
}

// ---------------------------------------------------------------------------
// Running

void Drive::power_up() {
  // Resets only the simulation state: the configuration, the main power setting, the load torque
  // and the limits are untouched. The position restarts at `config_.position`.
  state_ = DriveState::kNotReadyToSwitchOn;
  // A negative clock makes the next run call start() to align with the time of that call.
  t_ = -1;
  powered_at_ = -1;
  last_run_ = -1;
  last_controlword_ = 0;
  controlword_ = 0;
  commands_.clear();
  mode_ = 0;
  mode_pending_ = 0;
  mode_due_ = -1;
  // Demand equals position, so the first position loop sees no error.
  position_ = config_.position;
  velocity_ = torque_ = 0;
  shift_ = 0;
  homed_ = homing_attained_ = false;
  homing_ = Homing::kIdle;
  control_ = Control::kOff;
  stop_ = Stop::kNone;
  after_ = After::kNothing;
  demand_p_ = position_;
  demand_v_ = demand_a_ = torque_demand_ = integral_ = 0;
  have_sample_ = false;
  last_sample_ = -1;
  samples_.clear();
  // The sample counters in facts() count from power-up.
  sync0_samples_ = frame_samples_ = 0;
  ack_ = moving_ = target_reached_ = false;
  active_.reset();
  buffered_.reset();
  following_since_ = -1;
  following_error_ = false;
  error_code_ = 0;
  error_register_ = 0;
  emergencies_.clear();
  // Injected causes do not survive a power cycle.
  causes_.clear();
}

// Copies every parameter the steps need into `in_` once per run, so a whole run works with one
// consistent set. Each value is cast to the width of its field.
void Drive::read_inputs(const ObjectDictionary& od) {
  Inputs& i = in_;
  i.controlword = static_cast<uint16_t>(unsigned_value(od, kControlword));
  i.mode_request = static_cast<int8_t>(signed_value(od, kModes));
  i.target_position = static_cast<int32_t>(signed_value(od, kTargetPosition));
  i.target_velocity = static_cast<int32_t>(signed_value(od, kTargetVelocity));
  i.target_torque = static_cast<int16_t>(signed_value(od, kTargetTorque));
  i.position_offset = static_cast<int32_t>(signed_value(od, kPositionOffset));
  i.velocity_offset = static_cast<int32_t>(signed_value(od, kVelocityOffset));
  i.torque_offset = static_cast<int16_t>(signed_value(od, kTorqueOffset));
  i.following_window = static_cast<uint32_t>(unsigned_value(od, kFollowingWindow));
  i.following_timeout_ms = static_cast<uint16_t>(unsigned_value(od, kFollowingTimeout));
  i.position_window = static_cast<uint32_t>(unsigned_value(od, kPositionWindow));
  i.position_window_ms = static_cast<uint16_t>(unsigned_value(od, kPositionWindowTime));
  i.velocity_window = static_cast<uint16_t>(unsigned_value(od, kVelocityWindow));
  i.velocity_window_ms = static_cast<uint16_t>(unsigned_value(od, kVelocityWindowTime));
  i.velocity_threshold = static_cast<uint16_t>(unsigned_value(od, kVelocityThreshold));
  i.velocity_threshold_ms = static_cast<uint16_t>(unsigned_value(od, kVelocityThresholdTime));
  i.max_torque = static_cast<uint16_t>(unsigned_value(od, kMaxTorque));
  i.soft_min = static_cast<int32_t>(signed_value(od, kSoftLimits, 1));
  i.soft_max = static_cast<int32_t>(signed_value(od, kSoftLimits, 2));
  i.max_profile_velocity = static_cast<uint32_t>(unsigned_value(od, kMaxProfileVelocity));
  i.max_motor_rpm = static_cast<uint32_t>(unsigned_value(od, kMaxMotorSpeed));
  i.profile_velocity = static_cast<uint32_t>(unsigned_value(od, kProfileVelocity));
  i.profile_acceleration = static_cast<uint32_t>(unsigned_value(od, kProfileAcceleration));
  i.profile_deceleration = static_cast<uint32_t>(unsigned_value(od, kProfileDeceleration));
  i.quick_stop_deceleration = static_cast<uint32_t>(unsigned_value(od, kQuickStopDeceleration));
  i.torque_slope = static_cast<uint32_t>(unsigned_value(od, kTorqueSlope));
  i.quick_stop_option = static_cast<int16_t>(signed_value(od, kQuickStopOption));
  i.shutdown_option = static_cast<int16_t>(signed_value(od, kShutdownOption));
  i.disable_option = static_cast<int16_t>(signed_value(od, kDisableOption));
  i.halt_option = static_cast<int16_t>(signed_value(od, kHaltOption));
  i.fault_option = static_cast<int16_t>(signed_value(od, kFaultOption));
  i.abort_option = static_cast<int16_t>(signed_value(od, kAbortConnection));
  i.homing_method = static_cast<int8_t>(signed_value(od, kHomingMethod));
  i.homing_fast = static_cast<uint32_t>(unsigned_value(od, kHomingSpeeds, 1));
  i.homing_slow = static_cast<uint32_t>(unsigned_value(od, kHomingSpeeds, 2));
  i.homing_acceleration = static_cast<uint32_t>(unsigned_value(od, kHomingAcceleration));
  i.home_offset = static_cast<int32_t>(signed_value(od, kHomeOffset));
  // Interpolation period = value × 10^exponent seconds, with the exponent clamped to -9..2; 1 and
  // -3 give 1000000 ns. A value of 0 gives 0, and take_sample then uses the spacing of the
  // samples.
  const int64_t value = static_cast<int64_t>(unsigned_value(od, kInterpolationPeriod, 1));
  const int64_t exponent = signed_value(od, kInterpolationPeriod, 2);
  double seconds = static_cast<double>(value) * std::pow(10.0, static_cast<double>(std::clamp<int64_t>(exponent, -9, 2)));
  i.interpolation_ns = static_cast<int64_t>(std::round(seconds * 1e9));
}

// Publishes the facts of the last step. Signed feedback is passed as the 64-bit two's complement
// of its value.
void Drive::write_outputs(ObjectDictionary& od) {
  const DriveFacts f = facts();
  od.set_value(kStatusword, 0, f.statusword);
  od.set_value(kModesDisplay, 0, static_cast<uint64_t>(static_cast<int64_t>(mode_)));
  od.set_value(kPositionDemand, 0, static_cast<uint64_t>(static_cast<int64_t>(f.demand)));
  // The internal value is the raw load position, without the homing shift and without the freeze
  // on encoder loss that 0x6064 gets.
  od.set_value(kPositionInternal, 0, static_cast<uint64_t>(wrap32(position_)));
  od.set_value(kPositionActual, 0, static_cast<uint64_t>(static_cast<int64_t>(f.position)));
  od.set_value(kVelocityActual, 0, static_cast<uint64_t>(static_cast<int64_t>(f.velocity)));
  // Demand and actual torque both report the torque the controller applied in the last step, in
  // permille of rated torque.
  od.set_value(kTorqueDemand, 0, static_cast<uint64_t>(static_cast<int64_t>(f.torque)));
  od.set_value(kTorqueActual, 0, static_cast<uint64_t>(static_cast<int64_t>(f.torque)));
  od.set_value(kFollowingActual, 0, static_cast<uint64_t>(static_cast<int64_t>(f.following_error)));
  od.set_value(kDigitalInputs, 0, f.digital_inputs);
  od.set_value(kErrorCode, 0, error_code_);
  od.set_value(kErrorRegister, 0, error_register_);
}

void Drive::start(int64_t now_ns) {
  const int64_t step = config_.step_ns;
  // Aligns the clock down to a multiple of the step, also for negative times. With step 125000,
  // now 1000300 gives t_ = 1000000, and now -100 gives -125000.
  t_ = now_ns - ((now_ns % step) + step) % step;
  powered_at_ = now_ns;
  last_run_ = now_ns;
}

void Drive::run(ObjectDictionary& od, int64_t now_ns, const std::vector<int64_t>& sync0_ns, bool sync0_active,
                bool outputs_arrived) {
  const int64_t step = config_.step_ns;
  // The first run after power-up starts the clock and the ready delay.
  if (t_ < 0) start(now_ns);
  read_inputs(od);
  // Every controlword written is obeyed, one per step, in order: two SDO
  // writes (or outputs) that come within one step are both seen, as a drive
  // handles each write its mailbox delivers.
  const uint16_t written = in_.controlword;
  // Only a controlword that differs from the last one queued, or from the one in force when the
  // queue is empty, is queued; writing the same value twice adds nothing. At 16 waiting commands
  // further changes are not queued.
  if (written != (commands_.empty() ? controlword_ : commands_.back()) && commands_.size() < 16)
    commands_.push_back(written);
  // read_inputs put the newest written value here; the controlword in force stays until step()
  // pops the next command.
  in_.controlword = controlword_;
  // A mode request the drive supports takes effect a little later; others are ignored.
  const int8_t request = in_.mode_request;
  // A supported request, or 0, that differs from the pending one restarts the delay from now.
  // Unsupported requests leave both the pending mode and its deadline as they are.
  if (request != mode_pending_ && (request == 0 || (mode_bit(request) & config_.supported_modes))) {
    mode_pending_ = request;
    mode_due_ = now_ns + config_.mode_switch_ns;
  }
  // The cyclic setpoints as they are now, taken when their moment comes.
  Sample s;
  // The sample holds the setpoints read now, whatever time it is stamped with.
  s.target_position = in_.target_position;
  s.target_velocity = in_.target_velocity;
  s.target_torque = in_.target_torque;
  s.position_offset = in_.position_offset;
  s.velocity_offset = in_.velocity_offset;
  s.torque_offset = in_.torque_offset;
  // With SYNC0 running, each pulse since the last run yields a sample at its own time. Without
  // SYNC0, arriving outputs yield one sample stamped with the previous run's time. Otherwise no
  // sample is taken and CSP keeps its last segment.
  if (sync0_active) {
    for (int64_t at : sync0_ns) {
      s.t = at;
      s.sync0 = true;
      samples_.push_back(s);
    }
  } else if (outputs_arrived) {
    s.t = last_run_;
    s.sync0 = false;
    samples_.push_back(s);
  }
  // After a gap of more than 10 s, the clock jumps to the step boundary at or before now minus 10
  // s, so at most about 80000 steps of 125 µs are simulated.
  if (now_ns - t_ > kMaxCatchUpNs) t_ = now_ns - kMaxCatchUpNs - ((now_ns - kMaxCatchUpNs) % step + step) % step;
  std::size_t next = 0;
  // Each step ends at a multiple of the step; the samples stamped at or before its end are taken
  // first, in order, so a SYNC0 pulse at 1000000 ns shapes the step that ends there.
  while (t_ + step <= now_ns) {
    const int64_t t_next = t_ + step;
    while (next < samples_.size() && samples_[next].t <= t_next) take_sample(samples_[next++]);
    this->step(t_next);
    t_ = t_next;
  }
  // Samples later than the last step wait for the next run.
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(next));
  last_run_ = now_ns;
  // Feedback is written on every run, even when no step was due.
  write_outputs(od);
}

void Drive::connection_lost(ObjectDictionary& od, bool controlword_mapped) {
  // Option 0 does nothing. The others, when the controlword is mapped, write 0x0002 (quick stop)
  // for option 3 and 0x0000 (disable voltage) for 1 and 2. The next run queues that value like any
  // other command.
  const int16_t option = static_cast<int16_t>(signed_value(od, kAbortConnection));
  if (option == 0) return;
  if (controlword_mapped) od.set_value(kControlword, 0, option == 3 ? 0x0002 : 0x0000);
  // Option 1 additionally raises a communication fault, but only in Operation enabled.
  if (option == 1 && state_ == DriveState::kOperationEnabled)
    raise(kErrorCommunication, kRegisterGeneric | kRegisterCommunication, false);
}

void Drive::take_sample(const Sample& s) {
  // Counts the sample by its source for facts().
  ++(s.sync0 ? sync0_samples_ : frame_samples_);
  double target = static_cast<double>(static_cast<int64_t>(s.target_position) + s.position_offset);
  soft_limited_ = false;
  // Soft limits apply only when min < max; the flag makes the statusword show the internal limit.
  if (in_.soft_min < in_.soft_max) {
    const double clamped = std::clamp(target, static_cast<double>(in_.soft_min), static_cast<double>(in_.soft_max));
    soft_limited_ = clamped != target;
    target = clamped;
  }
  int64_t period = in_.interpolation_ns;
  // Without an interpolation period, the segment lasts as long as the time since the previous
  // sample, or one step for the first. It is then clamped to [step, 100 ms]: samples 1 ms apart
  // give segments of 1 ms.
  if (period <= 0) period = last_sample_ >= 0 ? s.t - last_sample_ : config_.step_ns;
  period = std::clamp<int64_t>(period, config_.step_ns, 100'000'000);
  const bool following = state_ == DriveState::kOperationEnabled && mode_ == kModeCsp && stop_ == Stop::kNone;
  // While CSP follows, a new segment starts at the current demand, so the demand never jumps.
  // Otherwise it starts at the actual position.
  segment_from_ = following ? demand_p_ : position_;  // from where the demand is now
  segment_to_ = to_load(target);
  segment_start_ = s.t;
  segment_ns_ = period;
  sampled_velocity_ = s.target_velocity;
  sampled_torque_ = s.target_torque;
  sampled_velocity_offset_ = s.velocity_offset;
  sampled_torque_offset_ = s.torque_offset;
  last_sample_ = s.t;
  have_sample_ = true;
}

void Drive::step(int64_t t) {
  // The step length in seconds for all rates and integrations below.
  const double dt = static_cast<double>(config_.step_ns) * 1e-9;
  // At most one queued controlword takes effect per step, so two writes in one run need two steps.
  if (!commands_.empty()) {
    controlword_ = commands_.front();
    commands_.pop_front();
  }
  in_.controlword = controlword_;
  // A pending mode takes effect in the first step at or after its deadline. In Operation enabled
  // without a stop, the new mode starts from the present position; otherwise it starts when
  // Operation enabled is entered.
  if (mode_due_ >= 0 && t >= mode_due_) {
    mode_due_ = -1;
    if (mode_pending_ != mode_) {
      mode_ = mode_pending_;
      if (state_ == DriveState::kOperationEnabled && stop_ == Stop::kNone) start_mode();
    }
  }
  // The state machine runs before the mode, so a transition made in this step already decides how
  // the axis is driven in it.
  state_machine(t);
  limited_ = false;
  // A stop ramp overrides the mode. `stop_since_` marks when the demand first stood at zero, so
  // the ramp ends on standing still or 500 ms later.
  if (stop_ != Stop::kNone) {
    control_ = Control::kPosition;
    ramp_velocity(0, stop_deceleration(stop_), stop_deceleration(stop_), dt);
    if (demand_v_ != 0) stop_since_ = -1;
    else if (stop_since_ < 0) stop_since_ = t;
    if (demand_v_ == 0 && (standing() || t - stop_since_ >= kStopTimeoutNs)) finish_stop(after_);
  } else if (state_ == DriveState::kOperationEnabled) {
    run_mode(t, dt);
  } else if (state_ == DriveState::kQuickStopActive) {
    control_ = Control::kPosition;  // holding where the quick stop ended
    demand_v_ = demand_a_ = 0;
  } else {
    control_ = Control::kOff;
  }
  // The power stage is on only in these three states; in any other the controller gives no torque,
  // whatever the mode set.
  const bool power = state_ == DriveState::kOperationEnabled || state_ == DriveState::kQuickStopActive ||
                     state_ == DriveState::kFaultReactionActive;
  if (!power) control_ = Control::kOff;
  // The controller uses the state before the physics update, and supervision sees the position
  // after it.
  physics(torque_from_control(dt), dt);
  supervise(t);
}

void Drive::state_machine(int64_t t) {
  // Transition numbers in the comments below follow CiA 402. The masks decode the commands: 0x0006
  // is Shutdown, 0x0007 Switch on, 0x000F Enable operation, 0x0002 Quick stop, and any word with
  // bits 1 and 7 clear is Disable voltage. A word with bit 7 set matches no command.
  const uint16_t cw = in_.controlword;
  // The edge is taken against the controlword of the previous step, so a reset bit held high
  // clears a fault only once.
  const bool reset_edge = (cw & kCwFaultReset) && !(last_controlword_ & kCwFaultReset);
  last_controlword_ = cw;
  const auto is = [cw](uint16_t mask, uint16_t value) { return (cw & mask) == value; };
  const bool disable_voltage = is(0x0082, 0x0000);
  const bool quick_stop = is(0x0086, 0x0002);
  const bool shutdown = is(0x0087, 0x0006);
  const bool switch_on = is(0x008F, 0x0007);  // also Disable operation
  const bool enable = is(0x008F, 0x000F);
  switch (state_) {
    case DriveState::kNotReadyToSwitchOn:
      // Leaves not-ready only after the configured delay from the first run since power-up.
      if (t - powered_at_ >= config_.ready_delay_ns) enter(DriveState::kSwitchOnDisabled);  // 1
      break;
    case DriveState::kSwitchOnDisabled:
      if (shutdown) enter(DriveState::kReadyToSwitchOn);  // 2
      break;
    case DriveState::kReadyToSwitchOn:
      if (disable_voltage || quick_stop)
        enter(DriveState::kSwitchOnDisabled);  // 7
      else if ((switch_on || enable) && main_power_)
        enter(DriveState::kSwitchedOn);  // 3 (then 4 with Enable operation)
      break;
    case DriveState::kSwitchedOn:
      if (disable_voltage || quick_stop)
        enter(DriveState::kSwitchOnDisabled);  // 10
      else if (shutdown)
        enter(DriveState::kReadyToSwitchOn);  // 6
      else if (enable)
        enter(DriveState::kOperationEnabled);  // 4
      break;
    case DriveState::kOperationEnabled:
      if (disable_voltage) {
        // Disable voltage skips any ramp; the power stage turns off at once.
        enter(DriveState::kSwitchOnDisabled);  // 9: the power stage off, the axis coasts
      } else if (quick_stop) {
        enter(DriveState::kQuickStopActive);  // 11
        // Quick stop option: 0 coasts, 1 and 5 use the profile deceleration, 2 and 6 the quick
        // stop deceleration, the rest the current limit. Options 5 and above then hold in Quick
        // stop active; the others end in Switch on disabled. Option 6, for example, ramps with
        // 0x6085 and then holds.
        const int16_t o = in_.quick_stop_option;
        const Stop how = o == 0 ? Stop::kCoast
                         : (o == 1 || o == 5) ? Stop::kSlowDown
                         : (o == 2 || o == 6) ? Stop::kQuickStop
                                              : Stop::kCurrentLimit;
        begin_stop(how, o >= 5 ? After::kHold : After::kSwitchOnDisabled);
      } else if (stop_ != Stop::kNone) {
        if (enable) {  // the command came back before the ramp ended
          stop_ = Stop::kNone;
          after_ = After::kNothing;
          start_mode();
        }
      } else if (shutdown) {  // 8
        // Shutdown option 1 ramps with the profile deceleration, any other value coasts; either
        // way the drive ends in Ready to switch on.
        begin_stop(in_.shutdown_option == 1 ? Stop::kSlowDown : Stop::kCoast, After::kReady);
      } else if (switch_on) {  // 5
        begin_stop(in_.disable_option == 1 ? Stop::kSlowDown : Stop::kCoast, After::kSwitchedOn);
      }
      break;
    case DriveState::kQuickStopActive:
      if (disable_voltage) {
        enter(DriveState::kSwitchOnDisabled);  // 12
      } else if (enable && in_.quick_stop_option >= 5) {
        enter(DriveState::kOperationEnabled);  // 16
      }
      break;
    case DriveState::kFaultReactionActive:
      // Catches a fault reaction whose ramp was cut short by a tripping fault in raise(); a ramp
      // that ends normally enters Fault through finish_stop.
      if (stop_ == Stop::kNone) enter(DriveState::kFault);  // 14
      break;
    case DriveState::kFault:
      // Also needs every injected cause cleared, then sends the reset emergency and clears the
      // error code and register.
      if (reset_edge && causes_.empty()) {  // 15
        error_code_ = 0;
        error_register_ = 0;
        emergencies_.push_back({kErrorReset, 0});
        enter(DriveState::kSwitchOnDisabled);
      }
      break;
  }
}

void Drive::enter(DriveState state) {
  // Leaving any state ends the hold shown in Quick stop active.
  state_ = state;
  held_ = false;
  switch (state) {
    case DriveState::kOperationEnabled:
      // Entering Operation enabled cancels any stop and starts the current mode from where the
      // axis is.
      stop_ = Stop::kNone;
      after_ = After::kNothing;
      start_mode();
      break;
    case DriveState::kQuickStopActive:
    // These states keep the stop that raise() or state_machine starts right after entering them.
    case DriveState::kFaultReactionActive:
      break;
    // Every other state turns the controller off and drops PP setpoints, a running homing and the
    // following error.
    default:
      stop_ = Stop::kNone;
      after_ = After::kNothing;
      control_ = Control::kOff;
      if (homing_ == Homing::kMoving) homing_ = Homing::kIdle;
      moving_ = ack_ = target_reached_ = false;
      active_.reset();
      buffered_.reset();
      following_since_ = -1;
      following_error_ = false;
      break;
  }
}

void Drive::begin_stop(Stop how, After after) {
  // Coasting, or a stop while the power stage is already off, completes in the same call.
  if (how == Stop::kCoast || control_ == Control::kOff) {
    control_ = Control::kOff;
    finish_stop(after);
    return;
  }
  // The ramp starts where the axis is and as fast as it turns (a demand far
  // ahead of it, as after a jump of the target, is not followed any further).
  demand_p_ = position_;
  demand_v_ = velocity_;
  integral_ = 0;
  stop_ = how;
  after_ = after;
  stop_since_ = -1;
  moving_ = false;
  active_.reset();
  buffered_.reset();
  if (homing_ == Homing::kMoving) homing_ = Homing::kIdle;
}

void Drive::finish_stop(After after) {
  // Clears the stop before entering the next state, so enter() sees no running ramp.
  stop_ = Stop::kNone;
  after_ = After::kNothing;
  switch (after) {
    case After::kSwitchOnDisabled: enter(DriveState::kSwitchOnDisabled); break;
    case After::kReady: enter(DriveState::kReadyToSwitchOn); break;
    case After::kSwitchedOn: enter(DriveState::kSwitchedOn); break;
    case After::kFault: enter(DriveState::kFault); break;
    // Stays in Quick stop active; the statusword shows target reached from now on.
    case After::kHold:  // Quick stop active (5-8): holding where the axis stands
      demand_p_ = position_;
      demand_v_ = demand_a_ = 0;
      held_ = true;
      break;
    case After::kNothing: break;
  }
}

double Drive::stop_deceleration(Stop how) const {
  switch (how) {
    // Profile and quick stop decelerations are used as set, with at least 1 count/s².
    case Stop::kSlowDown: return std::max(1.0, static_cast<double>(in_.profile_deceleration));
    case Stop::kQuickStop: return std::max(1.0, static_cast<double>(in_.quick_stop_deceleration));
    default: {
      // Current limit: what the torque limit can do against the inertia, with a margin for friction.
      const double k = config_.counts_per_revolution / (2 * std::numbers::pi);
      return 0.9 * max_torque() / 1000 * config_.rated_torque_nm / config_.inertia_kgm2 * k;
    }
  }
}

void Drive::raise(uint16_t code, uint8_t error_register, bool trip) {
  // Each emergency carries the generic bit and all bits set so far; the register keeps
  // accumulating until a fault reset clears it.
  emergencies_.push_back({code, static_cast<uint8_t>(error_register | kRegisterGeneric | error_register_)});
  error_register_ |= static_cast<uint8_t>(error_register | kRegisterGeneric);
  // Already in a fault: only the emergency is added, and a tripping fault cuts power and ends the
  // running reaction ramp, after which state_machine enters Fault.
  if (state_ == DriveState::kFault || state_ == DriveState::kFaultReactionActive) {
    if (trip) {
      control_ = Control::kOff;
      stop_ = Stop::kNone;
    }
    return;
  }
  error_code_ = code;
  const bool power = state_ == DriveState::kOperationEnabled || state_ == DriveState::kQuickStopActive;
  state_ = DriveState::kFaultReactionActive;  // 13
  held_ = false;
  const int16_t o = in_.fault_option;
  // Coasting when the power stage was off, when the fault trips the power stage, or with fault
  // option 0; otherwise 1 is slow down, 2 quick stop and the rest the current limit.
  const Stop how = !power || trip || o == 0 ? Stop::kCoast
                   : o == 1                 ? Stop::kSlowDown
                   : o == 2                 ? Stop::kQuickStop
                                            : Stop::kCurrentLimit;
  if (how == Stop::kCoast) {  // the reaction is over as it begins: 14 at once
    control_ = Control::kOff;
    enter(DriveState::kFault);
  } else {
    begin_stop(how, After::kFault);
  }
}

void Drive::start_mode() {
  // Bumpless start: the demand begins at the actual position, and at the actual velocity and
  // torque when the controller was already running.
  demand_p_ = position_;
  demand_v_ = control_ == Control::kOff ? 0 : velocity_;
  demand_a_ = 0;
  torque_demand_ = control_ == Control::kOff ? 0 : torque_;
  integral_ = 0;
  have_sample_ = false;
  segment_from_ = segment_to_ = position_;
  sampled_velocity_ = sampled_torque_ = sampled_velocity_offset_ = sampled_torque_offset_ = 0;
  moving_ = ack_ = target_reached_ = false;
  active_.reset();
  buffered_.reset();
  last_target_ = position_;
  in_window_since_ = velocity_window_since_ = speed_zero_since_ = -1;
  // A new setpoint bit already high when the mode starts is not taken as an edge, so PP and homing
  // need it lowered and raised again.
  last_new_setpoint_ = in_.controlword & kCwNewSetpoint;  // a bit already set is no edge
  if (homing_ == Homing::kMoving) homing_ = Homing::kIdle;
  following_since_ = -1;
  following_error_ = false;
  soft_limited_ = false;
  control_ = Control::kPosition;
}

// ---------------------------------------------------------------------------
// Modes

void Drive::run_mode(int64_t t, double dt) {
  const bool halt = in_.controlword & kCwHalt;
  // The halt option selects the ramp for bit 8: 1 uses the profile deceleration, 2 the quick stop
  // deceleration, and any other value the current limit.
  const double halt_decel = stop_deceleration(in_.halt_option == 1   ? Stop::kSlowDown
                                              : in_.halt_option == 2 ? Stop::kQuickStop
                                                                     : Stop::kCurrentLimit);
  const double vmax = max_velocity();
  switch (mode_) {
    case kModePp:
      run_pp(t, dt);
      break;
    case kModePv: {
      control_ = Control::kVelocity;
      double goal = in_.target_velocity;
      // A target beyond the maximum velocity is clamped to it with its sign kept, and the internal
      // limit bit is set.
      if (std::fabs(goal) > vmax) {
        goal = std::copysign(vmax, goal);
        limited_ = true;
      }
      if (halt)
        ramp_velocity(0, in_.profile_acceleration, halt_decel, dt);
      else
        ramp_velocity(goal, in_.profile_acceleration, in_.profile_deceleration, dt);
      // Target reached: within the velocity window for its time (halted: standing).
      const bool near = halt ? demand_v_ == 0 && standing() : std::fabs(goal - velocity_) <= in_.velocity_window;
      if (!near) velocity_window_since_ = -1;
      else if (velocity_window_since_ < 0) velocity_window_since_ = t;
      target_reached_ = near && t - velocity_window_since_ >= int64_t{in_.velocity_window_ms} * 1'000'000;
      // Speed 0: below the threshold for its time.
      if (std::fabs(velocity_) > in_.velocity_threshold) speed_zero_since_ = -1;
      else if (speed_zero_since_ < 0) speed_zero_since_ = t;
      // Speed zero needs the velocity at or below the threshold for the threshold time;
      // `speed_zero_` is the statusword's bit 12 in PV.
      speed_zero_ = speed_zero_since_ >= 0 && t - speed_zero_since_ >= int64_t{in_.velocity_threshold_ms} * 1'000'000;
      break;
    }
    case kModePt: {
      control_ = Control::kTorque;
      const double goal = halt ? 0.0 : static_cast<double>(in_.target_torque);
      // The slope is in permille per second: 10000 ‰/s moves the torque demand by 1.25‰ per 125 µs
      // step.
      const double slope = std::max(1.0, static_cast<double>(in_.torque_slope));
      torque_demand_ = approach(torque_demand_, goal, slope, slope, dt);
      target_reached_ = torque_demand_ == goal;
      break;
    }
    case kModeHm:
      run_homing(dt);
      break;
    case kModeCsp: {
      control_ = Control::kPosition;
      const double period = static_cast<double>(segment_ns_);
      // Linear interpolation across the current segment: from 0 to 1000 counts over 1 ms, half way
      // gives 500 counts and 1e6 counts/s. Past its end the demand stays at the target with only
      // the velocity offset.
      const double frac = period > 0 ? std::clamp(static_cast<double>(t - segment_start_) / period, 0.0, 1.0) : 1.0;
      demand_p_ = segment_from_ + (segment_to_ - segment_from_) * frac;
      demand_v_ = (frac < 1.0 ? (segment_to_ - segment_from_) / (period * 1e-9) : 0.0) + sampled_velocity_offset_;
      demand_a_ = 0;
      break;
    }
    case kModeCsv: {
      control_ = Control::kVelocity;
      // The goal comes from the last sample, not from the dictionary, so it changes only when a
      // sample is taken.
      double goal = sampled_velocity_ + sampled_velocity_offset_;
      if (std::fabs(goal) > vmax) {
        goal = std::copysign(vmax, goal);
        limited_ = true;
      }
      // The demand velocity jumps to the goal; the demand position follows by the trapezoid of the
      // old and new velocity.
      demand_p_ += 0.5 * (demand_v_ + goal) * dt;
      demand_v_ = goal;
      demand_a_ = 0;
      break;
    }
    case kModeCst:
      control_ = Control::kTorque;
      // Torque in permille, taken directly from the last sample without a slope.
      torque_demand_ = sampled_torque_ + sampled_torque_offset_;
      break;
    default:  // no mode: hold
      control_ = Control::kPosition;
      demand_v_ = demand_a_ = 0;
      break;
  }
  // Outside homing a limit switch stops motion further into it.
  if (mode_ != kModeHm) {
    // A switch stops only motion that goes further into it; moving back out of it is still
    // allowed. CSP also ends its segment at the present position so it does not push on
    // afterwards.
    const bool neg = negative_limit_active(), pos = positive_limit_active();
    if (neg || pos) {
      const double sign = neg ? -1.0 : 1.0;
      if (control_ == Control::kTorque && torque_demand_ * sign > 0) {
        torque_demand_ = 0;
        limited_ = true;
      } else if (control_ != Control::kTorque && (demand_v_ * sign > 0 || (demand_p_ - position_) * sign > 0)) {
        demand_v_ = demand_a_ = 0;
        if ((demand_p_ - position_) * sign > 0) demand_p_ = position_;
        if (mode_ == kModeCsp) segment_from_ = segment_to_ = position_;
        limited_ = true;
      }
    }
  }
}

void Drive::ramp_velocity(double v, double a, double d, double dt) {
  // Rates below 1 count/s² are raised to 1. The acceleration is the velocity change over the step,
  // and the position integrates by the trapezoid.
  const double before = demand_v_;
  demand_v_ = approach(demand_v_, v, std::max(a, 1.0), std::max(d, 1.0), dt);
  demand_a_ = (demand_v_ - before) / dt;
  demand_p_ += 0.5 * (before + demand_v_) * dt;
}

void Drive::profile_to(double target, double v, double a, double d, double dt) {
  // A trapezoidal move toward a fixed target, one step per call, ending exactly on it.
  a = std::max(a, 1.0);
  d = std::max(d, 1.0);
  const double before = demand_v_;
  const double dist = target - demand_p_;
  const double dir = dist >= 0 ? 1.0 : -1.0;
  // Already at the target and slow enough to stop within one step: the demand snaps to the target
  // at rest.
  if (std::fabs(dist) < 1e-6 && std::fabs(before) <= d * dt) {
    demand_a_ = -before / dt;
    demand_p_ = target;
    demand_v_ = 0;
    return;
  }
  double after;
  const double toward = before * dir;  // speed toward the target (negative: away from it)
  // Braking starts once the distance left is within the braking distance v²/2d plus one step of
  // travel. At 1000 counts/s, 250 counts to go and d 2000, that is 250.125 ≥ 250, and the need is
  // 1e6/500 = 2000 counts/s².
  if (toward > 0 && std::fabs(dist) <= toward * toward / (2 * d) + toward * dt) {
    // Braking: the deceleration that stands exactly at the target (about d).
    const double need = toward * toward / (2 * std::fabs(dist));
    after = dir * (toward - need * dt);
    // Braking never reverses the demand velocity.
    if (after * dir <= 0) after = 0;
  } else {
    after = approach(before, dir * v, a, d, dt);
  }
  const double p = demand_p_ + 0.5 * (before + after) * dt;
  // A step that reaches or passes the target, with a speed the deceleration can cancel within one
  // step, lands exactly on the target at rest.
  if ((target - p) * dir <= 0 && after * dir <= d * dt) {  // arrived
    demand_a_ = -before / dt;
    demand_p_ = target;
    demand_v_ = 0;
    return;
  }
  demand_a_ = (after - before) / dt;
  demand_v_ = after;
  demand_p_ = p;
}

void Drive::run_pp(int64_t t, double dt) {
  control_ = Control::kPosition;
  const uint16_t cw = in_.controlword;
  const bool new_setpoint = cw & kCwNewSetpoint;
  const bool edge = new_setpoint && !last_new_setpoint_;
  last_new_setpoint_ = new_setpoint;
  const bool halt = cw & kCwHalt;
  // A setpoint is accepted on the rising edge of bit 4 when nothing is buffered, or always when
  // change immediately is set. While one setpoint is buffered, further edges are ignored.
  if (edge && (!buffered_ || (cw & kCwImmediately))) {
    // Targets are in the reported frame: relative targets add to the last target moved back into
    // that frame by the homing shift.
    double target = (cw & kCwRelative) ? last_target_ + shift_ + in_.target_position
                                       : static_cast<double>(in_.target_position);  // reported frame
    soft_limited_ = false;
    if (in_.soft_min < in_.soft_max) {
      const double clamped = std::clamp(target, static_cast<double>(in_.soft_min), static_cast<double>(in_.soft_max));
      soft_limited_ = clamped != target;
      target = clamped;
    }
    Setpoint sp;
    sp.target = to_load(target);
    // The move's speed is the lowest of profile velocity, maximum profile velocity and the motor's
    // maximum.
    sp.velocity = std::min({static_cast<double>(in_.profile_velocity), static_cast<double>(in_.max_profile_velocity),
                            max_velocity()});
    // An immediate setpoint, or one given at rest, starts now and discards a buffered one;
    // otherwise it waits in the single buffer.
    if ((cw & kCwImmediately) || !moving_) {
      active_ = sp;
      buffered_.reset();
      moving_ = true;
    } else {
      buffered_ = sp;
    }
    last_target_ = sp.target;
    ack_ = true;
    target_reached_ = false;
    in_window_since_ = -1;
  }
  // Acknowledge (bit 12) stays until the master lowers bit 4 and the buffer is empty, completing
  // the handshake.
  if (!new_setpoint && !buffered_) ack_ = false;
  const double decel = std::max(1.0, static_cast<double>(in_.profile_deceleration));
  // Halt ramps the demand down but keeps the active setpoint, so the move resumes from the halted
  // demand once bit 8 clears.
  if (halt) {
    const double halt_decel = stop_deceleration(in_.halt_option == 1   ? Stop::kSlowDown
                                                : in_.halt_option == 2 ? Stop::kQuickStop
                                                                       : Stop::kCurrentLimit);
    ramp_velocity(0, in_.profile_acceleration, halt_decel, dt);
    target_reached_ = demand_v_ == 0 && standing();
    return;
  }
  if (moving_ && active_) {
    profile_to(active_->target, active_->velocity, in_.profile_acceleration, decel, dt);
    // profile_to sets the target exactly on arrival, so exact equality marks the end of the move;
    // a buffered setpoint then starts.
    if (demand_p_ == active_->target && demand_v_ == 0) {
      active_.reset();
      moving_ = false;
      if (buffered_) {
        active_ = buffered_;
        buffered_.reset();
        moving_ = true;
      }
    }
  } else {
    demand_v_ = demand_a_ = 0;
  }
  // Target reached needs no move running and the axis within the position window of the last
  // target for the window time.
  if (!moving_ && std::fabs(last_target_ - position_) <= in_.position_window) {
    if (in_window_since_ < 0) in_window_since_ = t;
    target_reached_ = t - in_window_since_ >= static_cast<int64_t>(in_.position_window_ms) * 1'000'000;
  } else {
    in_window_since_ = -1;
    target_reached_ = false;
  }
}

// ---------------------------------------------------------------------------
// Homing

void Drive::homing_begin() {
  // Homing runs as a list of phases, each a direction, a speed (fast or slow) and the condition
  // that ends it. Reaching the end of the list sets home at `edge_`.
  phases_.clear();
  phase_ = 0;
  last_homing_position_ = position_;
  homing_attained_ = false;
  homing_ = Homing::kMoving;
  using C = Condition;
  const bool home_active = home_switch_active();
  switch (in_.homing_method) {
    // Methods 35 and 37 take the present position as home at once.
    case 35:
    case 37:
      finish_homing(position_);
      return;
    // Methods 17 and 18 run fast onto a limit switch, then slowly off it, and take the switch
    // position as home.
    case 17:
      if (!config_.negative_limit) break;
      phases_ = {{-1, true, C::kNegativeOn}, {+1, false, C::kNegativeOff}};
      edge_ = *config_.negative_limit;
      return;
    case 18:
      if (!config_.positive_limit) break;
      phases_ = {{+1, true, C::kPositiveOn}, {-1, false, C::kPositiveOff}};
      edge_ = *config_.positive_limit;
      return;
    // Methods 1 and 2 go on past the switch edge to the next index pulse, whose position the index
    // phase sets as `edge_`.
    case 1:
      if (!config_.negative_limit) break;
      phases_ = {{-1, true, C::kNegativeOn}, {+1, false, C::kNegativeOff}, {+1, false, C::kIndex}};
      return;
    case 2:
      if (!config_.positive_limit) break;
      phases_ = {{+1, true, C::kPositiveOn}, {-1, false, C::kPositiveOff}, {-1, false, C::kIndex}};
      return;
    case 19:
      if (!config_.home_switch) break;
      // The home switch is active at and above its position. Starting on it, method 19 only moves
      // down off it; otherwise it goes up fast onto it first. Method 20 ends by coming back onto
      // it slowly.
      phases_ = home_active ? std::vector<Phase>{{-1, false, C::kHomeOff}}
                            : std::vector<Phase>{{+1, true, C::kHomeOn}, {-1, false, C::kHomeOff}};
      edge_ = *config_.home_switch;
      return;
    case 20:
      if (!config_.home_switch) break;
      phases_ = home_active
                    ? std::vector<Phase>{{-1, false, C::kHomeOff}, {+1, false, C::kHomeOn}}
                    : std::vector<Phase>{{+1, true, C::kHomeOn}, {-1, false, C::kHomeOff}, {+1, false, C::kHomeOn}};
      edge_ = *config_.home_switch;
      return;
    default:
      break;
  }
  // Reached by any other method, or when the switch a method needs is not configured.
  homing_ = Homing::kError;  // no such method, or the switch it needs is missing
}

void Drive::finish_homing(double edge) {
  // The shift makes the edge read as the home offset in the reported frame: an edge at 5000 counts
  // with offset 0 gives shift -5000, so position 5000 reports 0.
  shift_ = in_.home_offset - edge;
  homed_ = homing_attained_ = true;
  homing_ = Homing::kDone;
  last_target_ = position_;
}

void Drive::run_homing(double dt) {
  control_ = Control::kPosition;
  const uint16_t cw = in_.controlword;
  // Bit 4 both starts homing (on its rising edge) and must stay high while homing runs.
  const bool start = cw & kCwNewSetpoint;
  const bool edge = start && !last_new_setpoint_;
  last_new_setpoint_ = start;
  const double accel = std::max(1.0, static_cast<double>(in_.homing_acceleration));
  // Halt interrupts a running homing for good; it restarts only on a new edge of bit 4.
  if (cw & kCwHalt) {
    if (homing_ == Homing::kMoving) homing_ = Homing::kIdle;  // interrupted
    ramp_velocity(0, accel, stop_deceleration(in_.halt_option == 1   ? Stop::kSlowDown
                                              : in_.halt_option == 2 ? Stop::kQuickStop
                                                                     : Stop::kCurrentLimit),
                  dt);
    return;
  }
  if (edge) homing_begin();
  if (!start && homing_ == Homing::kMoving) homing_ = Homing::kIdle;  // bit 4 fell: interrupted
  // Idle, done, failed or out of phases: the demand ramps to rest with the homing acceleration.
  if (homing_ != Homing::kMoving || phase_ >= phases_.size()) {
    ramp_velocity(0, accel, accel, dt);
    return;
  }
  const Phase& p = phases_[phase_];
  const double speed = p.fast ? in_.homing_fast : in_.homing_slow;
  ramp_velocity(p.direction * speed, accel, accel, dt);
  // A limit switch in the way that the method does not look for ends it.
  const bool looks_for_limit = p.until == Condition::kNegativeOn || p.until == Condition::kPositiveOn ||
                               p.until == Condition::kNegativeOff || p.until == Condition::kPositiveOff;
  // Travel into a limit switch in a phase that does not look for it fails the homing, but only
  // while the axis moves that way.
  if (!looks_for_limit && p.direction * velocity_ > 0 &&
      ((p.direction < 0 && negative_limit_active()) || (p.direction > 0 && positive_limit_active()))) {
    homing_ = Homing::kError;
    return;
  }
  bool met = false;
  switch (p.until) {
    case Condition::kNegativeOn: met = negative_limit_active(); break;
    case Condition::kNegativeOff: met = !negative_limit_active(); break;
    case Condition::kPositiveOn: met = positive_limit_active(); break;
    case Condition::kPositiveOff: met = !positive_limit_active(); break;
    case Condition::kHomeOn: met = home_switch_active(); break;
    case Condition::kHomeOff: met = !home_switch_active(); break;
    case Condition::kIndex: {
      // The index pulse: a whole revolution from index_position crossed since the last step.
      const double cpr = config_.counts_per_revolution;
      // An index pulse lies at every whole revolution from `index_position`. With cpr 10000 and
      // index 0, moving from 9990 to 10010 changes the revolution from 0 to 1, and the edge is at
      // 10000 in either direction.
      const double from = std::floor((last_homing_position_ - config_.index_position) / cpr);
      const double to = std::floor((position_ - config_.index_position) / cpr);
      if (from != to) {
        met = true;
        edge_ = config_.index_position + cpr * std::max(from, to);
      }
      break;
    }
  }
  // The position is kept for the next step's index check, whether or not the phase ended.
  last_homing_position_ = position_;
  if (!met) return;
  // Each step ends at most one phase; the last one sets home at the remembered edge.
  if (++phase_ == phases_.size()) finish_homing(edge_);
}

// ---------------------------------------------------------------------------
// Control and the load

double Drive::torque_from_control(double dt) {
  // Works in radians: `k` converts counts, and the result is in permille of rated torque.
  const double k = config_.counts_per_revolution / (2 * std::numbers::pi);  // counts per rad
  const double J = config_.inertia_kgm2, b = config_.friction_nm_s;
  const double to_permille = 1000 / config_.rated_torque_nm;
  double nm = 0;
  double step_integral = 0;
  switch (control_) {
    case Control::kOff:
      // With control off the integral is dropped, so the next start holds no stale windup.
      integral_ = 0;
      torque_demand_ = 0;
      return 0;
    case Control::kPosition: {
      const double w = kPositionBandwidth;
      const double ep = (demand_p_ - position_) / k, ev = (demand_v_ - velocity_) / k;
      step_integral = ep * dt;
      integral_ += step_integral;
      // Feed-forward of inertia times acceleration and friction times velocity, plus a PID whose
      // gains 3Jw², 3Jw and Jw³ place all three closed-loop poles at -w.
      nm = J * demand_a_ / k + b * demand_v_ / k + 3 * J * w * w * ep + 3 * J * w * ev + J * w * w * w * integral_;
      break;
    }
    case Control::kVelocity: {
      const double w = kVelocityBandwidth;
      const double ev = (demand_v_ - velocity_) / k;
      step_integral = ev * dt;
      integral_ += step_integral;
      // Feed-forward plus a PI with gains 2Jw and Jw², placing both poles at -w.
      nm = J * demand_a_ / k + b * demand_v_ / k + 2 * J * w * ev + J * w * w * integral_;
      break;
    }
    case Control::kTorque: {
      double permille = torque_demand_;
      // A drive in a torque mode still keeps the motor below its maximum speed.
      const double vmax = max_velocity();
      // Above the maximum speed and still pushing the same way, the torque is replaced by a
      // proportional pull back toward the maximum speed, as the velocity loop would apply.
      if (std::fabs(velocity_) > vmax && permille * velocity_ > 0) {
        permille = -(velocity_ - std::copysign(vmax, velocity_)) / k * 2 * J * kVelocityBandwidth * to_permille;
        limited_ = true;
      }
      nm = permille / to_permille;
      break;
    }
  }
  double permille = nm * to_permille;
  // In CSP and CSV the sampled torque offset is added as feed-forward.
  if (mode_ == kModeCsp || mode_ == kModeCsv) permille += sampled_torque_offset_;
  const double limit = max_torque();
  // The torque is cut to the lower of 0x6072 and the configured maximum, and this step's integral
  // is taken back so the integral does not wind up while cut.
  if (std::fabs(permille) > limit) {
    permille = std::copysign(limit, permille);
    integral_ -= step_integral;  // no wind-up while the torque is cut
    limited_ = true;
  }
  return permille;
}

void Drive::physics(double torque_permille, double dt) {
  const double k = config_.counts_per_revolution / (2 * std::numbers::pi);
  // The net torque is the controller's plus the external load torque (both in permille) minus
  // viscous friction.
  const double nm = (torque_permille + load_torque_) * config_.rated_torque_nm / 1000 -
                    config_.friction_nm_s * velocity_ / k;
  // Semi-implicit Euler: the position advances with the velocity already updated in this step.
  velocity_ += nm / config_.inertia_kgm2 * k * dt;
  position_ += velocity_ * dt;
  // Records only the controller's torque; the load torque is not part of the reported torque.
  torque_ = torque_permille;
}

void Drive::supervise(int64_t t) {
  // Losing main power while the power stage is on trips an undervoltage fault.
  if (!main_power_ && (state_ == DriveState::kOperationEnabled || state_ == DriveState::kQuickStopActive)) {
    raise(kErrorDcLinkUndervoltage, kRegisterVoltage, true);
    return;
  }
  // Following error is watched only in CSP and PP, in Operation enabled and outside any stop ramp.
  const bool watched = state_ == DriveState::kOperationEnabled && stop_ == Stop::kNone &&
                       (mode_ == kModeCsp || mode_ == kModePp);
  if (!watched) {
    following_since_ = -1;
    following_error_ = false;
    return;
  }
  const double error = std::fabs(demand_p_ - position_);
  const uint32_t window = in_.following_window;
  // A window of 0xFFFFFFFF switches the watch off.
  if (window == 0xFFFFFFFF || error <= window) {
    following_since_ = -1;
    following_error_ = false;
    return;
  }
  following_error_ = true;
  if (following_since_ < 0) following_since_ = t;
  // The fault is raised once the error has stayed outside the window for longer than the timeout:
  // with 10 ms, at the first step more than 10 ms after it left the window.
  if (t - following_since_ > static_cast<int64_t>(in_.following_timeout_ms) * 1'000'000)
    raise(kErrorFollowing, kRegisterProfile, false);
}

// ---------------------------------------------------------------------------
// Facts

bool Drive::negative_limit_active() const { return config_.negative_limit && position_ <= *config_.negative_limit; }
// The switches follow the load position: the negative one is active at or below its position, the
// positive one at or above it. An unset switch is never active.
bool Drive::positive_limit_active() const { return config_.positive_limit && position_ >= *config_.positive_limit; }
bool Drive::home_switch_active() const { return config_.home_switch && position_ >= *config_.home_switch; }

double Drive::max_velocity() const {
  // 0x6080 can only lower the configured maximum speed, and a value of 0 leaves it as configured.
  // 3000 rpm at cpr 10000 gives 500000 counts/s.
  const double rpm = in_.max_motor_rpm > 0 ? std::min<double>(in_.max_motor_rpm, config_.max_velocity_rpm)
                                           : config_.max_velocity_rpm;
  return rpm / 60 * config_.counts_per_revolution;
}

double Drive::max_torque() const {
  // Permille of rated torque; 0x6072 can only lower the configured maximum.
  return std::min<double>(in_.max_torque, config_.max_torque);
}

double Drive::reported_position() const {
  // Reported position is the load position plus the homing shift, frozen at its value when encoder
  // loss was injected.
  return encoder_lost() ? frozen_position_ : position_ + shift_;
}

bool Drive::encoder_lost() const {
  return std::find(causes_.begin(), causes_.end(), DriveFault::kEncoderLoss) != causes_.end();
}

// Standing means at most 1% of a revolution per second: 100 counts/s at cpr 10000.
bool Drive::standing() const { return std::fabs(velocity_) <= config_.counts_per_revolution / 100.0; }

uint16_t Drive::statusword() const {
  // The base bits encode the state, with bit 0x0020 (quick stop not active) set in the normal
  // operating states. Voltage enabled follows main power, and remote is always set.
  uint16_t sw = 0;
  switch (state_) {
    case DriveState::kNotReadyToSwitchOn: sw = 0x0000; break;
    case DriveState::kSwitchOnDisabled: sw = 0x0040; break;
    case DriveState::kReadyToSwitchOn: sw = 0x0021; break;
    case DriveState::kSwitchedOn: sw = 0x0023; break;
    case DriveState::kOperationEnabled: sw = 0x0027; break;
    case DriveState::kQuickStopActive: sw = 0x0007; break;
    case DriveState::kFaultReactionActive: sw = 0x000F; break;
    case DriveState::kFault: sw = 0x0008; break;
  }
  if (main_power_) sw |= kSwVoltageEnabled;
  if (warning_) sw |= kSwWarning;
  sw |= kSwRemote;
  const bool forced_following = std::find(causes_.begin(), causes_.end(), DriveFault::kFollowingError) != causes_.end();
  // In Quick stop active, target reached shows that the stop ended and the axis is held.
  if (state_ == DriveState::kQuickStopActive && held_) sw |= kSwTargetReached;
  // Outside Operation enabled, the mode bits are dropped except bit 13 for an injected following
  // error in CSP or PP.
  if (state_ != DriveState::kOperationEnabled) {
    if (forced_following && (mode_ == kModeCsp || mode_ == kModePp)) sw |= kSwBit13;
    return sw;
  }
  if ((limited_ || soft_limited_) && stop_ == Stop::kNone) sw |= kSwInternalLimit;
  // During a Shutdown or Disable operation ramp, no mode bits are shown.
  if (stop_ != Stop::kNone) return sw;  // a pending Shutdown/Disable operation ramp
  const bool following = following_error_ || forced_following;
  switch (mode_) {
    case kModePp:
      if (target_reached_) sw |= kSwTargetReached;
      if (ack_) sw |= kSwBit12;
      if (following) sw |= kSwBit13;
      break;
    case kModePv:
      if (target_reached_) sw |= kSwTargetReached;
      if (speed_zero_) sw |= kSwBit12;
      break;
    case kModePt:
      if (target_reached_) sw |= kSwTargetReached;
      break;
    case kModeHm:
      switch (homing_) {
        // Homing idle shows target reached; done sets bit 12, and an error sets bit 13, each
        // adding target reached once the axis stands.
        case Homing::kIdle: sw |= kSwTargetReached; break;
        case Homing::kMoving: break;
        case Homing::kDone:
          sw |= kSwBit12;
          if (demand_v_ == 0 && standing()) sw |= kSwTargetReached;
          break;
        case Homing::kError:
          sw |= kSwBit13;
          if (demand_v_ == 0 && standing()) sw |= kSwTargetReached;
          break;
      }
      // A homing interrupted after an earlier success still shows homing attained.
      if (homing_ == Homing::kIdle && homing_attained_) sw |= kSwBit12;
      break;
    case kModeCsp:
      sw |= kSwBit12;
      if (following) sw |= kSwBit13;
      break;
    case kModeCsv:
    case kModeCst:
      sw |= kSwBit12;
      break;
    default:
      break;
  }
  return sw;
}

DriveFacts Drive::facts() const {
  DriveFacts f;
  f.state = state_;
  f.statusword = statusword();
  // The controlword in force, which can lag the written one by the queued commands.
  f.controlword = in_.controlword;
  f.mode = mode_;
  const double reported = reported_position();
  f.position = static_cast<int32_t>(wrap32(reported));
  f.load_position = position_;
  // On encoder loss the velocity reads 0; otherwise it is rounded and saturated to INT32.
  f.velocity = static_cast<int32_t>(std::clamp(std::round(encoder_lost() ? 0.0 : velocity_), -2147483648.0, 2147483647.0));
  const bool position_control = control_ == Control::kPosition;
  // Outside position control the demand equals the reported position, so the following error reads
  // 0.
  const double demand = position_control ? demand_p_ + shift_ : reported;
  f.demand = static_cast<int32_t>(wrap32(demand));
  f.following_error = position_control ? static_cast<int32_t>(wrap32(demand - reported)) : 0;
  f.torque = clamp16(torque_);
  f.error_code = error_code_;
  // Bit 0 negative limit, bit 1 positive limit, bit 2 home switch.
  f.digital_inputs = (negative_limit_active() ? 0x1u : 0u) | (positive_limit_active() ? 0x2u : 0u) |
                     (home_switch_active() ? 0x4u : 0u);
  f.homed = homed_;
  f.sync0_samples = sync0_samples_;
  f.frame_samples = frame_samples_;
  f.causes = causes_;
  return f;
}

// Hands over the emergencies raised so far and empties the list.
std::vector<Drive::Emergency> Drive::take_emergencies() { return std::exchange(emergencies_, {}); }

// ---------------------------------------------------------------------------
// The simulator's hands

void Drive::inject(DriveFault fault) {
  // An injected cause already present is ignored, so it raises no second emergency. Encoder loss
  // freezes the reported position before it is recorded. Overcurrent and encoder loss trip the
  // power stage; a following error takes the fault reaction.
  if (std::find(causes_.begin(), causes_.end(), fault) != causes_.end()) return;
  if (fault == DriveFault::kEncoderLoss) frozen_position_ = reported_position();
  causes_.push_back(fault);
  switch (fault) {
    case DriveFault::kOvercurrent: raise(kErrorOvercurrent, kRegisterCurrent, true); break;
    case DriveFault::kEncoderLoss: raise(kErrorEncoder, kRegisterProfile, true); break;
    case DriveFault::kFollowingError: raise(kErrorFollowing, kRegisterProfile, false); break;
  }
}

// Clearing a cause does not leave Fault; a fault reset edge is still needed, and is accepted only
// once all causes are cleared.
void Drive::clear(DriveFault fault) { causes_.erase(std::remove(causes_.begin(), causes_.end(), fault), causes_.end()); }

// Removes every cause at once, with the same rule for leaving Fault.
void Drive::clear_all() { causes_.clear(); }

// The next step reacts: a loss trips the drive in a powered state, and a missing supply blocks
// switching on.
void Drive::set_main_power(bool on) { main_power_ = on; }

void Drive::move_load(double counts) {
  // Moves the load instantly. With the controller running, the demand moves with it and the
  // integral is cleared, so the controller does not pull the load back.
  position_ = counts;
  velocity_ = 0;
  if (control_ != Control::kOff) {
    demand_p_ = position_;
    demand_v_ = 0;
    segment_from_ = segment_to_ = position_;
    integral_ = 0;
  }
}

void Drive::set_limits(std::optional<int32_t> negative, std::optional<int32_t> positive) {
  // Takes effect in the next step for the switch inputs, the homing phases and run_mode's limit
  // stop.
  config_.negative_limit = negative;
  config_.positive_limit = positive;
}

}  // namespace velmora::sim
