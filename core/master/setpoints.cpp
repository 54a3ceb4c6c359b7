/*
 * Implements the setpoint table that the cycle thread drives. The open, hold, push, request and
 * cancel calls change channels and queue moves. Once per cycle, write starts the queued moves,
 * then advances each open channel and stores its value into the IO map. A move is planned as one
 * S-curve over a path from 0 to 1, whose limits are each channel's limits divided by its distance,
 * so every channel of the move shares its timing. Move outcomes live in a small ring indexed by
 * id, and settle only changes an outcome that is still marked running.
 */
#include "core/master/setpoints.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora {
namespace {

// The acceleration phase that ends at velocity `vp` (from rest): its jerk
// phases and its phase of constant acceleration.
void acceleration_phase(double vp, double a, double j, double* tj, double* ta) {
  // The acceleration limit is reached only when vp*j >= a*a; otherwise a pure jerk ramp gets there
  // first. Example: vp=10, a=2, j=4 gives 40 >= 4, so tj=0.5 and ta=10/2-0.5=4.5, and
  // jerk*tj*(tj+ta)=4*0.5*5=10 gives back vp.
  if (vp * j >= a * a) {
    *tj = a / j;
    *ta = vp / a - a / j;
  } else {
    *tj = std::sqrt(vp / j);
    *ta = 0;
  }
}

bool positive_finite(double x) { return std::isfinite(x) && x > 0; }

// The signed range of a value `bytes` wide, e.g. -32768 to 32767 for 2 bytes.
int64_t range_min(uint8_t bytes) { return -(int64_t{1} << (8 * bytes - 1)); }
int64_t range_max(uint8_t bytes) { return (int64_t{1} << (8 * bytes - 1)) - 1; }

// Clamping before rounding keeps the result inside the channel's width, so the conversion to an
// integer cannot overflow.
int32_t to_value(double x, uint8_t bytes) {
  const double lo = static_cast<double>(range_min(bytes)), hi = static_cast<double>(range_max(bytes));
  return static_cast<int32_t>(std::llround(std::clamp(x, lo, hi)));
}

// Little-endian: the low `bytes` bytes of the two's-complement value, lowest first.
void store(uint8_t* p, int32_t value, uint8_t bytes) {
  const auto u = static_cast<uint32_t>(value);
  for (uint8_t k = 0; k < bytes; ++k) p[k] = static_cast<uint8_t>(u >> (8 * k));
}

}  // namespace

// ---- the curve ----

bool SCurve::plan(double from, double to, double v, double a, double j) {
  // On false the curve's fields are left as they were.
  if (!positive_finite(v) || !positive_finite(a) || !positive_finite(j) || !std::isfinite(from) ||
      !std::isfinite(to))
    return false;
  start = from;
  distance = to - from;
  jerk = j;
  tj = ta = tv = 0;
  const double d = std::fabs(distance);
  // Zero distance: every phase time stays 0, so duration() is 0 and at() returns start.
  if (d == 0) return true;
  // Up to the velocity limit and down again: the distance of both phases
  // is the peak velocity times their time over two (the velocity curve of
  // each is symmetric about its middle).
  acceleration_phase(v, a, j, &tj, &ta);
  const double ramps = v * (2 * tj + ta);
  // Example: d=10 with v=a=j=1 gives tj=1, ta=0 and ramps=2, so tv=8 s of cruise.
  if (ramps <= d) {
    tv = (d - ramps) / v;
    return true;
  }
  // Too short to cruise: the peak velocity whose ramps cover the distance.
  // Below a*a/j the acceleration limit is not reached: 2 vp sqrt(vp/j) = d;
  // above it: vp^2/a + vp a/j = d.
  double vp = std::cbrt(d * d * j / 4);
  if (vp * j > a * a) {
    const double b = a * a / j;
    vp = (-b + std::sqrt(b * b + 4 * a * d)) / 2;
  }
  acceleration_phase(vp, a, j, &tj, &ta);
  return true;
}

double SCurve::at(double t) const {
  if (t <= 0) return start;
  if (t >= duration()) return start + distance;
  // Each iteration integrates position, velocity and acceleration exactly over the part of a phase
  // that t reaches, then goes on with what is left of t.
  const double durations[7] = {tj, ta, tj, tv, tj, ta, tj};
  const double jerks[7] = {jerk, 0, -jerk, 0, -jerk, 0, jerk};
  double p = 0, v = 0, a = 0;
  for (int k = 0; k < 7; ++k) {
    const double dt = std::min(t, durations[k]);
    const double jk = jerks[k];
    p += v * dt + a * dt * dt / 2 + jk * dt * dt * dt / 6;
    v += a * dt + jk * dt * dt / 2;
    a += jk * dt;
    t -= dt;
    if (t <= 0) break;
  }
  // The curve is integrated for the absolute distance and mirrored for a negative one.
  return start + (distance < 0 ? -p : p);
}

// The velocity after the three acceleration phases: j*tj^2/2 from each jerk phase plus j*tj*ta
// from the constant one.
double SCurve::peak_velocity() const { return jerk * tj * (tj + ta); }

// ---- the table ----

int SetpointTable::open(uint32_t offset, uint8_t bytes, int32_t value) {
  // Only widths 1, 2 and 4 are accepted, with a starting value that fits the width; the
  // lowest-numbered Off channel is taken.
  if (bytes != 1 && bytes != 2 && bytes != 4) return -1;
  if (value < range_min(bytes) || value > range_max(bytes)) return -1;
  for (int n = 0; n < EC_SETPOINT_CHANNELS; ++n) {
    SetpointChannel& c = channels_[n];
    if (c.mode != ChannelMode::Off) continue;
    c.offset = offset;
    c.bytes = bytes;
    c.value = value;
    c.head = c.tail = 0;
    c.step = c.steps = 0;
    // The counters restart for the channel's new user.
    c.underruns.store(0, std::memory_order_relaxed);
    c.written.store(0, std::memory_order_relaxed);
    c.mode = ChannelMode::Hold;
    return n;
  }
  return -1;
}

// A slot reused by a newer id, or an outcome already Done or Cancelled, is left alone, so a late
// settle cannot overwrite a final state.
void SetpointTable::settle(uint64_t move, MoveState state) {
  Outcome& o = outcomes_[move % outcomes_.size()];
  if (o.move == move && o.state == MoveState::Running) o.state = state;
}

void SetpointTable::close(int n) {
  if (!valid(n)) return;
  SetpointChannel& c = channels_[n];
  if (c.mode == ChannelMode::Profile) settle(c.move, MoveState::Cancelled);
  c.mode = ChannelMode::Off;
  // A move waiting to start with this channel does not start.
  for (int k = 0; k < pending_count_; ++k)
    for (int i = 0; i < pending_[k].count; ++i)
      if (pending_[k].channel[i] == n) settle(pending_[k].id, MoveState::Cancelled);
}

void SetpointTable::close_all() {
  for (int n = 0; n < EC_SETPOINT_CHANNELS; ++n) close(n);
  // close marks waiting requests cancelled but leaves them queued; emptying the list here drops
  // them.
  pending_count_ = 0;
}

void SetpointTable::hold(int n, int32_t value) {
  if (!valid(n)) return;
  SetpointChannel& c = channels_[n];
  if (c.mode == ChannelMode::Profile) settle(c.move, MoveState::Cancelled);
  // An out-of-range value is clamped to the channel's width; setting head to tail discards any
  // queued stream values.
  c.value = static_cast<int32_t>(std::clamp<int64_t>(value, range_min(c.bytes), range_max(c.bytes)));
  c.head = c.tail;
  c.mode = ChannelMode::Hold;
}

uint32_t SetpointTable::push(int n, const int32_t* values, uint32_t count) {
  if (!valid(n)) return 0;
  SetpointChannel& c = channels_[n];
  if (c.mode == ChannelMode::Profile) settle(c.move, MoveState::Cancelled);
  // Entering stream mode discards what the queue held from an earlier stream; pushing onto a
  // running stream appends.
  if (c.mode != ChannelMode::Stream) c.head = c.tail;
  c.mode = ChannelMode::Stream;
  // head and tail are free-running unsigned counters, and 4096 divides 2^32, so tail - head and
  // the modulo index stay right when they wrap. Values beyond the free room are not taken; the
  // result tells the caller how many went in.
  const uint32_t room = EC_SETPOINT_QUEUE - c.queued();
  const uint32_t n_in = std::min(count, room);
  for (uint32_t k = 0; k < n_in; ++k) {
    const int32_t v = static_cast<int32_t>(std::clamp<int64_t>(values[k], range_min(c.bytes), range_max(c.bytes)));
    c.queue[(c.tail + k) % EC_SETPOINT_QUEUE] = v;
  }
  c.tail += n_in;
  return n_in;
}

bool SetpointTable::request(MoveRequest* move) {
  // The validation is all or nothing: a rejected request leaves the table and the id counter
  // unchanged.
  if (move->count < 1 || move->count > EC_SETPOINT_CHANNELS || pending_count_ >= EC_SETPOINT_CHANNELS) return false;
  for (int i = 0; i < move->count; ++i) {
    const int n = move->channel[i];
    if (!valid(n)) return false;
    for (int k = 0; k < i; ++k)
      if (move->channel[k] == n) return false;
    const SetpointChannel& c = channels_[n];
    const double t = move->target[i];
    if (!std::isfinite(t) || t < static_cast<double>(range_min(c.bytes)) || t > static_cast<double>(range_max(c.bytes)))
      return false;
    if (!positive_finite(move->velocity[i]) || !positive_finite(move->acceleration[i]) ||
        !positive_finite(move->jerk[i]))
      return false;
  }
  // Ids start at 1 and grow. Slot id % 256 is overwritten, so a move 256 ids older then reads as
  // cancelled.
  move->id = ++next_move_;
  outcomes_[move->id % outcomes_.size()] = Outcome{move->id, MoveState::Running};
  pending_[pending_count_++] = *move;
  return true;
}

MoveState SetpointTable::state(uint64_t move) const {
  const Outcome& o = outcomes_[move % outcomes_.size()];
  // An id whose slot holds another move reads as cancelled, and so does 0 before any request.
  return o.move == move ? o.state : MoveState::Cancelled;
}

void SetpointTable::cancel_moves() {
  // Waiting moves are dropped and settled; running ones stop at their current value, which write
  // then holds.
  for (int k = 0; k < pending_count_; ++k) settle(pending_[k].id, MoveState::Cancelled);
  pending_count_ = 0;
  for (SetpointChannel& c : channels_) {
    if (c.mode != ChannelMode::Profile) continue;
    settle(c.move, MoveState::Cancelled);
    c.mode = ChannelMode::Hold;
  }
}

void SetpointTable::start_move(const MoveRequest& move, double period_s) {
  if (state(move.id) != MoveState::Running) return;  // a channel closed meanwhile
  // The path's limits: what every channel allows for its distance.
  double v = std::numeric_limits<double>::infinity(), a = v, j = v;
  for (int i = 0; i < move.count; ++i) {
    const double d = std::fabs(move.target[i] - channels_[move.channel[i]].value);
    if (d == 0) continue;
    v = std::min(v, move.velocity[i] / d);
    a = std::min(a, move.acceleration[i] / d);
    j = std::min(j, move.jerk[i] / d);
  }
  SCurve path;
  if (!path.plan(0, 1, v, a, j)) path.plan(0, 0, 1, 1, 1);  // no channel moves: no way to go
  // Whole cycles, at least one (the targets are written in it).
  const double cycles = std::ceil(path.duration() / period_s - 1e-9);
  // The cap keeps the conversion to an integer defined for a huge duration.
  const uint64_t steps = static_cast<uint64_t>(std::max(1.0, std::min(cycles, 1e15)));
  for (int i = 0; i < move.count; ++i) {
    SetpointChannel& c = channels_[move.channel[i]];
    // A channel taken from another move cancels that move's outcome.
    if (c.mode == ChannelMode::Profile && c.move != move.id) settle(c.move, MoveState::Cancelled);
    c.curve = path;
    c.scale = path.duration() / (static_cast<double>(steps) * period_s);
    // The move starts from the value the channel holds in this cycle.
    c.from = c.value;
    c.span = move.target[i] - c.value;
    c.step = 0;
    c.steps = steps;
    c.move = move.id;
    c.head = c.tail;
    c.mode = ChannelMode::Profile;
  }
}

bool SetpointTable::write(uint8_t* map, std::size_t map_bytes, double period_s) {
  // Moves start in request order, so a later move naming the same channel takes it over and
  // cancels the earlier one.
  for (int k = 0; k < pending_count_; ++k) start_move(pending_[k], period_s);
  pending_count_ = 0;
  bool finished = false;
  for (SetpointChannel& c : channels_) {
    switch (c.mode) {
      case ChannelMode::Off:
        continue;
      case ChannelMode::Hold:
        break;
      case ChannelMode::Stream:
        if (c.queued() == 0) {
          // On an underrun the previous value is written again.
          c.underruns.fetch_add(1, std::memory_order_relaxed);
        } else {
          c.value = c.queue[c.head % EC_SETPOINT_QUEUE];
          ++c.head;
        }
        break;
      case ChannelMode::Profile:
        // The step advances before sampling: the first cycle already writes the sample one period
        // in, and the last cycle writes the exact target instead of a curve value.
        ++c.step;
        if (c.step >= c.steps) {
          c.value = to_value(c.from + c.span, c.bytes);
          c.mode = ChannelMode::Hold;
          c.finished_move = c.move;
          settle(c.move, MoveState::Done);
          finished = true;
        } else {
          c.value = to_value(c.from + c.span * c.curve.at(static_cast<double>(c.step) * period_s * c.scale), c.bytes);
        }
        break;
    }
    // A channel that does not fit in the map still advances; only the store and the written
    // counter are skipped.
    if (map && static_cast<std::size_t>(c.offset) + c.bytes <= map_bytes) {
      store(map + c.offset, c.value, c.bytes);
      c.written.fetch_add(1, std::memory_order_relaxed);
    }
  }
  return finished;
}

}  // namespace velmora
