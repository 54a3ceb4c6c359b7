// velmora.velmora._cycle: the native cycle behind velmora.Cycle. The runner
// is part of the master object (MasterObject::runner, on the master's
// tables and its cycle lock), so it lives exactly as long as the master;
// each function takes the master. Starting and stopping wait without the
// interpreter lock: the runner's thread may be waiting for the cycle lock
// of a Python thread that waits for the interpreter lock.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "core/master/cycle_runner.h"
#include "convert.h"
#include "module.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace velmora::py {
namespace {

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

uint64_t start(nb::handle master, int64_t period_ns, bool overlap, int priority, int cpu, int timeout_us,
               uint32_t every, bool dc, int64_t offset_ns, int64_t shift_ns) {
  MasterObject* m = master_arg(master);
  // Deadlines are nanoseconds in 64 bits: periods and phases are kept far
  // from where they would overflow.
  if (period_ns <= 0 || period_ns > kMaxPeriodNs) throw nb::value_error("the period must be positive and at most 60 s");
  if (offset_ns < -kMaxPeriodNs || offset_ns > kMaxPeriodNs || shift_ns < -kMaxPeriodNs || shift_ns > kMaxPeriodNs)
    throw nb::value_error("offset_ns and shift_ns must lie within 60 s either way");
  if (timeout_us < 0) throw nb::value_error("timeout_us must not be negative");
  if (cpu < -1) throw nb::value_error("cpu must not be negative");
  if (!check_open(master.ptr())) throw nb::python_error();
  if (m->runner.running()) throw std::runtime_error("a velmora.Cycle runs on this master already");
  const GroupRecord& g = m->storage.groups[0];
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
  ThreadStart r = ThreadStart::Failed;
  run_core(master.ptr(), true, [&] { r = m->runner.start(s); });
  if (r != ThreadStart::Started) refuse_start(r, s);
  return m->runner.generation();
}

void stop(nb::handle master) {
  master_arg(master);
  stop_runner(master.ptr());
}

nb::dict stats(nb::handle master) {
  const CycleRunner& r = master_arg(master)->runner;
  const PeriodHistogram& h = r.period_errors();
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

// wait_notice is a plain C function of the module, without the binding
// layer's frames around it: a thread that wakes while the interpreter
// finalizes is ended by the interpreter (pthread_exit) as it takes the
// interpreter lock back, and the forced unwinding must pass through to the
// thread's start without any frame that catches it. Nothing here owns a
// reference across the wait: the caller's arguments hold the master.
PyObject* wait_notice(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"master", "timeout_s"};
  static const Signature sig{"wait_notice", names, 2, 2, 2};
  PyObject* a[2];
  if (!parse_fast(sig, args, nargs, kwnames, a)) return nullptr;
  if (!PyObject_TypeCheck(a[0], g_module.master_type) || !reinterpret_cast<MasterObject*>(a[0])->constructed) {
    PyErr_SetString(PyExc_TypeError, "expected a velmora master");
    return nullptr;
  }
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
  Py_BEGIN_ALLOW_THREADS n = runner.wait_notice(timeout_us);
  Py_END_ALLOW_THREADS
  return PyLong_FromUnsignedLongLong(n);
}

PyMethodDef wait_notice_def = {
    "wait_notice", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&wait_notice)),
    METH_FASTCALL | METH_KEYWORDS,
    "wait_notice(master, timeout_s)\n--\n\n"
    "Wait up to `timeout_s` (negative: without limit) for the notice of every\n"
    "`every` cycles, or the one stop gives. Returns the notices taken, 0 when none."};

}  // namespace

void bind_cycle(nb::module_& m) {
  nb::module_ c = m.def_submodule("_cycle", "The native cycle behind velmora.Cycle.");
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
  const nb::object name = nb::steal(PyUnicode_FromString("velmora.velmora._cycle"));
  const nb::object wait = nb::steal(PyCFunction_NewEx(&wait_notice_def, nullptr, name.ptr()));
  if (!name || !wait || PyModule_AddObjectRef(c.ptr(), "wait_notice", wait.ptr()) < 0) throw nb::python_error();
}

}  // namespace velmora::py
