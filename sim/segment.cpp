/*
 * Simulates a segment of EtherCAT slave controllers joined by cables and carries frames through
 * them. Each node's four ports hold peers that point to another node's port or to an end where the
 * master attaches. walk moves a frame port by port using the in-ESC order 0→3→1→2→0, adds
 * forwarding, processing and cable delays, and lets each ESC process the datagrams when the frame
 * reaches port 0. process wraps walk with frame checks and injected drops, corruption, delays and
 * duplicates. Public methods take lock_ and most first run due scheduled events, while the
 * *_locked helpers expect the lock held. Every change to cables or power ends in refresh_links so
 * each ESC sees its link state.
 */
#include "sim/segment.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/link/wire.h"

namespace velmora::sim {

using wire::load_be16;
using wire::load_le16;
using wire::store_le16;

namespace {

// A single VLAN tag shifts the EtherType field by the 4 tag bytes.
constexpr uint16_t kEtherTypeVlan = 0x8100;
constexpr int kVlanTagBytes = 4;

// Next port a frame goes to inside an ESC after arriving on `port`.
constexpr std::array<int, 4> kNextPort = {3, 2, 0, 1};  // 0->3, 1->2, 2->0, 3->1

// Local clocks of slaves whose options leave them open: a few ppm apart,
// powered up at different times.
double default_drift_ppm(int index) { return static_cast<double>((index * 7) % 11 - 5); }
// Index 2 powers up with 1'246'913'578 ns of uptime, so no two default slaves share a start time.
int64_t default_uptime_ns(int index) { return 1'000'000'000 + static_cast<int64_t>(index) * 123'456'789; }

// Whether a frame may write 0x0900, which latches receive times: a physical
// write of it, or any logical write (an FMMU may map it).
bool may_latch_receive_times(const uint8_t* frame, const DatagramList& datagrams) {
  // Receive times are latched only for frames that can write the receive-time register, so other
  // frames skip the per-port timestamps in walk.
  for (int i = 0; i < datagrams.count; ++i) {
    const wire::DatagramHeader h = wire::DatagramHeader::decode(frame + datagrams.offset[i]);
    switch (h.command) {
      case wire::APWR: case wire::APRW: case wire::FPWR: case wire::FPRW: case wire::BWR: case wire::BRW:
      case wire::ARMW: case wire::FRMW:
        // The range [ado, ado + length) overlaps the register area. A write that ends exactly at
        // its first byte does not count.
        if (h.ado < reg::kDcReceiveTimes + reg::kDcReceiveTimeBytes && h.ado + h.length > reg::kDcReceiveTimes)
          return true;
        break;
      case wire::LWR: case wire::LRW:
        // Logical writes always count, because the FMMU mapping is not looked at here.
        return true;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

int64_t Clock::now_ns() const {
  // In manual mode time moves only when set or advanced. Otherwise it is steady_clock nanoseconds
  // since that clock's epoch.
  if (manual_) return manual_ns_;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

FrameCheck check_frame(const uint8_t* frame, std::size_t length, DatagramList& out) {
  // Cleared first, so every failing return leaves an empty datagram list.
  out.count = 0;
  if (length < wire::kEthHeaderBytes) return FrameCheck::kNotEtherCat;
  std::size_t at = wire::kEthTypeOffset;
  uint16_t type = load_be16(frame + at);
  if (type == kEtherTypeVlan) {
    at += kVlanTagBytes;
    // A VLAN-tagged frame too short to hold the inner type is treated as non-EtherCAT, not as
    // broken.
    if (at + 2 > length) return FrameCheck::kNotEtherCat;
    type = load_be16(frame + at);
  }
  if (type != wire::kEtherTypeEcat) return FrameCheck::kNotEtherCat;
  at += 2;
  // From here on the frame is EtherCAT, so a short one counts as invalid rather than foreign.
  if (at + wire::kEcatHeaderBytes > length) return FrameCheck::kInvalid;
  // The header's length field is not used by ESCs: the datagrams' own
  // lengths and more-follows bits delimit them.
  const uint16_t header = load_le16(frame + at);
  // Any EtherCAT header type other than commands passes the slaves unprocessed.
  if ((header >> wire::kEcatTypeShift) != wire::kEcatTypeCommands) return FrameCheck::kOtherType;
  at += wire::kEcatHeaderBytes;
  // Datagram offsets are stored as 16 bits, so a longer frame cannot be tracked.
  if (length > 0xFFFF) return FrameCheck::kInvalid;
  // The datagrams are delimited by their own lengths and more-follows bits;
  // a chain that runs beyond the frame, or has more datagrams than an ESC
  // can track, is a broken frame.
  wire::DatagramCursor cursor(frame, length, at);
  wire::DatagramView view;
  while (cursor.next(view)) {
    if (out.count == DatagramList::kMax) return FrameCheck::kInvalid;
    out.offset[out.count++] = static_cast<uint16_t>(view.offset);
  }
  // The cursor stops at a datagram that runs past the frame or whose chain did not end, and the
  // frame is then broken.
  if (!cursor.complete()) return FrameCheck::kInvalid;
  return FrameCheck::kValid;
}

// ---------------------------------------------------------------------------
// Building

int Segment::add_slave(SiiImage image, SlaveOptions options) {
  std::lock_guard<std::mutex> guard(lock_);
  return add_locked(std::move(image), std::move(options));
}

int Segment::add_locked(SiiImage image, SlaveOptions options) {
  const int index = static_cast<int>(nodes_.size());
  // Only unset options get the defaults, which depend on the slave's position.
  if (!options.dc.drift_ppm) options.dc.drift_ppm = default_drift_ppm(index);
  if (!options.dc.uptime_ns) options.dc.uptime_ns = default_uptime_ns(index);
  Node node;
  node.forward_ns = options.delays.forward_ns;
  node.processing_ns = options.delays.processing_ns;
  // Read before `options` is moved into the Esc.
  const uint64_t uptime = static_cast<uint64_t>(*options.dc.uptime_ns);
  node.esc = std::make_unique<Esc>(std::move(image), std::move(options));
  node.esc->power_up(clock_.now_ns(), uptime);
  nodes_.push_back(std::move(node));
  // touched_ gets at least one slot per slave before any frame is processed.
  touched_.reserve(nodes_.size());
  refresh_links();
  return static_cast<int>(nodes_.size()) - 1;
}

int Segment::append(SiiImage image, SlaveOptions options, int parent, int port) {
  std::lock_guard<std::mutex> guard(lock_);
  const int count = static_cast<int>(nodes_.size());
  if (count > 0) {
    // Without a parent the new slave hangs off the last one. Without a port it takes the first
    // free implemented port of 3, 1 and 2, in that order.
    if (parent < 0) parent = count - 1;
    if (parent >= count) return -1;
    const Node& p = nodes_[parent];
    if (port < 0) {
      for (int candidate : {3, 1, 2}) {
        if (p.esc->port_implemented(candidate) && p.peers[candidate].slave < 0 && p.peers[candidate].end < 0) {
          port = candidate;
          break;
        }
      }
    }
    // Nothing is added when the parent or port is unusable, so -1 leaves the segment unchanged.
    if (port < 0 || port > 3 || !p.esc->port_implemented(port) || p.peers[port].slave >= 0 ||
        p.peers[port].end >= 0)
      return -1;
  }
  const int64_t cable_ns = options.delays.cable_ns;
  const int index = add_locked(std::move(image), std::move(options));
  if (count == 0) {
    // The first slave becomes the start of the line: end 0 attaches to its port 0.
    ends_[0] = Peer{index, 0, -1, true, cable_ns};
    nodes_[index].peers[0].end = 0;
    nodes_[index].peers[0].cable_ns = cable_ns;
  } else {
    // A later slave always connects by its own port 0.
    connect_locked(parent, port, index, 0, cable_ns);
  }
  refresh_links();
  return index;
}

bool Segment::connect(int a, int a_port, int b, int b_port, int64_t cable_ns) {
  std::lock_guard<std::mutex> guard(lock_);
  return connect_locked(a, a_port, b, b_port, cable_ns);
}

bool Segment::connect_locked(int a, int a_port, int b, int b_port, int64_t cable_ns) {
  const int count = static_cast<int>(nodes_.size());
  // Both slaves must exist and differ, the ports must be 0-3 and implemented, and both ports must
  // be free of any cable.
  if (a < 0 || b < 0 || a >= count || b >= count || a == b) return false;
  if (a_port < 0 || a_port > 3 || b_port < 0 || b_port > 3) return false;
  Peer& pa = nodes_[a].peers[a_port];
  Peer& pb = nodes_[b].peers[b_port];
  if (!nodes_[a].esc->port_implemented(a_port) || !nodes_[b].esc->port_implemented(b_port)) return false;
  if (pa.slave >= 0 || pa.end >= 0 || pb.slave >= 0 || pb.end >= 0) return false;
  // Both sides get mirrored entries with the same delay, so later cable and delay changes can
  // update both.
  pa = Peer{b, b_port, -1, true, cable_ns};
  pb = Peer{a, a_port, -1, true, cable_ns};
  refresh_links();
  return true;
}

bool Segment::set_end(int end, int slave, int port, int64_t cable_ns) {
  std::lock_guard<std::mutex> guard(lock_);
  if (end < 0 || end >= kEnds || slave < 0 || slave >= static_cast<int>(nodes_.size())) return false;
  if (port < 0 || port > 3 || !nodes_[slave].esc->port_implemented(port)) return false;
  Peer& peer = nodes_[slave].peers[port];
  // A port may be re-pointed to the end it already has, but not taken from a slave link or another
  // end.
  if (peer.slave >= 0 || (peer.end >= 0 && peer.end != end)) return false;
  // The port the end used before loses it.
  if (ends_[end].slave >= 0) nodes_[ends_[end].slave].peers[ends_[end].port].end = -1;
  ends_[end] = Peer{slave, port, -1, true, cable_ns};
  peer.end = end;
  peer.cable_ns = cable_ns;
  refresh_links();
  return true;
}

bool Segment::set_cable_delay(int slave, int port, int64_t cable_ns) {
  std::lock_guard<std::mutex> guard(lock_);
  if (slave < 0 || slave >= static_cast<int>(nodes_.size()) || port < 0 || port > 3) return false;
  Peer& peer = nodes_[slave].peers[port];
  // A port without a cable has no delay to set.
  if (peer.slave < 0 && peer.end < 0) return false;
  peer.cable_ns = cable_ns;
  // Both sides of the cable are kept equal. Delay does not affect links, so they are not
  // refreshed.
  if (peer.slave >= 0) nodes_[peer.slave].peers[peer.port].cable_ns = cable_ns;
  if (peer.end >= 0) ends_[peer.end].cable_ns = cable_ns;
  return true;
}

// Link on a port: the cable is there and plugged, and both sides are powered.
void Segment::refresh_links() {
  for (auto& node : nodes_) {
    for (int p = 0; p < 4; ++p) {
      const Peer& peer = node.peers[p];
      bool up = node.powered && peer.connected;
      // Toward an end, only this node's power and the cable count; a port with no peer is always
      // down.
      if (peer.slave >= 0)
        up = up && nodes_[peer.slave].powered;
      else if (peer.end < 0)
        up = false;
      node.esc->set_link(p, up);
    }
  }
}

int Segment::slave_count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<int>(nodes_.size());
}

std::vector<int> Segment::wire_order() {
  std::lock_guard<std::mutex> guard(lock_);
  // Due events run first so the order reflects them.
  run_events();
  Trace trace;
  // A trace walk from time 0 with no frame records the slaves in processing order.
  if (ends_[0].slave >= 0) walk(nullptr, nullptr, 0, 0, &trace);
  return trace.order;
}

// ---------------------------------------------------------------------------
// Frames

int Segment::walk(uint8_t* frame, const DatagramList* datagrams, int end, int64_t now_ns, Trace* trace,
                  bool receive_times) {
  // Returns the end the frame leaves by, or -1 when it is lost.
  const Peer& entry = ends_[end];
  if (entry.slave < 0 || !nodes_[entry.slave].powered || !entry.connected) return -1;
  int slave = entry.slave;
  int port = entry.port;  // the port the frame arrived on
  // Serials skip 0 on wrap, since 0 means no frame.
  if (++frame_serial_ == 0) ++frame_serial_;  // 0: no frame
  const uint32_t serial = frame_serial_;
  // Time starts at the first port after the end's cable.
  int64_t t = now_ns + entry.cable_ns;  // the frame's start at the port it arrived on
  int64_t leg_ns = nodes_[slave].forward_ns;  // from there to the next open port
  // Per-port receive times are recorded only when the frame may latch them.
  if (receive_times) nodes_[slave].esc->frame_received(port, t, serial);
  // Bounds a frame that circles forever. With 3 slaves it gets 8 × 4 × 4 = 128 port steps before
  // it counts as lost.
  const int max_steps = 8 * (static_cast<int>(nodes_.size()) + 1) * 4;
  for (int step = 0; step < max_steps; ++step) {
    Node& node = nodes_[slave];
    Esc& esc = *node.esc;
    // Arriving on port 0 means passing the processing unit, so the next leg costs processing_ns
    // instead of forward_ns.
    if (port == 0) {
      leg_ns = node.processing_ns;
      // A silent slave lets the frame through without processing it or appearing in a trace.
      if (!node.silent) {
        if (trace) {
          trace->order.push_back(slave);
          trace->pu_ns.push_back(t);
        } else if (datagrams) {
          if (!esc.port_open(0)) {
            // A frame that passes a processing unit whose port 0 is closed is
            // marked circulating; the second time it is destroyed.
            uint8_t* len_field = frame + datagrams->offset[0] + wire::kDgLength;
            const uint16_t value = load_le16(len_field);
            if (value & wire::kDgCirculating) return -1;
            store_le16(len_field, value | wire::kDgCirculating);
          }
          // now_ns is the frame's send time and t its arrival at this slave.
          esc.process(frame, *datagrams, now_ns, t, serial);
          // Remembered so process can call end_of_frame on each ESC that saw the frame.
          touched_.push_back(slave);
        }
      }
    }
    const int out = kNextPort[port];
    if (!esc.port_open(out)) {
      // A closed port sends the frame back into the same ESC, which then takes the next port in
      // order.
      port = out;  // looped back inside the ESC, at no cost in time
      continue;
    }
    const Peer& peer = node.peers[out];
    // Reaching an end finishes the walk; the final cable adds no time.
    if (peer.end >= 0) return peer.end;
    if (peer.slave < 0 || !peer.connected || !nodes_[peer.slave].powered) return -1;  // open port, no link
    // For example, forward_ns 100 and a 50 ns cable put the arrival at the next port 150 ns later.
    t += leg_ns + peer.cable_ns;
    slave = peer.slave;
    port = peer.port;
    leg_ns = nodes_[slave].forward_ns;
    if (receive_times) nodes_[slave].esc->frame_received(port, t, serial);
  }
  return -1;
}

double Segment::Random::uniform() {
  // A 64-bit xorshift with shifts 13, 7, 17. The top 53 bits divided by 2^53 give a value in [0,
  // 1).
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0);
}

int64_t Segment::Random::between(int64_t lo, int64_t hi) {
  if (hi <= lo) return lo;
  const double span = static_cast<double>(hi - lo) + 1.0;
  // Inclusive of both bounds, and min keeps rounding from passing hi. For 10..20 the span is 11,
  // so uniform 0.999 gives 20.
  return std::min(hi, lo + static_cast<int64_t>(uniform() * span));
}

void Segment::TimedFault::set(double f, int64_t lo, int64_t hi, uint64_t seed) {
  // The fraction is clamped to 0-1, the minimum to 0 and up, and the maximum to at least the
  // minimum. For example, set(1.5, -5, -10) gives 1, 0, 0.
  fraction = f > 0 ? std::min(f, 1.0) : 0;
  min_us = std::max<int64_t>(0, lo);
  max_us = std::max(min_us, hi);
  random.seed(seed);
}

int64_t Segment::TimedFault::draw() {
  // -1 means the fault does not apply this time. With a fraction of 0 no random draw is used.
  if (fraction <= 0 || random.uniform() >= fraction) return -1;
  return random.between(min_us, max_us);
}

bool Segment::take_drop(DropPoint where) {
  // A pending count of drops at this point wins over the random fraction.
  if (drop_count_ > 0 && drop_count_where_ == where) {
    --drop_count_;
    return true;
  }
  if (drop_fraction_ > 0 && drop_fraction_where_ == where) return drop_random_.uniform() < drop_fraction_;
  return false;
}

Segment::Answer Segment::process(uint8_t* frame, std::size_t length, int end) {
  std::lock_guard<std::mutex> guard(lock_);
  // The first frame starts the event clock if start was never called.
  if (!started_ns_) started_ns_ = clock_.now_ns();
  const int64_t now = run_events();
  Answer answer;
  ++stats_.frames_in;
  // A frame sent into an end with no slave is lost.
  if (end < 0 || end >= kEnds || ends_[end].slave < 0) {
    ++stats_.frames_lost;
    return answer;
  }
  // A request drop happens before any check, so the slaves never see the frame.
  if (take_drop(DropPoint::Request)) {
    ++stats_.frames_dropped;
    ++stats_.frames_lost;
    return answer;
  }
  DatagramList datagrams;
  const FrameCheck check = check_frame(frame, length, datagrams);
  Esc& first = *nodes_[ends_[end].slave].esc;
  if (check == FrameCheck::kInvalid) {
    // The first ESC counts the broken frame at the port it came in on.
    first.count_invalid_frame(ends_[end].port);
    ++stats_.frames_lost;
    return answer;
  }
  // The first ESC discards non-EtherCAT frames when the forwarding rule bit in its DL control is
  // set; otherwise they pass unprocessed.
  if (check == FrameCheck::kNotEtherCat &&
      (first.peek8(reg::kDlControl) & reg::kDlForwardingRule)) {
    ++stats_.frames_lost;
    return answer;
  }
  touched_.clear();
  // The watched slave's mailbox read counter is compared before and after the walk to see if this
  // frame read its mailbox.
  const bool watch_mailbox = mailbox_drop_count_ > 0 && mailbox_drop_slave_ < static_cast<int>(nodes_.size());
  const uint64_t mailbox_reads = watch_mailbox ? nodes_[mailbox_drop_slave_].esc->mailbox_reads() : 0;
  // Frames of another EtherCAT type (and non-EtherCAT frames when the
  // forwarding rule allows) pass the slaves unprocessed.
  const bool valid = check == FrameCheck::kValid;
  const int out = walk(frame, valid ? &datagrams : nullptr, end, now, nullptr,
                       valid && may_latch_receive_times(frame, datagrams));
  // Each ESC that processed the frame finishes it, even if the answer is lost or dropped below.
  for (int s : touched_) nodes_[s].esc->end_of_frame();
  if (out < 0) {
    ++stats_.frames_lost;
    return answer;
  }
  // The slave has already taken the read, but the master gets no answer.
  if (watch_mailbox && nodes_[mailbox_drop_slave_].esc->mailbox_reads() != mailbox_reads) {
    --mailbox_drop_count_;
    ++stats_.frames_dropped;
    ++stats_.frames_lost;
    return answer;
  }
  if (take_drop(DropPoint::Answer)) {
    ++stats_.frames_dropped;
    ++stats_.frames_lost;
    return answer;
  }
  if (corrupt_count_ > 0) {
    --corrupt_count_;
    // The count is used up even when the offset lies beyond the frame and nothing is flipped.
    if (corrupt_offset_ < length) frame[corrupt_offset_] ^= corrupt_mask_;
  }
  ++stats_.frames_out;
  answer.end = out;
  answer.delay_us = delay_us_;
  // A drawn extra delay adds to the fixed delay.
  if (const int64_t extra = random_delay_.draw(); extra >= 0) {
    answer.delay_us += extra;
    ++stats_.frames_delayed;
  }
  // A duplicate delay of -1 means no duplicate.
  answer.duplicate_delay_us = duplicate_.draw();
  if (answer.duplicate_delay_us >= 0) ++stats_.frames_duplicated;
  return answer;
}

Segment::Stats Segment::stats() const {
  std::lock_guard<std::mutex> guard(lock_);
  return stats_;
}

// ---------------------------------------------------------------------------
// Faults

void Segment::drop_next(int frames, DropPoint where) {
  std::lock_guard<std::mutex> guard(lock_);
  // A count of 0 or less turns counted drops off.
  drop_count_ = frames > 0 ? frames : 0;
  drop_count_where_ = where;
}

void Segment::drop_fraction(double fraction, uint64_t seed, DropPoint where) {
  std::lock_guard<std::mutex> guard(lock_);
  // The fraction is not clamped: 1 or more drops every frame at that point, and 0 or less drops
  // none.
  drop_fraction_ = fraction;
  drop_fraction_where_ = where;
  drop_random_.seed(seed);
}

void Segment::set_delay_us(int64_t delay_us) {
  std::lock_guard<std::mutex> guard(lock_);
  delay_us_ = delay_us > 0 ? delay_us : 0;
}

void Segment::delay_fraction(double fraction, int64_t min_us, int64_t max_us, uint64_t seed) {
  std::lock_guard<std::mutex> guard(lock_);
  random_delay_.set(fraction, min_us, max_us, seed);
}

void Segment::duplicate_fraction(double fraction, int64_t min_us, int64_t max_us, uint64_t seed) {
  std::lock_guard<std::mutex> guard(lock_);
  duplicate_.set(fraction, min_us, max_us, seed);
}

void Segment::corrupt_next(std::size_t offset, uint8_t mask, int frames) {
  std::lock_guard<std::mutex> guard(lock_);
  corrupt_offset_ = offset;
  corrupt_mask_ = mask;
  corrupt_count_ = frames > 0 ? frames : 0;
}

void Segment::drop_mailbox_read_answers(int slave, int frames) {
  std::lock_guard<std::mutex> guard(lock_);
  // An unknown slave leaves the previous setting untouched.
  if (slave < 0 || slave >= static_cast<int>(nodes_.size())) return;
  mailbox_drop_slave_ = slave;
  mailbox_drop_count_ = frames > 0 ? frames : 0;
}

void Segment::set_silent(int slave, bool silent) {
  std::lock_guard<std::mutex> guard(lock_);
  if (slave >= 0 && slave < static_cast<int>(nodes_.size())) nodes_[slave].silent = silent;
}

// ---------------------------------------------------------------------------
// Power, cables and replacement

bool Segment::silent(int slave) const {
  std::lock_guard<std::mutex> guard(lock_);
  return valid(slave) && nodes_[slave].silent;
}

void Segment::power_off(int slave) {
  std::lock_guard<std::mutex> guard(lock_);
  // Events due before this call act first, so they keep their order with it.
  run_events();
  if (valid(slave)) power_off_locked(slave);
}

void Segment::power_on(int slave) {
  std::lock_guard<std::mutex> guard(lock_);
  const int64_t now = run_events();
  if (valid(slave)) power_on_locked(slave, now);
}

void Segment::power_cycle(int slave) {
  std::lock_guard<std::mutex> guard(lock_);
  const int64_t now = run_events();
  if (!valid(slave)) return;
  // Both halves use the same time.
  power_off_locked(slave);
  power_on_locked(slave, now);
}

bool Segment::powered(int slave) {
  std::lock_guard<std::mutex> guard(lock_);
  run_events();
  return valid(slave) && nodes_[slave].powered;
}

// The links go down first (the neighbours see the loss), then the memory.
void Segment::power_off_locked(int slave) {
  Node& node = nodes_[slave];
  // Does nothing if the slave is already off. The links drop while the ESC still holds its state.
  if (!node.powered) return;
  node.powered = false;
  refresh_links();
  node.esc->power_down();
}

void Segment::power_on_locked(int slave, int64_t now_ns) {
  Node& node = nodes_[slave];
  // The ESC powers up before the links come back, so neighbours see the link only on a live
  // device.
  if (node.powered) return;
  node.powered = true;
  node.esc->power_up(now_ns);
  refresh_links();
}

bool Segment::set_cable(int slave, int port, bool connected) {
  std::lock_guard<std::mutex> guard(lock_);
  run_events();
  return set_cable_locked(slave, port, connected);
}

bool Segment::set_cable_locked(int slave, int port, bool connected) {
  if (!valid(slave) || port < 0 || port > 3) return false;
  Peer& peer = nodes_[slave].peers[port];
  // Refuses a port without a cable. Both sides of the cable change together.
  if (peer.slave < 0 && peer.end < 0) return false;
  peer.connected = connected;
  if (peer.slave >= 0) nodes_[peer.slave].peers[peer.port].connected = connected;
  if (peer.end >= 0) ends_[peer.end].connected = connected;
  refresh_links();
  return true;
}

// Whether a device with these ports has every port that has a cable at the place.
bool Segment::fits(int slave, const std::array<uint8_t, 4>& ports) const {
  for (int p = 0; p < 4; ++p) {
    const Peer& peer = nodes_[slave].peers[p];
    // A port with a cable must exist on the new device.
    if ((peer.slave >= 0 || peer.end >= 0) && ports[p] == reg::kPortNotImplemented) return false;
  }
  return true;
}

bool Segment::replace(int slave, SiiImage image, SlaveOptions options) {
  std::lock_guard<std::mutex> guard(lock_);
  const int64_t now = run_events();
  return valid(slave) && replace_locked(slave, std::move(image), std::move(options), now);
}

// The old device goes as if switched off (the neighbours lose the link);
// the new one powers up at its place and the links come back.
bool Segment::replace_locked(int slave, SiiImage image, SlaveOptions options, int64_t now_ns) {
  // Checked before anything changes, so a misfit leaves the old device running.
  if (!fits(slave, Esc::port_codes(image, options.esc))) return false;
  Node& node = nodes_[slave];
  // Without a name the new device keeps the old one's; an unset drift gets the default for this
  // position.
  if (options.name.empty()) options.name = node.esc->options().name;
  if (!options.dc.drift_ppm) options.dc.drift_ppm = default_drift_ppm(slave);
  // An unset uptime gives 0 here, not the default used when adding a slave.
  const uint64_t local = static_cast<uint64_t>(options.dc.uptime_ns.value_or(0));
  power_off_locked(slave);
  node.forward_ns = options.delays.forward_ns;
  node.processing_ns = options.delays.processing_ns;
  // The new device starts out not silent.
  node.silent = false;
  node.esc = std::make_unique<Esc>(std::move(image), std::move(options));
  node.powered = true;
  // Powers up with the local uptime, which power_on_locked does not pass, so power is set here
  // directly.
  node.esc->power_up(now_ns, local);
  refresh_links();
  return true;
}

// ---------------------------------------------------------------------------
// Scheduled events

void Segment::start() {
  std::lock_guard<std::mutex> guard(lock_);
  // Sets the base that scheduled times count from; later calls change nothing.
  if (!started_ns_) started_ns_ = clock_.now_ns();
}

std::optional<int64_t> Segment::started_ns() const {
  std::lock_guard<std::mutex> guard(lock_);
  return started_ns_;
}

bool Segment::schedule(Event event) {
  std::lock_guard<std::mutex> guard(lock_);
  // Checks happen at scheduling: the cable must exist for cable actions and the device must fit
  // for a replacement.
  if (!valid(event.slave) || event.at_ns < 0) return false;
  switch (event.action) {
    case Action::kPullCable:
    case Action::kPlugCable: {
      if (event.port < 0 || event.port > 3) return false;
      const Peer& peer = nodes_[event.slave].peers[event.port];
      if (peer.slave < 0 && peer.end < 0) return false;
      break;
    }
    case Action::kReplace:
      if (!event.device || !fits(event.slave, Esc::port_codes(event.device->image, event.device->options.esc)))
        return false;
      break;
    default:
      break;
  }
  // Keeps events sorted by time, with equal times in the order they were scheduled.
  const auto later = std::upper_bound(events_.begin(), events_.end(), event.at_ns,
                                      [](int64_t t, const Pending& p) { return t < p.event.at_ns; });
  // Records the clock now, so a late event does not act in the past.
  events_.insert(later, Pending{std::move(event), clock_.now_ns()});
  return true;
}

std::vector<Segment::Event> Segment::pending_events() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<Event> out;
  for (const Pending& p : events_) out.push_back(p.event);
  return out;
}

int64_t Segment::run_events() {
  const int64_t now = clock_.now_ns();
  // Before start nothing runs and events wait.
  if (!started_ns_ || events_.empty()) return now;
  std::size_t done = 0;
  for (; done < events_.size(); ++done) {
    const Pending& p = events_[done];
    const Event& e = p.event;
    const int64_t due = *started_ns_ + e.at_ns;
    // Events are sorted, so the first one not yet due ends the pass.
    if (due > now) break;
    // An event scheduled after its time acts when it was scheduled.
    const int64_t at = std::max(due, p.not_before_ns);
    switch (e.action) {
      case Action::kPowerCycle:
        power_off_locked(e.slave);
        power_on_locked(e.slave, at);
        break;
      case Action::kPowerOff:
        power_off_locked(e.slave);
        break;
      case Action::kPowerOn:
        power_on_locked(e.slave, at);
        break;
      case Action::kReplace:
        // The device image and options are copied, since replace_locked takes them by value. A
        // failed fit is ignored.
        replace_locked(e.slave, e.device->image, e.device->options, at);
        break;
      case Action::kPullCable:
      case Action::kPlugCable:
        set_cable_locked(e.slave, e.port, e.action == Action::kPlugCable);
        break;
    }
  }
  // The handled prefix goes at once; none of the actions above touch events_.
  events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(done));
  return now;
}

// ---------------------------------------------------------------------------
// Time and distributed clocks

void Segment::set_manual_time(int64_t now_ns) {
  std::lock_guard<std::mutex> guard(lock_);
  clock_.set_manual(now_ns);
}

void Segment::advance_time(int64_t ns) {
  std::lock_guard<std::mutex> guard(lock_);
  clock_.advance_ns(ns);
}

int64_t Segment::now_ns() const {
  std::lock_guard<std::mutex> guard(lock_);
  return clock_.now_ns();
}

bool Segment::manual_time() const {
  std::lock_guard<std::mutex> guard(lock_);
  return clock_.manual();
}

// `only` >= 0: that slave's state alone (the others' stay empty).
std::vector<Segment::DcState> Segment::dc_states_locked(int only) {
  const int64_t now = run_events();
  std::vector<DcState> states(nodes_.size());
  Trace trace;
  // A trace walk from time 0 gives each processing-unit pass relative to the frame's start.
  if (ends_[0].slave >= 0) walk(nullptr, nullptr, 0, 0, &trace);
  int reference = -1;
  int64_t reference_ns = 0;
  for (std::size_t k = 0; k < trace.order.size(); ++k) {
    const int s = trace.order[k];
    // The first DC slave in wire order is the reference. The others get their processing-unit time
    // minus the reference's, and a slave already given a nonzero delay keeps it on a later pass.
    if (!nodes_[s].esc->has_dc() || states[s].propagation_ns) continue;
    if (reference < 0) {
      reference = s;
      reference_ns = trace.pu_ns[k];
    }
    states[s].propagation_ns = trace.pu_ns[k] - reference_ns;
  }
  for (std::size_t s = 0; s < nodes_.size(); ++s) {
    if (only >= 0 && static_cast<int>(s) != only) continue;
    Esc& esc = *nodes_[s].esc;
    // Only powered ESCs advance their clock, but every one gets a view.
    if (nodes_[s].powered) esc.update(now);
    states[s].dc = esc.has_dc();
    states[s].reference = static_cast<int>(s) == reference;
    states[s].clock = esc.dc_view(now);
  }
  return states;
}

Segment::DcState Segment::dc_state(int slave) {
  std::lock_guard<std::mutex> guard(lock_);
  if (slave < 0 || slave >= static_cast<int>(nodes_.size())) return {};
  // The state is computed with only this slave filled in.
  return dc_states_locked(slave)[static_cast<std::size_t>(slave)];
}

std::vector<Segment::DcState> Segment::dc_states() {
  std::lock_guard<std::mutex> guard(lock_);
  return dc_states_locked(-1);
}

bool Segment::set_drift_ppm(int slave, double ppm) {
  std::lock_guard<std::mutex> guard(lock_);
  if (slave < 0 || slave >= static_cast<int>(nodes_.size())) return false;
  // The new drift takes effect from the current clock.
  nodes_[slave].esc->set_drift_ppm(ppm, clock_.now_ns());
  return true;
}

// ---------------------------------------------------------------------------
// Slave access

// A powered-off slave reads 0 and takes no writes.
bool Segment::read(int slave, uint32_t address, uint8_t* out, std::size_t length) {
  std::lock_guard<std::mutex> guard(lock_);
  const int64_t now = run_events();
  if (!valid(slave)) return false;
  if (!nodes_[slave].powered) {
    std::memset(out, 0, length);
    return true;
  }
  // Brought up to the current time so clock registers read fresh.
  nodes_[slave].esc->update(now);
  nodes_[slave].esc->read_direct(address, out, length);
  return true;
}

bool Segment::write(int slave, uint32_t address, const uint8_t* in, std::size_t length) {
  std::lock_guard<std::mutex> guard(lock_);
  const int64_t now = run_events();
  // A powered-off or unknown slave takes no write and returns false.
  if (!valid(slave) || !nodes_[slave].powered) return false;
  Esc& esc = *nodes_[slave].esc;
  esc.update(now);
  esc.write_direct(address, in, length, now);
  // Closes the write as a frame would, so its effects take hold.
  esc.end_of_frame();
  return true;
}

}  // namespace velmora::sim
