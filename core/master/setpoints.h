// Setpoint channels of the cycle runner: values the cycle thread itself
// writes into the outputs of the IO map every cycle, so that a stream of
// setpoints (one per cycle) or a point-to-point move reaches the slaves
// without the application in the per-cycle path.
//
// A channel is a signed little-endian integer of 1, 2 or 4 bytes at a byte
// offset into the IO map. Each cycle, in its send step, the runner writes
// every open channel's value for that cycle:
//   hold     the last value written (or the one given), again;
//   stream   the next value of the channel's queue, which the application
//            fills in chunks; an empty queue is an underrun (counted), and
//            the last value is held;
//   profile  the next sample of a jerk-limited move.
// A move covers one or more channels and runs them along a straight line:
// one curve of the path from 0 to 1 gives every channel its share of its
// own distance, so that the channels start in the same cycle, are at the
// same fraction of their ways in every cycle, and reach their targets in
// the same cycle. The path's limits are the tightest the channels' limits
// allow (each channel's velocity limit over its distance, and so on), and
// its curve is the time-optimal one for them (rest to rest), rounded up to
// whole cycles. For a single channel that is its own minimum-time move. The
// curve is planned by the cycle thread in the cycle the move starts, from
// the values the channels hold then.
//
// The table knows nothing of what the values mean. Everything in it is
// guarded by the runner's exchange lock; the counters can also be read
// without it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace velmora {

inline constexpr int EC_SETPOINT_CHANNELS = 16;
// Values a stream queue holds: four seconds of 1 ms cycles.
inline constexpr uint32_t EC_SETPOINT_QUEUE = 4096;

// A rest-to-rest move of minimum time under limits of velocity, acceleration
// and jerk (units of the value per second, per second squared, per second
// cubed): jerk +j, acceleration held, jerk -j, cruise, and the mirror image.
struct SCurve {
  double start = 0;
  double distance = 0;  // signed
  double tj = 0;        // each jerk phase
  double ta = 0;        // constant acceleration, each
  double tv = 0;        // cruise
  double jerk = 0;      // of the first phase, positive
  // Plans the move; false when a limit is not a positive finite number.
  bool plan(double from, double to, double velocity, double acceleration, double jerk_limit);
  double duration() const { return 4 * tj + 2 * ta + tv; }
  // Position at time t in [0, duration()] (before: start, after: the end).
  double at(double t) const;
  double peak_velocity() const;
};

enum class ChannelMode : uint8_t { Off = 0, Hold = 1, Stream = 2, Profile = 3 };

struct SetpointChannel {
  uint32_t offset = 0;  // into the IO map
  uint8_t bytes = 0;    // 1, 2 or 4
  ChannelMode mode = ChannelMode::Off;
  int32_t value = 0;    // the last value written (or to be held)
  // Stream queue: the application appends at tail, the cycle takes at head.
  std::array<int32_t, EC_SETPOINT_QUEUE> queue{};
  uint32_t head = 0, tail = 0;
  // Profile: the path curve of its move (0 to 1), its time scale (<= 1:
  // stretched to whole cycles), the way from `from` by `span`, the move
  // and its cycles so far and in all.
  SCurve curve;
  double scale = 1;
  double from = 0, span = 0;
  uint64_t step = 0, steps = 0;
  uint64_t move = 0;           // the move it runs, or ran last
  uint64_t finished_move = 0;  // the last move it completed
  std::atomic<uint64_t> underruns{0};
  std::atomic<uint64_t> written{0};  // cycles that wrote it
  uint32_t queued() const { return tail - head; }
};

// A move waiting for the cycle that starts it.
struct MoveRequest {
  uint64_t id = 0;
  int count = 0;
  int channel[EC_SETPOINT_CHANNELS] = {};
  double target[EC_SETPOINT_CHANNELS] = {};
  double velocity[EC_SETPOINT_CHANNELS] = {};
  double acceleration[EC_SETPOINT_CHANNELS] = {};
  double jerk[EC_SETPOINT_CHANNELS] = {};
};

enum class MoveState { Running = 0, Done = 1, Cancelled = 2 };

class SetpointTable {
 public:
  // A free channel for `bytes` (1, 2, 4) at `offset`, holding `value`;
  // -1 when none is free or the arguments are wrong.
  int open(uint32_t offset, uint8_t bytes, int32_t value);
  void close(int channel);
  void close_all();
  bool valid(int channel) const {
    return channel >= 0 && channel < EC_SETPOINT_CHANNELS && channels_[channel].mode != ChannelMode::Off;
  }
  SetpointChannel& channel(int n) { return channels_[n]; }
  const SetpointChannel& channel(int n) const { return channels_[n]; }
  // Holds `value` from the next cycle on (ends a stream or a move).
  void hold(int channel, int32_t value);
  // Appends up to `count` values to the channel's stream (it streams from
  // the next cycle on); returns how many fitted.
  uint32_t push(int channel, const int32_t* values, uint32_t count);
  // Registers a move (its id is set here); it starts in the next cycle and
  // takes its channels from any move they were in (which ends there,
  // cancelled). False when a channel is not open or is named twice, a
  // target is not a finite number in the channel's range, a limit not a
  // positive finite number, or EC_SETPOINT_CHANNELS moves wait already.
  bool request(MoveRequest* move);
  MoveState state(uint64_t move) const;
  // Ends every move in progress where it is (the values hold).
  void cancel_moves();

  // The cycle's send step: writes every open channel's value for this
  // cycle into `map` (of `map_bytes`; a channel outside it writes nothing).
  // `period_s` paces the moves. True when a move finished in this cycle.
  bool write(uint8_t* map, std::size_t map_bytes, double period_s);

 private:
  void start_move(const MoveRequest& move, double period_s);

  void settle(uint64_t move, MoveState state);

  std::array<SetpointChannel, EC_SETPOINT_CHANNELS> channels_;
  std::array<MoveRequest, EC_SETPOINT_CHANNELS> pending_;
  int pending_count_ = 0;
  uint64_t next_move_ = 0;
  // The outcome of the last moves, by id modulo its size; an older move's
  // is no longer known and reads as cancelled.
  struct Outcome {
    uint64_t move = 0;
    MoveState state = MoveState::Cancelled;
  };
  std::array<Outcome, 256> outcomes_{};
};

}  // namespace velmora
