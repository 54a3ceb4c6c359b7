#include "sim/dc.h"

#include <algorithm>
#include <cmath>

#include "core/link/wire.h"
#include "sim/registers.h"

namespace velmora::sim {

namespace {

__extension__ typedef __int128 Wide;

using wire::load_le16;
using wire::load_le32;
using wire::load_le64;
using wire::store_le16;
using wire::store_le32;
using wire::store_le64;

constexpr Wide kOne = Wide{1} << LocalClock::kFractionBits;
constexpr uint64_t kFracMask = (uint64_t{1} << LocalClock::kFractionBits) - 1;
// A segment clock more than this far behind the anchor was switched, not
// seen late by a frame.
constexpr int64_t kBackJumpNs = 1'000'000'000;

// The loop's fixed point: counts and ns carry 16 fraction bits.
constexpr int kFine = 16;
constexpr int64_t kFineOne = int64_t{1} << kFine;
// One count is a rate of 2^-11 / S: 2^(60 - 11) / S in 2^-60 units.
constexpr int kCountShift = LocalClock::kFractionBits - 11;
// Differences beyond this (about 18 minutes) are taken as this.
constexpr int64_t kDiffLimit = int64_t{1} << 40;
// The drift estimate averages the measured clock period deviation over about
// 2^(F - kSpeedDepthBelow) received times, F = speed counter filter depth.
constexpr int kSpeedDepthBelow = 3;
// A period deviation above 1/32 (3 %, beyond any crystal) is no measurement:
// the received times did not come from one clock.
constexpr int kDeviationShift = 5;
// Received times closer than this to the start of a measurement do not end it.
constexpr uint64_t kMinPeriodNs = 1000;

bool overlaps(uint32_t first, uint32_t end, uint32_t address, uint32_t length) {
  return first < address + length && address < end;
}

// Crystals within +-1 %: more is no crystal, and keeps the products in range.
constexpr double kMaxDriftPpm = 10'000;

int64_t ppm_to_rate(double ppm) {
  if (!(ppm >= -kMaxDriftPpm)) ppm = -kMaxDriftPpm;  // also NaN
  ppm = std::min(ppm, kMaxDriftPpm);
  return std::llround(ppm * 1e-6 * static_cast<double>(kOne));
}
double rate_to_ppm(int64_t rate) { return static_cast<double>(rate) / static_cast<double>(kOne) * 1e6; }

}  // namespace

// ---------------------------------------------------------------------------
// LocalClock

LocalClock::Point LocalClock::advance(const Point& p, int64_t rate, int64_t t) {
  const int64_t dt = t - p.t;
  const Wide acc = static_cast<Wide>(dt) * rate + static_cast<Wide>(p.frac);
  const Wide whole = acc >> kFractionBits;  // floor, also below zero
  Point out;
  out.t = t;
  out.frac = static_cast<uint64_t>(acc) & kFracMask;  // what the floor left, also below zero
  out.local = p.local + static_cast<uint64_t>(dt) + static_cast<uint64_t>(static_cast<int64_t>(whole));
  return out;
}

LocalClock::Point LocalClock::point(int64_t t) const {
  return t <= end_.t ? advance(anchor_, rate_ + slew_, t) : advance(end_, rate_, t);
}

uint64_t LocalClock::at(int64_t t) const { return point(t).local; }

void LocalClock::start(int64_t t, uint64_t local_ns, int64_t rate) {
  anchor_ = Point{t, local_ns, 0};
  end_ = anchor_;
  rate_ = rate;
  slew_ = 0;
}

uint64_t LocalClock::rebase(int64_t t) {
  anchor_ = point(t);
  if (anchor_.t >= end_.t) {
    end_ = anchor_;
    slew_ = 0;
  }
  return anchor_.local;
}

void LocalClock::set_rate(int64_t t, int64_t rate, int64_t slew, int64_t slew_end) {
  if (t != anchor_.t) anchor_ = point(t);
  rate_ = rate;
  slew_ = slew_end > t ? slew : 0;
  end_ = slew_end > t ? advance(anchor_, rate + slew, slew_end) : anchor_;
}

void LocalClock::change_rate(int64_t t, int64_t rate) {
  const int64_t slew_end = end_.t;
  set_rate(t, rate, t < slew_end ? slew_ : 0, slew_end);
}

void LocalClock::follow(int64_t t) {
  if (t >= anchor_.t - kBackJumpNs) return;
  const Point now = point(std::max(anchor_.t, end_.t));
  anchor_ = Point{t, now.local, now.frac};
  end_ = anchor_;
  slew_ = 0;
}

// ---------------------------------------------------------------------------
// Power

void DcUnit::power_up(uint8_t* regs, int64_t now_ns, uint64_t local_ns, double drift_ppm) {
  drift_ppm_ = drift_ppm;
  drift_ = ppm_to_rate(drift_ppm);
  clock_.start(now_ns, local_ns, drift_);
  crystal_.start(now_ns, local_ns, drift_);
  period_start_.reset();
  rx_serial_ = {};
  in_frame_ = false;
  latch_pending_ = false;
  speed_ = 0;
  mean_ = 0;
  last_diff_ = 0;
  distributions_ = 0;
  running_ = false;
  reachable_ = false;
  outputs_ = 0;
  sync_ = {};
  offset_ = 0;
  store_le16(regs + reg::kDcSpeedCounterStart, reg::kDcSpeedCounterStartDefault);
  regs[reg::kDcTimeFilterDepth] = reg::kDcTimeFilterDepthDefault;
  regs[reg::kDcSpeedFilterDepth] = reg::kDcSpeedFilterDepthDefault;
  set_speed_counter_start(reg::kDcSpeedCounterStartDefault);
  publish_loop(regs);
}

void DcUnit::set_drift_ppm(int64_t t, double drift_ppm) {
  follow(t);
  const int64_t correction = clock_.rate() - drift_;
  drift_ppm_ = drift_ppm;
  drift_ = ppm_to_rate(drift_ppm);
  clock_.change_rate(t, drift_ + correction);
  crystal_.change_rate(t, drift_);
}

void DcUnit::follow(int64_t t) {
  clock_.follow(t);
  crystal_.follow(t);
}

// ---------------------------------------------------------------------------
// Frames

void DcUnit::latch(uint8_t* regs) {
  latch_pending_ = false;
  for (std::size_t p = 0; p < 4; ++p) {
    if (rx_serial_[p] != latch_serial_) continue;  // not received on this port: kept
    follow(rx_ns_[p]);
    store_le32(regs + reg::kDcReceiveTimes + p * reg::kDcReceiveTimeBytes,
               static_cast<uint32_t>(clock_.at(rx_ns_[p])));
  }
  store_le64(regs + reg::kDcReceiveTimePu, clock_.at(latch_pu_ns_));
}

// ---------------------------------------------------------------------------
// Registers

uint64_t DcUnit::system_time(const uint8_t* regs, int64_t t) {
  follow(t);
  return clock_.at(t) + load_le64(regs + reg::kDcSystemTimeOffset);
}

void DcUnit::before_read(uint8_t* regs, uint32_t first, uint32_t end, int64_t t) {
  const bool time = overlaps(first, end, reg::kDcSystemTime, 8);
  const bool sync = overlaps(first, end, reg::kDcSync0Status, 2) ||
                    (running_ && overlaps(first, end, reg::kDcStartTime, 16));
  if (!time && !sync) return;
  const uint64_t now = system_time(regs, t);
  if (time) store_le64(regs + reg::kDcSystemTime, now);
  if (!sync) return;
  advance_sync(now);
  regs[reg::kDcSync0Status] = sync_status(regs, 0, now);
  regs[reg::kDcSync1Status] = sync_status(regs, 1, now);
  if (running_) {
    store_le64(regs + reg::kDcStartTime, next_pulse(0, now));
    store_le64(regs + reg::kDcNextSync1Time, next_pulse(1, now));
  }
}

void DcUnit::after_read(uint8_t* regs, uint32_t first, uint32_t end) {
  // Acknowledge mode: reading the status clears it.
  if (load_le16(regs + reg::kDcSyncImpulseLength) != 0) return;
  for (int i = 0; i < 2; ++i) {
    if (!overlaps(first, end, reg::kDcSync0Status + static_cast<uint32_t>(i), 1)) continue;
    sync_[static_cast<std::size_t>(i)].pending = false;
    regs[reg::kDcSync0Status + i] = 0;
  }
}

void DcUnit::written(uint8_t* regs, uint32_t first, uint32_t end, const uint8_t* in, uint32_t in_base,
                     int64_t t) {
  if (overlaps(first, end, reg::kDcReceiveTimes, reg::kDcReceiveTimeBytes) && in_frame_) {
    latch_pending_ = true;
    latch_serial_ = serial_;
    latch_pu_ns_ = frame_pu_ns_;
  }
  // A received system time: at least the low 4 bytes, from 0x0910 on.
  if (first <= reg::kDcSystemTime && end >= reg::kDcSystemTime + 4u) {
    const uint8_t* value = in + (reg::kDcSystemTime - in_base);
    const bool wide = end >= reg::kDcSystemTime + 8u;
    time_received(regs, wide ? load_le64(value) : load_le32(value), wide, t);
  }
  if (overlaps(first, end, reg::kDcSystemTimeOffset, 12)) {
    // A new offset or delay: the difference being made up no longer holds.
    follow(t);
    clock_.set_rate(t, clock_.rate(), 0, t);
    // The pulses until the system time jumps come by the old offset.
    advance_sync(clock_.at(t) + offset_);
    offset_ = load_le64(regs + reg::kDcSystemTimeOffset);
    // Received times before a new delay are not comparable with those after it.
    period_start_.reset();
  }
  if (overlaps(first, end, reg::kDcSpeedCounterStart, 2)) {
    set_speed_counter_start(speed_counter_start(regs));
    speed_ = 0;
    mean_ = 0;
    period_start_.reset();
    follow(t);
    clock_.set_rate(t, drift_, 0, t);
    publish_loop(regs);
  }
  if (overlaps(first, end, reg::kDcTimeFilterDepth, 1)) {
    mean_ = 0;
    publish_loop(regs);
  }
  if (overlaps(first, end, reg::kDcActivation, 1)) activation_written(regs, regs[reg::kDcActivation], t);
}

uint32_t DcUnit::speed_counter_start(const uint8_t* regs) const {
  return std::max<uint32_t>(load_le16(regs + reg::kDcSpeedCounterStart) & 0x7FFFu, reg::kDcSpeedCounterStartMin);
}

int64_t DcUnit::count_rate(int64_t fine_counts) const {
  return static_cast<int64_t>((static_cast<Wide>(fine_counts) * count_unit_) >> kFine);
}

void DcUnit::set_speed_counter_start(uint32_t start) {
  start_ = start;
  count_unit_ = (int64_t{1} << kCountShift) / start;
  slew_ns_ = (int64_t{1} << LocalClock::kFractionBits) / count_unit_;
}

void DcUnit::publish_loop(uint8_t* regs) const {
  const int64_t mean = (mean_ + (mean_ >= 0 ? kFineOne / 2 : -kFineOne / 2)) / kFineOne;
  const uint64_t magnitude = std::min<uint64_t>(static_cast<uint64_t>(mean < 0 ? -mean : mean), 0x7FFFFFFFu);
  store_le32(regs + reg::kDcSystemTimeDifference,
             static_cast<uint32_t>(magnitude) | (mean < 0 ? reg::kDcDifferenceSign : 0u));
  store_le16(regs + reg::kDcSpeedCounterDiff, static_cast<uint16_t>(static_cast<int16_t>(speed_ / kFineOne)));
}

// One received system time: see the header for the loop.
void DcUnit::time_received(uint8_t* regs, uint64_t value, bool wide, int64_t t) {
  follow(t);
  const uint64_t local_copy = clock_.rebase(t) + load_le64(regs + reg::kDcSystemTimeOffset);
  const uint64_t received = value + load_le32(regs + reg::kDcSystemTimeDelay);
  int64_t diff = wide ? static_cast<int64_t>(local_copy - received)
                      : static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(local_copy - received)));
  diff = std::clamp(diff, -kDiffLimit, kDiffLimit);
  ++distributions_;
  last_diff_ = diff;

  const int depth = regs[reg::kDcTimeFilterDepth] & reg::kDcFilterDepthMask;
  mean_ += ((diff * kFineOne) - mean_) / (int64_t{1} << depth);

  const int64_t bound = (static_cast<int64_t>(start_) - 0x7F) * kFineOne;
  // Average toward the speed counter difference that cancels the measured deviation.
  if (const std::optional<int64_t> target = period_deviation(received, wide, crystal_.at(t))) {
    const int speed_depth = regs[reg::kDcSpeedFilterDepth] & reg::kDcFilterDepthMask;
    const int64_t step = (*target - speed_) / (int64_t{1} << std::max(0, speed_depth - kSpeedDepthBelow));
    speed_ = std::clamp(speed_ + step, -bound, bound);
  }

  const int64_t slew = std::clamp(-diff * kFineOne, -bound - speed_, bound - speed_);
  const int64_t slew_rate = count_rate(slew);
  // Long enough to make up the difference: unsaturated, the same time whatever it is.
  int64_t duration = slew_ns_;
  if (slew_rate == 0) {
    duration = 0;
  } else if (slew != -diff * kFineOne) {
    // At the bound: longer. When it ends matters to the ns only once the
    // clock is close, where the time above holds.
    const double d = std::ldexp(static_cast<double>(diff < 0 ? -diff : diff), LocalClock::kFractionBits) /
                     static_cast<double>(slew_rate < 0 ? -slew_rate : slew_rate);
    duration = static_cast<int64_t>(std::min(d, static_cast<double>(kDiffLimit)));
  }
  clock_.set_rate(t, drift_ + count_rate(speed_), slew_rate, t + duration);
  publish_loop(regs);
}

// The clock period deviation since the start of the measurement (a received
// time): the speed counter difference (fine counts) that makes the local
// clock run at the rate of the received times, or none.
std::optional<int64_t> DcUnit::period_deviation(uint64_t received, bool wide, uint64_t crystal) {
  const PeriodStart now{received, crystal, wide};
  if (!period_start_) {
    period_start_ = now;
    return std::nullopt;
  }
  const PeriodStart from = *period_start_;
  // The time that passed by the sender's clock (32 bits wide when either
  // received time was) and by this crystal.
  const uint64_t elapsed = wide && from.wide ? received - from.received
                                             : static_cast<uint32_t>(received - from.received);
  const uint64_t ticks = crystal - from.crystal;
  if (ticks < kMinPeriodNs) return std::nullopt;  // too short to tell: measured further
  period_start_ = now;
  if (elapsed == 0 || elapsed > static_cast<uint64_t>(kDiffLimit)) return std::nullopt;
  const int64_t deviation = static_cast<int64_t>(ticks - elapsed);  // ns this crystal ran ahead
  const uint64_t magnitude = static_cast<uint64_t>(deviation < 0 ? -deviation : deviation);
  if (magnitude > (elapsed >> kDeviationShift)) return std::nullopt;
  // Counts for a rate of -deviation / elapsed, where a rate of one count
  // makes up one ns in slew_ns_.
  const uint64_t per_ns = static_cast<uint64_t>(slew_ns_) << kFine;  // below 2^42
  const int64_t fine = magnitude < (uint64_t{1} << 21)
                           ? static_cast<int64_t>(magnitude * per_ns / elapsed)
                           : static_cast<int64_t>(static_cast<Wide>(magnitude) * per_ns / elapsed);
  return deviation < 0 ? fine : -fine;
}

// ---------------------------------------------------------------------------
// Cyclic unit

void DcUnit::activation_written(uint8_t* regs, uint8_t value, int64_t t) {
  const uint64_t now = system_time(regs, t);
  advance_sync(now);
  const bool was = running_;
  running_ = value & reg::kDcActivateCyclic;
  outputs_ = value & (reg::kDcActivateSync0 | reg::kDcActivateSync1);
  if (running_ && !was) {
    start_time_ = load_le64(regs + reg::kDcStartTime);
    cycle0_ = load_le32(regs + reg::kDcSync0CycleTime);
    cycle1_ = load_le32(regs + reg::kDcSync1CycleTime);
    reachable_ = start_time_ > now;
    counted_to_ = now;
  }
}

uint64_t DcUnit::sync_base(int i) const { return i == 0 ? start_time_ : start_time_ + cycle1_; }

uint64_t DcUnit::sync_period(int i) const {
  if (i == 0 || cycle0_ == 0) return cycle0_;
  return static_cast<uint64_t>(cycle0_) * std::max<uint64_t>(1, cycle1_ / cycle0_);
}

void DcUnit::advance_sync(uint64_t now) {
  if (!running_ || !reachable_ || now <= counted_to_) return;
  for (int i = 0; i < 2; ++i) {
    if (!(outputs_ & (i == 0 ? reg::kDcActivateSync0 : reg::kDcActivateSync1))) continue;
    const uint64_t base = sync_base(i);
    const uint64_t period = sync_period(i);
    if (now < base) continue;
    // Pulses base + k * period in (counted_to_, now].
    uint64_t first_k = 0;
    if (counted_to_ >= base) {
      if (period == 0) continue;
      first_k = (counted_to_ - base) / period + 1;
    }
    const uint64_t last_k = period == 0 ? 0 : (now - base) / period;
    if (last_k < first_k) continue;
    Sync& s = sync_[static_cast<std::size_t>(i)];
    if (s.events.count == 0) s.events.first_ns = base + first_k * period;
    s.events.count += last_k - first_k + 1;
    s.events.last_ns = base + last_k * period;
    s.pending = true;
  }
  counted_to_ = now;
}

uint64_t DcUnit::next_pulse(int i, uint64_t now) const {
  const uint64_t base = sync_base(i);
  const uint64_t period = sync_period(i);
  if (!reachable_ || now < base) return base;
  if (period == 0) return base;
  return base + ((now - base) / period + 1) * period;
}

uint8_t DcUnit::sync_status(const uint8_t* regs, int i, uint64_t now) const {
  const Sync& s = sync_[static_cast<std::size_t>(i)];
  const uint16_t length = load_le16(regs + reg::kDcSyncImpulseLength);
  if (length == 0) return s.pending ? 1 : 0;
  return s.events.count > 0 && now - s.events.last_ns < static_cast<uint64_t>(length) * reg::kDcSyncImpulseUnitNs &&
                 running_
             ? 1
             : 0;
}

DcView DcUnit::view(const uint8_t* regs, int64_t t) {
  DcView v;
  follow(t);
  v.local_ns = clock_.at(t);
  v.offset_ns = load_le64(regs + reg::kDcSystemTimeOffset);
  v.system_ns = v.local_ns + v.offset_ns;
  advance_sync(v.system_ns);
  v.delay_ns = load_le32(regs + reg::kDcSystemTimeDelay);
  const uint32_t difference = load_le32(regs + reg::kDcSystemTimeDifference);
  const int64_t magnitude = difference & ~reg::kDcDifferenceSign;
  v.difference_ns = (difference & reg::kDcDifferenceSign) ? -magnitude : magnitude;
  v.last_difference_ns = last_diff_;
  v.distributions = distributions_;
  v.drift_ppm = drift_ppm_;
  v.correction_ppm = rate_to_ppm(clock_.rate_at(t) - drift_);
  v.speed_counter_diff = static_cast<int16_t>(load_le16(regs + reg::kDcSpeedCounterDiff));
  v.cyclic = running_;
  v.sync0 = sync_[0].events;
  v.sync1 = sync_[1].events;
  if (running_ && reachable_ && (outputs_ & reg::kDcActivateSync0)) v.sync0_cycle_ns = sync_period(0);
  return v;
}

}  // namespace velmora::sim
