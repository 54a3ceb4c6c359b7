// A virtual EtherCAT segment: emulated slave controllers joined by cables,
// with one or two ends where master adapters attach, and injectable faults.
//
// A frame that enters at an end walks the slaves as on the wire: inside an ESC
// it goes from the port it arrived on to the next port in the order
// 0 -> 3 -> 1 -> 2 -> 0, passing the processing unit on its way from port 0
// to port 3. A port whose loop is closed (no link, or closed by DL control)
// hands the frame straight to the next port; an open port sends it over the
// cable. The frame leaves when it reaches an end.
//
// Frame timing: a frame enters at the segment's time (its Clock) and reaches
// each port after the cables' delays and the slaves' forward or processing
// delays (DelayOptions, sim/dc.h); closed ports are passed inside the ESC
// without delay. The processing unit of a slave sees the frame when its
// port 0 does. Only distributed clocks look at these times.
//
// Power and replacement. A powered-off slave has no link on any port: its
// neighbours close the ports that face it (or lose frames sent into a port
// forced open), so in a line the slaves behind it are cut off. Powering on
// is a power-up from the reset values. Replacing a slave puts another
// device (image and options) at its place, on the same cables: it powers up
// there with its own EEPROM; the rest of the line is unchanged.
//
// Scheduled events. Power changes, replacements and cables pulled or
// plugged can be scheduled at a time after the segment started (attached,
// served, or its first frame, whichever came first). They run when the
// segment next handles a frame or an access from outside once its clock has
// passed them, in time order, and act as at their own time.
//
// Thread safety: every public member locks the segment's mutex.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/esc.h"

namespace velmora::sim {

// Monotonic time of the segment: the steady clock, or a manual time for
// deterministic tests.
class Clock {
 public:
  int64_t now_ns() const;
  void set_manual(int64_t now_ns) { manual_ = true; manual_ns_ = now_ns; }
  void advance_ns(int64_t ns) { manual_ns_ += ns; }
  bool manual() const { return manual_; }

 private:
  bool manual_ = false;
  int64_t manual_ns_ = 0;
};

// Where a dropped frame is lost: before the slaves saw it, or on its way back
// (after every slave processed it).
enum class DropPoint { Request, Answer };

// Validates the frame structure as an ESC does on the fly. kValid fills the
// datagram list; kNotEtherCat frames are destroyed by ESCs whose forwarding
// rule is set; kInvalid frames (a datagram running past the frame end, too
// many datagrams, a truncated header) never come back.
enum class FrameCheck { kValid, kNotEtherCat, kOtherType, kInvalid };
FrameCheck check_frame(const uint8_t* frame, std::size_t length, DatagramList& out);

class Segment {
 public:
  static constexpr int kEnds = 2;

  struct Answer {
    int end = -1;            // the end the frame leaves at, -1: lost
    int64_t delay_us = 0;    // injected delay of the answer
    // An injected duplicate: >= 0, the answer is delivered a second time,
    // this long after the first; -1, once only.
    int64_t duplicate_delay_us = -1;
  };
  struct Stats {
    uint64_t frames_in = 0;
    uint64_t frames_out = 0;
    uint64_t frames_lost = 0;    // invalid, destroyed, dropped, or sent into an open port
    uint64_t frames_dropped = 0; // by fault injection
    uint64_t frames_delayed = 0;     // answers given a random delay (delay_fraction)
    uint64_t frames_duplicated = 0;  // answers to be delivered twice (duplicate_fraction)
  };

  Segment() = default;
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  // ---- building ----
  // Adds a slave with no cable; returns its index. A local clock the options
  // leave open gets a drift of (index * 7 mod 11) - 5 ppm and an uptime of
  // 1 s + index * 123.456789 ms, so that slaves differ.
  int add_slave(SiiImage image, SlaveOptions options);
  // Adds a slave and plugs its port 0 into `parent`'s `port`, with a cable
  // of options.delays.cable_ns. parent -1: the previous slave; port -1: its
  // first free port in the order 3, 1, 2. The first slave goes to end 0.
  // Returns the index, or -1 when there is no such free port.
  int append(SiiImage image, SlaveOptions options, int parent = -1, int port = -1);
  // Cables `a`'s port to `b`'s port. False when a port is missing or taken.
  bool connect(int a, int a_port, int b, int b_port, int64_t cable_ns = kDefaultCableNs);
  // Places end `end` (0 primary, 1 secondary) at a slave's port.
  bool set_end(int end, int slave, int port, int64_t cable_ns = kDefaultCableNs);
  // Delay of the cable at a slave's port (either side of it); false when there is none.
  bool set_cable_delay(int slave, int port, int64_t cable_ns);

  int slave_count() const;
  // Slaves in the order their processing units see a frame entering at end 0.
  std::vector<int> wire_order();

  // ---- frames ----
  // Processes a frame in place. `length` is the number of bytes that arrived.
  Answer process(uint8_t* frame, std::size_t length, int end = 0);
  Stats stats() const;

  // ---- faults ----
  void drop_next(int frames, DropPoint where = DropPoint::Answer);
  // Drops each frame with probability `fraction` (0 stops), reproducibly by seed.
  void drop_fraction(double fraction, uint64_t seed = 1, DropPoint where = DropPoint::Answer);
  // Delays every answer by `delay_us`.
  void set_delay_us(int64_t delay_us);
  // Delays each answer with probability `fraction` (0 stops) by a further
  // time drawn uniformly from [min_us, max_us], reproducibly by seed.
  void delay_fraction(double fraction, int64_t min_us, int64_t max_us, uint64_t seed = 1);
  // Delivers each answer with probability `fraction` (0 stops) twice, the
  // copy a time drawn uniformly from [min_us, max_us] after the answer,
  // reproducibly by seed. Whoever delivers the answers sends the copy.
  void duplicate_fraction(double fraction, int64_t min_us, int64_t max_us, uint64_t seed = 1);
  // XORs `mask` into byte `offset` of the next `frames` answers (a hostile reply).
  void corrupt_next(std::size_t offset, uint8_t mask, int frames = 1);
  // Loses the answers of the next `frames` frames in which the master
  // emptied `slave`'s read mailbox (the slave believes it delivered the
  // message: the master must recover through the repeat request).
  void drop_mailbox_read_answers(int slave, int frames = 1);
  // A silent slave forwards frames without processing them (until it is
  // replaced: the new device is not).
  void set_silent(int slave, bool silent);
  bool silent(int slave) const;
  void power_off(int slave);
  void power_on(int slave);
  // Off and on again: station address, state and registers are lost.
  void power_cycle(int slave);
  bool powered(int slave);
  // Pulls (false) or plugs (true) the cable at a slave's port.
  bool set_cable(int slave, int port, bool connected);
  // Puts another device at a slave's place (see above). Its options'
  // cable delay is not used (the cable stays); an empty name keeps the
  // place's. False for a bad index or when the device lacks a port that
  // has a cable.
  bool replace(int slave, SiiImage image, SlaveOptions options);

  // ---- scheduled events ----
  enum class Action { kPowerCycle, kPowerOff, kPowerOn, kReplace, kPullCable, kPlugCable };
  struct Replacement {
    SiiImage image;
    SlaveOptions options;
  };
  struct Event {
    int64_t at_ns = 0;  // after the segment started
    int slave = -1;
    Action action = Action::kPowerCycle;
    int port = -1;      // kPullCable, kPlugCable
    std::shared_ptr<const Replacement> device;  // kReplace
  };
  // Schedules an event (see above). False for a bad index, a port without a
  // cable, or a replacement without a device or lacking a port in use.
  bool schedule(Event event);
  // Events not run yet, in the order they will run.
  std::vector<Event> pending_events() const;
  // The segment starts running now, unless it already did.
  void start();
  // The segment time it started at; unset before.
  std::optional<int64_t> started_ns() const;

  // ---- slave access ----
  // Registers as the master would access them (masks and side effects);
  // sync manager areas directly, as the slave's application does
  // (Esc::read_direct): tests plant inputs and look at outputs this way.
  // A powered-off slave reads 0 and takes no writes (false).
  bool read(int slave, uint32_t address, uint8_t* out, std::size_t length);
  bool write(int slave, uint32_t address, const uint8_t* in, std::size_t length);
  // Runs f(Esc&) under the segment's lock; false for a bad index.
  template <class F>
  bool with_slave(int slave, F&& f) {
    std::lock_guard<std::mutex> guard(lock_);
    const int64_t now = run_events();
    if (!valid(slave)) return false;
    if (nodes_[slave].powered) nodes_[slave].esc->update(now);
    f(*nodes_[slave].esc);
    return true;
  }
  // The clock; set it manual before traffic starts (not synchronised).
  Clock& clock() { return clock_; }
  // The same under the lock: a manual time (best before slaves are added),
  // moving it on, and the time now.
  void set_manual_time(int64_t now_ns);
  void advance_time(int64_t ns);
  int64_t now_ns() const;
  bool manual_time() const;

  // ---- distributed clocks ----
  struct DcState {
    bool dc = false;         // the ESC has distributed clocks
    bool reference = false;  // the first slave with DC a frame from end 0 meets
    // The true system time delay: from the reference's processing unit to
    // this slave's, for a frame from end 0, as the cables and forwarding
    // delays make it. Unset without DC or when no frame reaches the slave.
    std::optional<int64_t> propagation_ns;
    DcView clock;            // registers and clock now (sim/dc.h)
  };
  // One slave's, or all slaves' at the same instant.
  DcState dc_state(int slave);
  std::vector<DcState> dc_states();
  // Changes the drift of a slave's crystal from now on.
  bool set_drift_ppm(int slave, double ppm);

 private:
  struct Peer {
    int slave = -1;  // the slave at the other end of the cable
    int port = -1;
    int end = -1;    // or a master end
    bool connected = true;
    int64_t cable_ns = kDefaultCableNs;
  };
  struct Node {
    std::unique_ptr<Esc> esc;
    std::array<Peer, 4> peers;
    bool powered = true;
    bool silent = false;
    int64_t forward_ns = kDefaultForwardNs;
    int64_t processing_ns = kDefaultProcessingNs;
  };
  // What a walk without processing records: the processing units passed and when.
  struct Trace {
    std::vector<int> order;
    std::vector<int64_t> pu_ns;
  };

  int add_locked(SiiImage image, SlaveOptions options);
  bool valid(int slave) const { return slave >= 0 && slave < static_cast<int>(nodes_.size()); }
  void power_off_locked(int slave);
  void power_on_locked(int slave, int64_t now_ns);
  bool set_cable_locked(int slave, int port, bool connected);
  bool fits(int slave, const std::array<uint8_t, 4>& ports) const;
  bool replace_locked(int slave, SiiImage image, SlaveOptions options, int64_t now_ns);
  // Runs the events that are due; returns the time now.
  int64_t run_events();
  bool connect_locked(int a, int a_port, int b, int b_port, int64_t cable_ns);
  void refresh_links();
  // Walks a frame from an end, entering at segment time now_ns; returns the
  // end it leaves at, or -1. Without datagrams the frame passes unprocessed;
  // with `trace` nothing is touched and the processing units passed are recorded.
  // `receive_times`: the ESCs record when the frame arrives at each port.
  int walk(uint8_t* frame, const DatagramList* datagrams, int end, int64_t now_ns, Trace* trace,
           bool receive_times = false);
  std::vector<DcState> dc_states_locked(int only);
  bool take_drop(DropPoint where);

  // xorshift64: one stream per fault, so that each is reproducible by its
  // own seed whatever the others do.
  struct Random {
    uint64_t state = 1;
    void seed(uint64_t s) { state = s ? s : 1; }
    double uniform();                          // [0, 1)
    int64_t between(int64_t lo, int64_t hi);   // [lo, hi]
  };
  // A fault that hits a fraction of the answers with a time from a range.
  struct TimedFault {
    double fraction = 0;
    int64_t min_us = 0;
    int64_t max_us = 0;
    Random random;
    void set(double f, int64_t lo, int64_t hi, uint64_t seed);
    // -1 when this answer is spared, else its time.
    int64_t draw();
  };

  mutable std::mutex lock_;  // guards everything below
  Clock clock_;
  std::vector<Node> nodes_;
  std::array<Peer, kEnds> ends_{};  // slave/port of each end
  std::vector<int> touched_;
  uint32_t frame_serial_ = 0;
  Stats stats_;
  int drop_count_ = 0;
  DropPoint drop_count_where_ = DropPoint::Answer;
  double drop_fraction_ = 0;
  DropPoint drop_fraction_where_ = DropPoint::Answer;
  Random drop_random_;
  int64_t delay_us_ = 0;
  TimedFault random_delay_;
  TimedFault duplicate_;
  std::size_t corrupt_offset_ = 0;
  uint8_t corrupt_mask_ = 0;
  int corrupt_count_ = 0;
  int mailbox_drop_slave_ = -1;
  int mailbox_drop_count_ = 0;
  std::optional<int64_t> started_ns_;
  struct Pending {
    Event event;
    int64_t not_before_ns = 0;  // when it was scheduled
  };
  std::vector<Pending> events_;  // by time, then by the order scheduled
};

}  // namespace velmora::sim
