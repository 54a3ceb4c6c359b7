// A CiA 402 servo drive (IEC 61800-7-201/-301 over CoE) as the application of
// an emulated slave: the device state machine, the operation modes, a motor
// with its load, and the faults a drive reports. Device (sim/device.h) owns
// one when the slave's configuration asks for a drive; its objects live in
// the device's dictionary, so SDO, SDO information and PDO mapping reach
// them as any other object.
//
// Objects. 0x6040 controlword, 0x6041 statusword, 0x6060/0x6061 modes of
// operation and their display, 0x6502 supported drive modes, 0x603F error
// code, 0x1001 error register, 0x6007 abort connection option, 0x605A-0x605E
// option codes, 0x6062-0x6064 position demand/internal/actual, 0x6065-0x6068
// following error and position windows, 0x606C velocity actual, 0x606D-0x6070
// velocity window and threshold, 0x6071 target torque, 0x6072 max torque,
// 0x6074 torque demand, 0x6076 rated torque, 0x6077 torque actual, 0x607A
// target position, 0x607C home offset, 0x607D software position limits,
// 0x607F max profile velocity, 0x6080 max motor speed (rpm), 0x6081-0x6085
// profile velocity and ramps, 0x6087 torque slope, 0x6098-0x609A homing,
// 0x60B0-0x60B2 offsets, 0x60C2 interpolation time period, 0x60E3 supported
// homing methods, 0x60F4 following error actual, 0x60FD digital inputs,
// 0x60FF target velocity. Units: positions in encoder counts, velocities in
// counts/s, accelerations in counts/s^2, torques in per mille of the rated
// torque (no factor group: the position factor is 1). Writes of a value
// the drive cannot take are refused: an unsupported mode 0x6060 or homing
// method 0x6098 with 0x06090030, option codes above or below their range
// with 0x06090031/0x06090032. A mode written by PDO that the drive does not
// support is ignored (0x6061 keeps showing the mode in force).
//
// PDO configuration. RxPDOs 0x1600-0x1603 and TxPDOs 0x1A00-0x1A03 (16
// entries each) and their assignment 0x1C10 + n of the output and input sync
// managers are writable in PRE-OP by the CiA 301 procedure, which the SDO
// server checks (sim/coe.h): subindex 0 to 0, entries, subindex 0 to the
// count; an entry while subindex 0 is not 0: 0x06010003; an object that is not
// mappable in that direction: 0x06040041; more than `max_pdo_bytes` in one
// PDO: 0x06040042; outside PRE-OP: 0x08000022. The default assignment is
// 0x1600 (controlword, target position, target velocity, target torque,
// modes of operation, 8 bits padding) and 0x1A00 (statusword, position
// actual, velocity actual, torque actual, modes display, 8 bits padding,
// following error actual, digital inputs, error code), the layout drives
// commonly ship for the cyclic modes; 0x1601-0x1603 hold the short CSP, CSV
// and CST sets and 0x1A01-0x1A03 their answers.
//
// State machine, exactly as the transition table of the profile: power-up
// enters Not ready to switch on, and after `ready_delay_ns` (the self test;
// the standard leaves its length to the maker) Switch on disabled.
// Transitions 2-16 follow the commands of the controlword (bits 0-3, 7):
// Shutdown, Switch on, Switch on + Enable operation (3 then 4), Enable
// operation, Disable voltage, Quick stop, Disable operation, and Fault reset
// on a rising edge of bit 7. A command with bit 7 set is none of the others.
// Each controlword value written is obeyed in turn, one per step, so that
// commands written one after the other by SDO faster than the step are all
// seen, as the application of a real drive handles each write.
// Reactions: Quick stop active per 0x605A (0 coast, then Switch on disabled;
// 1/2 slow down ramp 0x6084 / quick stop ramp 0x6085, then Switch on
// disabled; 5/6 the same ramps, then stay in Quick stop active holding the
// position, from which Enable operation returns (16); 3/4/7/8 stop at the
// current limit: the largest deceleration the torque limit allows). Shutdown
// (8) and Disable operation (5) per 0x605B/0x605C (0 coast at once; 1 the
// slow down ramp, the statusword showing Operation enabled until the axis
// stands). Faults: Fault reaction active per 0x605E (0 coast, 1/2 ramps,
// 3/4 current limit), then Fault, automatically once the axis stands. An
// overcurrent or an encoder loss switches the power stage off at once
// whatever 0x605E says, as the hardware trip of a real drive does.
//
// Statusword. Bits 0-3, 5, 6 as the state table gives them (bit 5 "quick
// stop" is active low: 0 in Quick stop active; in the states where the
// table leaves it open - Not ready, Switch on disabled, Fault reaction,
// Fault - it reads 0); bit 4 voltage enabled: the DC link is charged (main
// power, on by default; Switch on waits for it, and losing it while the
// power stage is on is fault 0x3220); bit 7 warning (set from the
// simulator); bit 9 remote (always: the controlword is obeyed); bit 10
// target reached; bit 11 internal limit active (a torque, position or limit
// switch limit cut the demand); bits 12/13 by mode: PP setpoint acknowledge
// and following error, PV speed (1: |velocity| <= 0x606F for 0x6070 ms) and
// 0, HM homing attained and homing error, CSP/CSV/CST bit 12 1 while the
// drive uses the target as the input of its control loop (Operation
// enabled, no stop ramp; the profile names the bit "target ignored" for its
// value 0) and, in CSP, bit 13 the following error. Bit 10 is not used in
// the cyclic modes. Bits 8, 14, 15 (manufacturer) read 0.
//
// Time. The drive integrates on a fixed step (`step_ns`, 125 us by default)
// of the segment's time, on a grid that does not depend on when it is
// polled, so a result is the same at any frame rate. Cyclic setpoints (CSP,
// CSV, CST: target and offsets) are sampled at each SYNC0 pulse while the
// slave's SYNC0 is active, else when outputs arrive (the frame's time), as
// a drive in DC mode or in free run (SM-synchronous) does. CSP interpolates
// linearly from one sample to the next over the interpolation time period
// 0x60C2 (or, when it is 0, the time between the last two samples), with
// velocity feedforward. Mode changes take effect (and show in 0x6061)
// `mode_switch_ns` after the drive sees them; an enabled drive then starts
// the new mode from where the axis is.
//
// Motion. A rigid motor + load with inertia, viscous friction and an
// external load torque; a cascade with inertia and friction feedforward:
// a position PID (third-order pole at 30 Hz) in PP, HM, CSP and for stop
// ramps, a velocity PI (50 Hz) in PV and CSV, the torque itself in CST and
// PT (slope 0x6087); the torque is limited by 0x6072 and the drive's
// maximum, demands by 0x6080 and 0x607F, targets by the software position
// limits 0x607D (off while min >= max). Limit switches, the home switch
// (active at and above its position) and an index pulse once per revolution
// are positions of the load; 0x60FD bits 0-2 show the switches. Outside
// homing, a limit switch blocks motion further into it (bit 11).
//
// PP: a rising edge of controlword bit 4 takes 0x607A (bit 6: relative to
// the previous target) with 0x6081/0x6083/0x6084 and acknowledges it (bit
// 12) until bit 4 falls; bit 5 set applies it at once, else a setpoint
// arriving during a move waits in the one-deep buffer (acknowledge stays set
// while the buffer is full). Bit 8 halts on the 0x605D ramp. Target reached
// when the demand is at the target and the position stays within 0x6067 for
// 0x6068 ms. HM: a rising edge of bit 4 starts the method of 0x6098: 35/37
// (the current position), 17/18 (the negative/positive limit switch), 19/20
// (the home switch, approached moving negative/positive), 1/2 (limit switch,
// then the first index pulse beyond it); 0x6099:1 finds the switch, 0x6099:2
// the edge and the index, 0x609A ramps; the home position then reads 0x607C.
// A method whose switch the drive lacks, or a limit switch met on the way
// that the method does not look for, is a homing error.
//
// Faults. A following error (CSP, PP: |demand - actual| > 0x6065 for more
// than 0x6066 ms; 0x6065 = 0xFFFFFFFF switches the check off) is 0x8611.
// Injected: overcurrent 0x2310, encoder loss 0x7305 (the reported position
// freezes), a forced following error 0x8611, main power loss 0x3220. Each
// fault sets 0x603F and 0x1001 and sends an emergency; a Fault reset takes
// the drive to Switch on disabled only when no cause is active any more,
// and then sends the emergency 0x0000 (error reset) with register 0. When
// the slave leaves OP, the outputs stop: the controlword becomes 0 where it
// is mapped, and an enabled drive does what 0x6007 says (0 nothing more,
// 1 fault 0x8100, 2 disable voltage, 3 quick stop).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "sim/coe.h"

namespace velmora::sim {

// Bits of 0x6502, by mode.
namespace cia402 {
inline constexpr int8_t kModePp = 1;
inline constexpr int8_t kModePv = 3;
inline constexpr int8_t kModePt = 4;
inline constexpr int8_t kModeHm = 6;
inline constexpr int8_t kModeCsp = 8;
inline constexpr int8_t kModeCsv = 9;
inline constexpr int8_t kModeCst = 10;
// 0x6502 bit of a mode (0 for modes without one).
uint32_t mode_bit(int8_t mode);
inline constexpr uint32_t kAllModes = 0x0001 | 0x0004 | 0x0008 | 0x0020 | 0x0080 | 0x0100 | 0x0200;

// Error codes (CiA 301 / CiA 402 tables).
inline constexpr uint16_t kErrorReset = 0x0000;
inline constexpr uint16_t kErrorOvercurrent = 0x2310;
inline constexpr uint16_t kErrorDcLinkUndervoltage = 0x3220;
inline constexpr uint16_t kErrorEncoder = 0x7305;
inline constexpr uint16_t kErrorCommunication = 0x8100;
inline constexpr uint16_t kErrorFollowing = 0x8611;

// Error register 0x1001 bits.
inline constexpr uint8_t kRegisterGeneric = 0x01;
inline constexpr uint8_t kRegisterCurrent = 0x02;
inline constexpr uint8_t kRegisterVoltage = 0x04;
inline constexpr uint8_t kRegisterCommunication = 0x10;
inline constexpr uint8_t kRegisterProfile = 0x20;
}  // namespace cia402

struct DriveConfig {
  uint32_t counts_per_revolution = 1u << 20;
  double max_velocity_rpm = 3000;   // 0x6080 max motor speed
  uint16_t max_torque = 3000;       // per mille of rated torque: the drive's limit and 0x6072's default
  double rated_torque_nm = 1.0;     // 0x6076 (in mNm)
  double inertia_kgm2 = 1e-4;       // motor and load
  double friction_nm_s = 2e-4;      // viscous, Nm per rad/s
  std::optional<int32_t> negative_limit, positive_limit;  // limit switch positions (active beyond them)
  std::optional<int32_t> home_switch;  // active at and above this position
  int32_t index_position = 0;          // the index pulse: at this position modulo a revolution
  int32_t position = 0;                // the load's position at power-up
  int64_t ready_delay_ns = 20'000'000; // Not ready to switch on -> Switch on disabled
  int64_t mode_switch_ns = 1'000'000;  // 0x6060 written -> in force, shown in 0x6061
  int8_t mode = cia402::kModeCsp;      // 0x6060 at power-up
  uint32_t supported_modes = cia402::kAllModes;  // 0x6502
  uint32_t max_pdo_bytes = 32;         // the longest PDO
  int64_t step_ns = 125'000;           // integration step
};

enum class DriveState : uint8_t {
  kNotReadyToSwitchOn,
  kSwitchOnDisabled,
  kReadyToSwitchOn,
  kSwitchedOn,
  kOperationEnabled,
  kQuickStopActive,
  kFaultReactionActive,
  kFault,
};
// "not ready to switch on", "switch on disabled", ... as the profile names them.
const char* drive_state_name(DriveState state);

// Causes of faults a test can switch on and off.
enum class DriveFault : uint8_t { kOvercurrent, kEncoderLoss, kFollowingError };

struct DriveFacts {
  DriveState state = DriveState::kNotReadyToSwitchOn;
  uint16_t statusword = 0, controlword = 0;
  int8_t mode = 0;                  // in force (0x6061)
  int32_t position = 0;             // 0x6064
  double load_position = 0;         // where the load is, counts (the switches' frame)
  int32_t velocity = 0;             // 0x606C
  int32_t demand = 0;               // 0x6062
  int32_t following_error = 0;      // 0x60F4
  int16_t torque = 0;               // 0x6077
  uint16_t error_code = 0;          // 0x603F
  uint32_t digital_inputs = 0;      // 0x60FD
  bool homed = false;               // homing attained since power-up
  uint64_t sync0_samples = 0;       // cyclic setpoints taken at SYNC0 pulses
  uint64_t frame_samples = 0;       // ... when outputs arrived
  std::vector<DriveFault> causes;   // active fault causes
};

class Drive {
 public:
  struct Emergency {
    uint16_t code = 0;
    uint8_t error_register = 0;
  };

  explicit Drive(DriveConfig config);

  // Adds the drive's objects, the PDO mappings 0x1600-0x1603/0x1A00-0x1A03
  // and the assignment of the output and input sync managers (-1: none).
  void add_objects(ObjectDictionary& od, int output_sm, int input_sm) const;
  // Abort code for a write of `data` to an entry the drive checks values of (0: fine).
  uint32_t check_value(uint16_t index, uint8_t subindex, const std::vector<uint8_t>& data) const;
  uint32_t max_pdo_bits() const { return config_.max_pdo_bytes * 8; }

  // Power-up: Not ready to switch on, the load where the configuration puts it.
  void power_up();
  // The drive starts running at segment time `now_ns` (its power-up); a
  // drive not started starts at its first run.
  void start(int64_t now_ns);
  bool started() const { return t_ >= 0; }
  // Runs to segment time `now_ns`. `sync0_ns`: SYNC0 pulses since the last
  // run (ascending) while SYNC0 is active (`sync0_active`); `outputs_arrived`:
  // the outputs changed since the last run.
  void run(ObjectDictionary& od, int64_t now_ns, const std::vector<int64_t>& sync0_ns, bool sync0_active,
           bool outputs_arrived);
  // The slave left OP; `controlword_mapped`: the outputs carried the controlword.
  void connection_lost(ObjectDictionary& od, bool controlword_mapped);

  // ---- the simulator's hands ----
  void inject(DriveFault fault);
  void clear(DriveFault fault);
  void clear_all();
  void set_load_torque(double permille) { load_torque_ = permille; }
  // Moves the load (by hand, or a test planting it): its position, at rest.
  void move_load(double counts);
  void set_limits(std::optional<int32_t> negative, std::optional<int32_t> positive);
  void set_home_switch(std::optional<int32_t> position) { config_.home_switch = position; }
  void set_warning(bool on) { warning_ = on; }
  // The DC link's supply (bit 4); losing it with the power stage on is fault 0x3220.
  void set_main_power(bool on);

  DriveFacts facts() const;
  const DriveConfig& config() const { return config_; }
  // Emergencies raised since the last call.
  std::vector<Emergency> take_emergencies();

 private:
  enum class Control : uint8_t { kOff, kPosition, kVelocity, kTorque };
  enum class Stop : uint8_t { kNone, kSlowDown, kQuickStop, kCurrentLimit, kCoast };
  enum class After : uint8_t { kNothing, kSwitchOnDisabled, kReady, kSwitchedOn, kHold, kFault };
  enum class Homing : uint8_t { kIdle, kMoving, kDone, kError };

  // Values the drive reads from its objects once per run.
  struct Inputs {
    uint16_t controlword = 0;
    int8_t mode_request = 0;
    int32_t target_position = 0, target_velocity = 0;
    int16_t target_torque = 0;
    int32_t position_offset = 0, velocity_offset = 0;
    int16_t torque_offset = 0;
    uint32_t following_window = 0;
    uint16_t following_timeout_ms = 0;
    uint32_t position_window = 0;
    uint16_t position_window_ms = 0;
    uint16_t velocity_window = 0, velocity_window_ms = 0;
    uint16_t velocity_threshold = 0, velocity_threshold_ms = 0;
    uint16_t max_torque = 0;
    int32_t soft_min = 0, soft_max = 0;
    uint32_t max_profile_velocity = 0, max_motor_rpm = 0;
    uint32_t profile_velocity = 0, profile_acceleration = 0, profile_deceleration = 0, quick_stop_deceleration = 0;
    uint32_t torque_slope = 0;
    int16_t quick_stop_option = 0, shutdown_option = 0, disable_option = 0, halt_option = 0, fault_option = 0;
    int16_t abort_option = 0;
    int8_t homing_method = 0;
    uint32_t homing_fast = 0, homing_slow = 0, homing_acceleration = 0;
    int32_t home_offset = 0;
    int64_t interpolation_ns = 0;
  };
  struct Setpoint {
    double target = 0;  // load frame
    double velocity = 0;
  };
  // Cyclic setpoints as they were at a sampling moment.
  struct Sample {
    int64_t t = 0;
    bool sync0 = false;
    int32_t target_position = 0, target_velocity = 0;
    int16_t target_torque = 0;
    int32_t position_offset = 0, velocity_offset = 0;
    int16_t torque_offset = 0;
  };
  // Homing: move in a direction until a switch condition is met.
  enum class Condition : uint8_t { kNegativeOn, kNegativeOff, kPositiveOn, kPositiveOff, kHomeOn, kHomeOff, kIndex };
  struct Phase {
    int direction = 1;
    bool fast = true;  // 0x6099:1, else 0x6099:2
    Condition until = Condition::kHomeOn;
  };

  void read_inputs(const ObjectDictionary& od);
  void write_outputs(ObjectDictionary& od);
  void step(int64_t t);
  void state_machine(int64_t t);
  void enter(DriveState state);
  // A stop ramp (or, coasting, its end at once), then the state `after`.
  void begin_stop(Stop how, After after);
  void finish_stop(After after);
  // A fault (transition 13); `trip`: the power stage goes off at once.
  void raise(uint16_t code, uint8_t error_register, bool trip);
  void take_sample(const Sample& s);
  void start_mode();
  // Demands of the enabled drive in the mode in force: sets the control kind and demands.
  void run_mode(int64_t t, double dt);
  void run_pp(int64_t t, double dt);
  void run_homing(double dt);
  void homing_begin();
  void finish_homing(double edge);
  // Moves the demand toward `target` by a trapezoid (velocity v, accel a, decel d).
  void profile_to(double target, double v, double a, double d, double dt);
  // Moves the demand velocity toward `v` (accel a, decel d), the position with it.
  void ramp_velocity(double v, double a, double d, double dt);
  double stop_deceleration(Stop how) const;
  double torque_from_control(double dt);
  void physics(double torque_permille, double dt);
  void supervise(int64_t t);
  uint16_t statusword() const;
  bool encoder_lost() const;
  bool negative_limit_active() const;
  bool positive_limit_active() const;
  bool home_switch_active() const;
  double max_velocity() const;  // counts/s
  double max_torque() const;    // per mille
  double to_load(double reported) const { return reported - shift_; }
  double reported_position() const;
  bool standing() const;

  DriveConfig config_;
  Inputs in_;
  DriveState state_ = DriveState::kNotReadyToSwitchOn;
  int64_t t_ = -1;              // the drive's time, on the step grid; -1: not started
  int64_t powered_at_ = -1;
  int64_t last_run_ = -1;
  uint16_t last_controlword_ = 0;  // at the last step
  uint16_t controlword_ = 0;       // in force
  std::deque<uint16_t> commands_;  // written, not yet in force
  int8_t mode_ = 0;             // in force
  int8_t mode_pending_ = 0;
  int64_t mode_due_ = -1;

  // The load.
  double position_ = 0;         // counts
  double velocity_ = 0;         // counts/s
  double torque_ = 0;           // per mille, the motor's
  double load_torque_ = 0;      // per mille, from outside
  double shift_ = 0;            // reported = load + shift (homing)
  double frozen_position_ = 0;  // reported while the encoder is lost
  bool homed_ = false;

  // Control.
  Control control_ = Control::kOff;
  double demand_p_ = 0, demand_v_ = 0, demand_a_ = 0;
  double torque_demand_ = 0;    // torque modes
  double integral_ = 0;
  bool limited_ = false;        // bit 11 this step

  // Stop ramps and pending transitions.
  Stop stop_ = Stop::kNone;
  After after_ = After::kNothing;
  int64_t stop_since_ = -1;     // the ramp's demand stands since
  bool held_ = false;           // Quick stop active (5-8): stopped, holding

  // Cyclic setpoints.
  std::vector<Sample> samples_;  // not yet due
  bool have_sample_ = false;
  double segment_from_ = 0, segment_to_ = 0;
  int64_t segment_start_ = 0, segment_ns_ = 0, last_sample_ = -1;
  double sampled_velocity_ = 0, sampled_torque_ = 0, sampled_velocity_offset_ = 0, sampled_torque_offset_ = 0;
  uint64_t sync0_samples_ = 0, frame_samples_ = 0;

  // PP.
  bool last_new_setpoint_ = false;  // controlword bit 4 at the last step (PP, HM)
  bool soft_limited_ = false;   // the last target was cut by 0x607D
  bool ack_ = false;
  bool moving_ = false;         // a setpoint in progress
  std::optional<Setpoint> active_, buffered_;
  double last_target_ = 0;      // load frame
  int64_t in_window_since_ = -1;
  bool target_reached_ = false;

  // PV / torque.
  int64_t velocity_window_since_ = -1, speed_zero_since_ = -1;
  bool speed_zero_ = false;

  // HM.
  Homing homing_ = Homing::kIdle;
  std::vector<Phase> phases_;
  std::size_t phase_ = 0;
  double edge_ = 0;                 // where the home reference lies (load frame)
  double last_homing_position_ = 0;
  bool homing_attained_ = false;

  // Supervision.
  int64_t following_since_ = -1;
  bool following_error_ = false;
  std::vector<DriveFault> causes_;
  bool warning_ = false;
  bool main_power_ = true;
  uint16_t error_code_ = 0;
  uint8_t error_register_ = 0;
  std::vector<Emergency> emergencies_;
};

}  // namespace velmora::sim
