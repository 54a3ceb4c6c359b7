// velmora.velmora._cycle: the native cycle behind velmora.Cycle. The runner
// is part of the master object (MasterObject::runner, on the master's
// tables and its cycle lock), so it lives exactly as long as the master;
// each function takes the master. Starting and stopping wait without the
// interpreter lock: the runner's thread may be waiting for the cycle lock
// of a Python thread that waits for the interpreter lock.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <string>
#include <vector>

#include "core/master/cycle_runner.h"
#include "convert.h"
#include "module.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace velmora::py {
namespace {

// Turns a failed thread start into a Python exception and never returns. Bad priorities and CPUs
// raise ValueError, a refused SCHED_FIFO raises PermissionError through python_error, and any
// other result raises RuntimeError.
[[noreturn]] void refuse_start(ThreadStart r, const CycleSettings& s) {
  switch (r) {
    case ThreadStart::PriorityOutOfRange:
      throw nb::value_error(("priority " + std::to_string(s.thread.priority) +
                             ": SCHED_FIFO priorities are 1 (lowest) to 99").c_str());
    case ThreadStart::PriorityRefused:
      PyErr_SetString(PyExc_PermissionError,
                      "SCHED_FIFO refused: needs root or CAP_SYS_NICE (and a real-time budget: "
                      "RLIMIT_RTPRIO, or the cgroup's cpu.rt_runtime_us); start without priority=");
      throw nb::python_error();
    case ThreadStart::CpuUnavailable:
      throw nb::value_error(("cpu " + std::to_string(s.thread.cpu) +
                             ": not a CPU this process may run on (see os.sched_getaffinity(0))").c_str());
    default:
      throw std::runtime_error("the cycle thread could not be started");
  }
}

// The longest period a cycle may have (and the widest DC phase).
constexpr int64_t kMaxPeriodNs = 60'000'000'000;

// Checks every argument and the master's state before starting anything, so a refused call leaves
// the runner as it was.
uint64_t start(nb::handle master, int64_t period_ns, bool overlap, int priority, int cpu, int timeout_us,
               uint32_t every, bool dc, int64_t offset_ns, int64_t shift_ns) {
  MasterObject* m = master_arg(master);
  // Deadlines are nanoseconds in 64 bits: periods and phases are kept far
  // from where they would overflow.
  if (period_ns <= 0 || period_ns > kMaxPeriodNs) throw nb::value_error("the period must be positive and at most 60 s");
  if (offset_ns < -kMaxPeriodNs || offset_ns > kMaxPeriodNs || shift_ns < -kMaxPeriodNs || shift_ns > kMaxPeriodNs)
    throw nb::value_error("offset_ns and shift_ns must lie within 60 s either way");
  if (timeout_us < 0) throw nb::value_error("timeout_us must not be negative");
  // -1 means not pinned; every other negative value is refused.
  if (cpu < -1) throw nb::value_error("cpu must not be negative");
  // check_open sets the Python error itself; python_error raises it.
  if (!check_open(master.ptr())) throw nb::python_error();
  // Only one runner is kept per master, so a second start is refused while the first is running.
  if (m->runner.running()) throw std::runtime_error("a velmora.Cycle runs on this master already");
  const GroupRecord& g = m->storage.groups[0];
  // Group 0 must be mapped: it needs at least one segment and a non-zero image size.
  if (g.segment_count == 0 || g.output_bytes + g.input_bytes == 0)
    throw std::runtime_error("no process data to exchange: call config_map first");
  if (!check_layout(master.ptr(), overlap, overlap ? "velmora.Cycle(overlap=True)" : "velmora.Cycle")) throw nb::python_error();
  if (dc && !g.has_dc)
    throw std::runtime_error("dc=True follows the DC reference clock: none found (call config_dc first)");
  CycleSettings s;
  s.period_ns = period_ns;
  s.overlap = overlap;
  s.receive_timeout_us = timeout_us;
  s.notify_every = every;
  s.thread.priority = priority;
  s.thread.cpu = cpu;
  s.dc = dc;
  s.dc_offset_ns = offset_ns;
  s.dc_shift_ns = shift_ns;
  // r starts as Failed, so unless the start stores another result, refuse_start raises the generic
  // RuntimeError.
  ThreadStart r = ThreadStart::Failed;
  run_core(master.ptr(), true, [&] { r = m->runner.start(s); });
  if (r != ThreadStart::Started) refuse_start(r, s);
  // The generation is read after a successful start, so it already includes this start.
  return m->runner.generation();
}

void stop(nb::handle master) {
  master_arg(master);
  stop_runner(master.ptr());
}

nb::dict stats(nb::handle master) {
  const CycleRunner& r = master_arg(master)->runner;
  const PeriodHistogram& h = r.period_errors();
  // Period errors are kept in nanoseconds and reported in microseconds: 12500 ns becomes 12.5.
  auto us = [](int64_t ns) { return static_cast<double>(ns) / 1000.0; };
  nb::dict errors;
  errors["median"] = us(h.quantile(0.5));
  errors["p99"] = us(h.quantile(0.99));
  errors["p999"] = us(h.quantile(0.999));
  errors["max"] = us(h.max());
  nb::dict out;
  out["cycles"] = r.cycles();
  out["lost"] = r.lost();
  out["wkc_mismatch"] = r.wkc_mismatch();
  out["overruns"] = r.overruns();
  out["wkc"] = r.last_wkc();
  out["expected_wkc"] = r.expected_wkc();
  out["period_error_us"] = errors;
  out["dc_error_ns"] = r.dc_error_ns();
  return out;
}

// ---- setpoint channels ----

struct ChannelInfo {
  std::string mode;
  int64_t value;
  uint32_t offset;
  uint32_t size;
  uint32_t queued;
  uint32_t free;
  uint64_t underruns;
  uint64_t written;
  uint64_t move;
  uint64_t move_cycles;
  uint64_t move_cycle;
};

struct ImageOffsets {
  int64_t outputs;  // -1: no image
  int64_t inputs;
  uint32_t output_bytes;
  uint32_t input_bytes;
};

// Any mode other than the three listed, Off included, reads as "off".
const char* mode_name(ChannelMode m) {
  switch (m) {
    case ChannelMode::Hold: return "hold";
    case ChannelMode::Stream: return "stream";
    case ChannelMode::Profile: return "profile";
    default: return "off";
  }
}

// Raises ValueError for a channel number that is not open; the reference points at the live
// channel, which is why callers hold the cycle lock while they use it.
SetpointChannel& open_channel(MasterObject* m, int channel) {
  if (!m->runner.setpoints().valid(channel))
    throw nb::value_error(("no open setpoint channel " + std::to_string(channel)).c_str());
  return m->runner.setpoints().channel(channel);
}

int channel_open(nb::handle master, int64_t offset, int size, int64_t value) {
  MasterObject* m = master_arg(master);
  if (size != 1 && size != 2 && size != 4) throw nb::value_error("a setpoint is 1, 2 or 4 bytes");
  // The whole setpoint must fit in the IO map: with an 8-byte map, offset 6 takes size 1 or 2 but
  // not 4.
  if (offset < 0 || offset + size > static_cast<int64_t>(m->storage.io_map.size()))
    throw nb::value_error("the setpoint does not lie in the IO map");
  // The signed range of `size` bytes: for size 2, lo is -32768 and hi is 32767.
  const int64_t lo = -(int64_t{1} << (8 * size - 1)), hi = (int64_t{1} << (8 * size - 1)) - 1;
  if (value < lo || value > hi)
    throw nb::value_error(("the value does not fit " + std::to_string(size) + " signed bytes").c_str());
  const MasterGuard guard(master.ptr(), kLockCycle);
  const int n = m->runner.setpoints().open(static_cast<uint32_t>(offset), static_cast<uint8_t>(size),
                                           static_cast<int32_t>(value));
  // A negative result from open means no channel is free.
  if (n < 0)
    throw std::runtime_error(("all " + std::to_string(EC_SETPOINT_CHANNELS) + " setpoint channels are in use").c_str());
  return n;
}

void channel_close(nb::handle master, int channel) {
  MasterObject* m = master_arg(master);
  const MasterGuard guard(master.ptr(), kLockCycle);
  m->runner.setpoints().close(channel);
}

void channel_hold(nb::handle master, int channel, int64_t value) {
  MasterObject* m = master_arg(master);
  const MasterGuard guard(master.ptr(), kLockCycle);
  // Called only to check that the channel is open; the value is then clamped into int32, so 5e9 is
  // held as 2147483647.
  open_channel(m, channel);
  m->runner.setpoints().hold(channel, static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX)));
}

ChannelInfo channel_info(nb::handle master, int channel) {
  MasterObject* m = master_arg(master);
  const MasterGuard guard(master.ptr(), kLockCycle);
  const SetpointChannel& c = open_channel(m, channel);
  // free is the queue capacity minus what is queued; the two counters are atomics and are loaded
  // once each.
  return ChannelInfo{mode_name(c.mode), c.value, c.offset, c.bytes, c.queued(),
                     EC_SETPOINT_QUEUE - c.queued(), c.underruns.load(), c.written.load(), c.move,
                     c.steps, c.step};
}

// A one-dimensional contiguous buffer of numbers as int32 values, in
// pieces: `take(values, n)` for each piece. Integers beyond 32 bits are
// clamped; floating-point values are rounded, and NaN is refused.
template <class Take>
void read_numbers(nb::handle values, Take&& take) {
  Py_buffer view;
  // The buffer must be C-contiguous and carry a format; whatever error the request raised is
  // replaced with one TypeError.
  if (PyObject_GetBuffer(values.ptr(), &view, PyBUF_FORMAT | PyBUF_ND | PyBUF_C_CONTIGUOUS) < 0) {
    PyErr_Clear();
    throw nb::type_error("setpoints come as a buffer of numbers: an array, a memoryview or a numpy array");
  }
  // Release gives the buffer back on every way out of this function, thrown exceptions included.
  struct Release {
    Py_buffer* v;
    ~Release() { PyBuffer_Release(v); }
  } release{&view};
  if (view.ndim > 1) throw nb::value_error("setpoints come as a one-dimensional buffer");
  // A buffer without a format is taken as unsigned bytes. Only the native or little-endian
  // prefixes are skipped, so ">i" keeps two characters and is refused by the next check, as are
  // multi-character formats.
  const char* f = view.format ? view.format : "B";
  if (*f == '<' || *f == '=' || *f == '@') ++f;
  if (f[0] == 0 || f[1] != 0) throw nb::type_error("setpoints must be integers or floating-point numbers");
  const char kind = f[0];
  // Items counted from byte length over item size: 12 bytes of 'i' give 3 values.
  const Py_ssize_t n = view.itemsize > 0 ? view.len / view.itemsize : 0;
  auto at = [&](Py_ssize_t k) -> int32_t {
    const char* p = static_cast<const char*>(view.buf) + k * view.itemsize;
    // Clamping through long double keeps every 64-bit value in order before narrowing: uint32
    // 4000000000 becomes 2147483647.
    auto clamp = [](auto x) { return static_cast<int32_t>(std::clamp<long double>(x, INT32_MIN, INT32_MAX)); };
    switch (kind) {
      case 'b': { int8_t x; std::memcpy(&x, p, 1); return x; }
      case 'B': { uint8_t x; std::memcpy(&x, p, 1); return x; }
      case 'h': { int16_t x; std::memcpy(&x, p, 2); return x; }
      case 'H': { uint16_t x; std::memcpy(&x, p, 2); return x; }
      case 'i': { int32_t x; std::memcpy(&x, p, 4); return x; }
      case 'I': { uint32_t x; std::memcpy(&x, p, 4); return clamp(x); }
      // The width of 'l' and 'q' comes from itemsize: a 4-byte item is read as int32 and any other
      // as 8 bytes.
      case 'l': case 'q': {
        if (view.itemsize == 4) { int32_t x; std::memcpy(&x, p, 4); return x; }
        int64_t x; std::memcpy(&x, p, 8); return clamp(x);
      }
      case 'L': case 'Q': {
        if (view.itemsize == 4) { uint32_t x; std::memcpy(&x, p, 4); return clamp(x); }
        uint64_t x; std::memcpy(&x, p, 8); return clamp(x);
      }
      case 'f': case 'd': {
        double x;
        if (kind == 'f') { float y; std::memcpy(&y, p, 4); x = y; } else { std::memcpy(&x, p, 8); }
        if (std::isnan(x)) throw nb::value_error("a setpoint is not a number (NaN)");
        // nearbyint rounds in the current rounding mode, ties to even by default: 2.5 gives 2 and
        // -3.7 gives -4.
        return clamp(std::nearbyint(x));
      }
      default:
        throw nb::type_error("setpoints must be integers or floating-point numbers");
    }
  };
  // Values are converted 512 at a time into a stack array; when take returns false, the rest of
  // the buffer is never read.
  int32_t piece[512];
  for (Py_ssize_t k = 0; k < n;) {
    const Py_ssize_t len = std::min<Py_ssize_t>(512, n - k);
    for (Py_ssize_t i = 0; i < len; ++i) piece[i] = at(k + i);
    if (!take(piece, static_cast<uint32_t>(len))) return;
    k += len;
  }
}

uint32_t channel_push(nb::handle master, int channel, nb::handle values) {
  MasterObject* m = master_arg(master);
  // Converted before the lock: the cycle waits only for the copy.
  std::vector<int32_t> converted;
  // Collection stops once the vector holds EC_SETPOINT_QUEUE values; the last piece may overshoot
  // that count and is cut back below.
  read_numbers(values, [&](const int32_t* v, uint32_t n) {
    converted.insert(converted.end(), v, v + n);
    return converted.size() < EC_SETPOINT_QUEUE;
  });
  const MasterGuard guard(master.ptr(), kLockCycle);
  open_channel(m, channel);
  const uint32_t n = static_cast<uint32_t>(std::min<std::size_t>(converted.size(), EC_SETPOINT_QUEUE));
  // The count returned is whatever push reports taking, at most n.
  return m->runner.setpoints().push(channel, converted.data(), n);
}

uint64_t start_move(nb::handle master, const std::vector<int>& channels, const std::vector<double>& targets,
                    const std::vector<double>& velocity, const std::vector<double>& acceleration,
                    const std::vector<double>& jerk) {
  MasterObject* m = master_arg(master);
  const std::size_t n = channels.size();
  if (n == 0 || n > static_cast<std::size_t>(EC_SETPOINT_CHANNELS))
    throw nb::value_error("a move takes 1 to 16 channels");
  if (targets.size() != n || velocity.size() != n || acceleration.size() != n || jerk.size() != n)
    throw nb::value_error("a move takes one target and one of each limit per channel");
  // All limits are checked before the lock; the negated test also refuses NaN, for which every
  // comparison is false.
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(targets[i])) throw nb::value_error("a target must be a finite number");
    for (double limit : {velocity[i], acceleration[i], jerk[i]})
      if (!(std::isfinite(limit) && limit > 0))
        throw nb::value_error("velocity, acceleration and jerk must be positive finite numbers");
  }
  MoveRequest move;
  move.count = static_cast<int>(n);
  for (std::size_t i = 0; i < n; ++i) {
    move.channel[i] = channels[i];
    move.target[i] = targets[i];
    move.velocity[i] = velocity[i];
    move.acceleration[i] = acceleration[i];
    move.jerk[i] = jerk[i];
  }
  const MasterGuard guard(master.ptr(), kLockCycle);
  // Checked under the lock so that channels cannot close in between: each must be open and named
  // once, and its target must fit the channel's width. For 2 bytes, hi is 32767 and targets from
  // -32768 to 32767 pass.
  for (std::size_t i = 0; i < n; ++i) {
    open_channel(m, channels[i]);
    for (std::size_t k = 0; k < i; ++k)
      if (channels[k] == channels[i]) throw nb::value_error("a channel is named twice in one move");
    const SetpointChannel& c = m->runner.setpoints().channel(channels[i]);
    const double hi = static_cast<double>((int64_t{1} << (8 * c.bytes - 1)) - 1);
    if (targets[i] < -hi - 1 || targets[i] > hi)
      throw nb::value_error(("target " + std::to_string(targets[i]) + " does not fit the channel's " +
                             std::to_string(c.bytes) + " bytes").c_str());
  }
  // Tested after validation, so a bad argument is reported even when no cycle runs.
  if (!m->runner.running()) throw std::runtime_error("moves run in the cycle thread: start a velmora.Cycle first");
  // request assigns move.id, which is read only after it succeeds.
  if (!m->runner.setpoints().request(&move)) throw std::runtime_error("too many moves wait to start");
  return move.id;
}

std::string move_state(nb::handle master, uint64_t id) {
  MasterObject* m = master_arg(master);
  const MasterGuard guard(master.ptr(), kLockCycle);
  // Every state other than Running and Done reads as "cancelled".
  switch (m->runner.setpoints().state(id)) {
    case MoveState::Running: return "running";
    case MoveState::Done: return "done";
    default: return "cancelled";
  }
}

uint64_t wait_moves(nb::handle master, double timeout_s) {
  MasterObject* m = master_arg(master);
  if (std::isnan(timeout_s)) throw nb::value_error("timeout_s must be a number");
  // Negative means no limit (-1). The cap of 9e12 s is 9e18 us, which still fits in int64 (at most
  // about 9.22e18).
  const int64_t timeout_us = timeout_s < 0 ? -1 : static_cast<int64_t>(std::min(timeout_s, 9.0e12) * 1e6);
  uint64_t n = 0;
  run_core(master.ptr(), true, [&] { n = m->runner.wait_moves(timeout_us); });
  return n;
}

ImageOffsets image_offsets(nb::handle master, int position) {
  MasterObject* m = master_arg(master);
  // Positions count from 0 and the slave table is indexed from position + 1, so entry 0 is never
  // returned here.
  if (position < 0 || position >= m->storage.slave_count) throw nb::index_error("requested slave device is not available");
  const SlaveRecord& r = m->storage.slaves[static_cast<std::size_t>(position) + 1];
  const uint8_t* begin = m->storage.io_map.data();
  const uint8_t* end = begin + m->storage.io_map.size();
  // Only pointers inside the IO map give an offset; a null pointer or one outside the map gives
  // -1.
  auto offset = [&](const uint8_t* p) -> int64_t { return p && p >= begin && p < end ? p - begin : -1; };
  return ImageOffsets{offset(r.outputs), offset(r.inputs), r.output_bytes, r.input_bytes};
}

// wait_notice is a plain C function of the module, without the binding
// layer's frames around it: a thread that wakes while the interpreter
// finalizes is ended by the interpreter (pthread_exit) as it takes the
// interpreter lock back, and the forced unwinding must pass through to the
// thread's start without any frame that catches it. Nothing here owns a
// reference across the wait: the caller's arguments hold the master.
PyObject* wait_notice(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"master", "timeout_s"};
  // Two names, both positional and both required: wait_notice(master, timeout_s).
  static const Signature sig{"wait_notice", names, 2, 2, 2};
  PyObject* a[2];
  if (!parse_fast(sig, args, nargs, kwnames, a)) return nullptr;
  // Only a master whose construction finished is accepted; its runner is used below.
  if (!PyObject_TypeCheck(a[0], g_module.master_type) || !reinterpret_cast<MasterObject*>(a[0])->constructed) {
    PyErr_SetString(PyExc_TypeError, "expected a velmora master");
    return nullptr;
  }
  // PyFloat_AsDouble also takes ints and objects with __float__; it returns -1.0 with an exception
  // set when it fails.
  const double timeout_s = PyFloat_AsDouble(a[1]);
  if (timeout_s == -1.0 && PyErr_Occurred()) return nullptr;
  if (std::isnan(timeout_s)) {
    PyErr_SetString(PyExc_ValueError, "timeout_s must be a number");
    return nullptr;
  }
  // Negative: no limit; beyond what 64 bits of microseconds hold: that limit.
  constexpr double kMaxTimeoutS = 9.0e12;
  const int64_t timeout_us =
      timeout_s < 0 ? -1 : static_cast<int64_t>(std::min(timeout_s, kMaxTimeoutS) * 1e6);
  CycleRunner& runner = reinterpret_cast<MasterObject*>(a[0])->runner;
  uint64_t n = 0;
  // The interpreter lock is released only around the wait itself; parsing and building the result
  // both run while holding it.
  Py_BEGIN_ALLOW_THREADS n = runner.wait_notice(timeout_us);
  Py_END_ALLOW_THREADS
  return PyLong_FromUnsignedLongLong(n);
}

// The fastcall-with-keywords signature differs from PyCFunction, so the pointer is cast through a
// generic function type; the flags tell Python how to call it.
PyMethodDef wait_notice_def = {
    "wait_notice", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&wait_notice)),
    METH_FASTCALL | METH_KEYWORDS,
    "wait_notice(master, timeout_s)\n--\n\n"
    "Wait up to `timeout_s` (negative: without limit) for the notice of every\n"
    "`every` cycles, or the one stop gives. Returns the notices taken, 0 when none."};

}  // namespace

void bind_cycle(nb::module_& m) {
  nb::module_ c = m.def_submodule("_cycle", "The native cycle behind velmora.Cycle.");
  // The defaults given here are the values that the docstring's "0" and "-1" cases describe.
  c.def("start", &start, "master"_a, "period_ns"_a, "overlap"_a = false, "priority"_a = 0, "cpu"_a = -1,
        "timeout_us"_a = 0, "every"_a = 0, "dc"_a = false, "offset_ns"_a = 0, "shift_ns"_a = 0,
        "Start the master's cycle thread: send and receive every `period_ns`\n"
        "(priority 0: normal scheduling, else SCHED_FIFO; cpu -1: not pinned;\n"
        "timeout_us 0: the smaller of 2000 us and half the period; a notice every\n"
        "`every` cycles, 0: none). Returns the start's generation number.");
  c.def("stop", &stop, "master"_a, "Stop the master's cycle thread after its current cycle.");
  c.def("running", [](nb::handle master) { return master_arg(master)->runner.running(); }, "master"_a);
  c.def("generation", [](nb::handle master) { return master_arg(master)->runner.generation(); }, "master"_a,
        "How many times the cycle thread was started on this master.");
  c.def("wkc", [](nb::handle master) { return master_arg(master)->runner.last_wkc(); }, "master"_a,
        "The working counter of the last completed cycle.");
  c.def("stats", &stats, "master"_a, "Counts and period errors since the start or the last reset.");
  c.def("reset_stats", [](nb::handle master) { master_arg(master)->runner.reset_stats(); }, "master"_a);
  nb::class_<ChannelInfo>(c, "ChannelInfo", "A setpoint channel as the cycle thread holds it.")
      .def_ro("mode", &ChannelInfo::mode, "\"off\", \"hold\", \"stream\" or \"profile\".")
      .def_ro("value", &ChannelInfo::value, "The value written last (or to hold).")
      .def_ro("offset", &ChannelInfo::offset, "Byte offset into the IO map.")
      .def_ro("size", &ChannelInfo::size, "Bytes: 1, 2 or 4 (signed, little-endian).")
      .def_ro("queued", &ChannelInfo::queued, "Stream values waiting.")
      .def_ro("free", &ChannelInfo::free, "Room for more stream values.")
      .def_ro("underruns", &ChannelInfo::underruns, "Cycles of a stream with no value queued.")
      .def_ro("written", &ChannelInfo::written, "Cycles that wrote the channel.")
      .def_ro("move", &ChannelInfo::move, "The move it runs or ran last (0: none).")
      .def_ro("move_cycles", &ChannelInfo::move_cycles, "The cycles that move takes in all (0: none).")
      .def_ro("move_cycle", &ChannelInfo::move_cycle, "The cycles of it done so far.");
  nb::class_<ImageOffsets>(c, "ImageOffsets", "Where a slave's images lie in the master's IO map.")
      .def_ro("outputs", &ImageOffsets::outputs, "Byte offset of the outputs, -1 when they have no place.")
      .def_ro("inputs", &ImageOffsets::inputs, "Byte offset of the inputs, -1 when they have no place.")
      .def_ro("output_bytes", &ImageOffsets::output_bytes)
      .def_ro("input_bytes", &ImageOffsets::input_bytes);
  c.def("channel_open", &channel_open, "master"_a, "offset"_a, "size"_a, "value"_a = 0,
        "Open a setpoint channel: a signed little-endian integer of `size` bytes at\n"
        "`offset` into the IO map that the cycle thread writes every cycle, holding\n"
        "`value` until told otherwise. Returns the channel number.");
  c.def("channel_close", &channel_close, "master"_a, "channel"_a,
        "Close a setpoint channel: the cycle no longer writes it (a move on it ends).");
  c.def("channel_hold", &channel_hold, "master"_a, "channel"_a, "value"_a,
        "Write `value` every cycle from the next one on (ends a stream or a move).");
  c.def("channel_push", &channel_push, "master"_a, "channel"_a, "values"_a,
        "Queue setpoints, one per cycle, from a buffer of numbers (array, memoryview,\n"
        "numpy array); the channel streams them from the next cycle on, holding the\n"
        "last one (and counting an underrun) when the queue runs dry. Returns how many\n"
        "fitted in the queue.");
  c.def("channel_info", &channel_info, "master"_a, "channel"_a, "The state of a setpoint channel.");
  c.def("move", &start_move, "master"_a, "channels"_a, "targets"_a, "velocity"_a, "acceleration"_a, "jerk"_a,
        "Start a jerk-limited move of the channels to their targets from the values\n"
        "they hold (limits per channel, in units per second, s^2, s^3): the cycle thread\n"
        "plans each channel's minimum-time curve and stretches all to the longest, so\n"
        "that they start and end in the same cycle. Returns the move's id.");
  c.def("move_state", &move_state, "master"_a, "move"_a,
        "\"running\", \"done\" or \"cancelled\" (also for a move too old to be known).");
  c.def("wait_moves", &wait_moves, "master"_a, "timeout_s"_a,
        "Wait up to `timeout_s` for a move to end (or the cycle to stop); returns the\n"
        "signals taken. Several waiters share them: wait in short slices.");
  c.def("image_offsets", &image_offsets, "master"_a, "position"_a,
        "Where the images of the slave at `position` (from 0, as master.slaves) lie\n"
        "in the IO map.");
  // wait_notice is added as a bare builtin named in the _cycle module rather than through c.def,
  // so no binding-layer frames wrap it. AddObjectRef adds its own reference, and the stolen
  // objects are released when they go out of scope.
  const nb::object name = nb::steal(PyUnicode_FromString("velmora.velmora._cycle"));
  const nb::object wait = nb::steal(PyCFunction_NewEx(&wait_notice_def, nullptr, name.ptr()));
  if (!name || !wait || PyModule_AddObjectRef(c.ptr(), "wait_notice", wait.ptr()) < 0) throw nb::python_error();
}

}  // namespace velmora::py
