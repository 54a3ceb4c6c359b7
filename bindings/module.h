// Shared state and entry points of the extension module velmora.velmora.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <atomic>
#include <mutex>
#include <utility>

#include "core/master/context.h"
#include "core/master/cycle_runner.h"

namespace velmora::py {

namespace nb = nanobind;

// The locks that serialise the network operations Python threads start on
// one master (the port's own locks stay underneath). A call takes the locks
// of its kind from the core call until its results and errors have become
// Python objects; the kinds run side by side, so process data from one
// thread and mailbox traffic from another interleave datagram by datagram.
// Locks are taken in the order of the members and are recursive, so that a
// callback may call into the same master.
struct MasterLocks {
  std::recursive_mutex mailbox;  // mailbox protocols, EEPROM access, the error list
  std::recursive_mutex states;   // AL states of the slave table, raw register access
  std::recursive_mutex cycle;    // process data: the index stack and the IO map exchange,
                                 // the slaves' output and input images
  // Set by close() while it waits for the calls in flight: a mailbox
  // service waiting for its slave ends at once (and tells the slave).
  std::atomic<bool> closing{false};
};
enum LockScope : unsigned {
  kLockMailbox = 1,
  kLockStates = 2,
  kLockCycle = 4,
  // Opening, closing and (re)building the tables exclude every other call.
  kLockAll = kLockMailbox | kLockStates | kLockCycle,
};

// The master object: every table of one master, embedded.
struct MasterObject {
  PyObject_HEAD
  MasterStorage storage;        // constructed in tp_new, destroyed in tp_dealloc
  MasterLocks locks;            // likewise
  int32_t* settings_view[2];    // this master's sdo_read_timeout and sdo_write_timeout
  int32_t sdo_read_timeout;
  int32_t sdo_write_timeout;
  int8_t always_release_gil;
  uint8_t context_initialized;
  bool constructed;
  // The _CallbackData objects the slave records' configuration hooks point
  // at, kept alive here for as long as the records refer to them.
  std::array<PyObject*, EC_MAXSLAVE> hook_data;
  // The native cycle of velmora.Cycle (velmora.velmora._cycle), on the
  // tables above and the cycle lock; constructed in tp_new, destroyed in
  // tp_dealloc. While it runs its thread owns the index stack: the process
  // data methods and the calls that rebuild the tables refuse, and close()
  // stops it first.
  CycleRunner runner;
};

// A slave object: a view of one entry of its master's slave table.
struct SlaveObject {
  PyObject_HEAD
  PyObject* master;                 // _master: the owning master, or None
  MasterContext* context;           // null until a master set the object up
  SlaveRecord* record;
  int32_t** masters_settings;       // the master's settings_view
  int32_t pos;                      // table index, 1 = first slave
  PyObject* cd;                     // _cd: a _CallbackData or None
  PyObject* emcy_callbacks;         // _emcy_callbacks
  PyObject* odlist;                 // capsule of the ODList that od fills, made at the first od
};

// The record handed to the configuration hooks of a slave.
struct CallbackDataObject {
  PyObject_HEAD
  PyObject* slave;
  PyObject* func;
  PyObject* exc_raised;
  PyObject* exc_info;
};

struct ModuleState {
  PyObject* module = nullptr;  // the module lives as long as the process
  PyTypeObject* master_type = nullptr;
  PyTypeObject* settings_type = nullptr;
  PyTypeObject* timeouts_type = nullptr;
  PyTypeObject* slave_type = nullptr;
  PyTypeObject* callback_data_type = nullptr;
  // Names of the methods called by lookup (so that subclasses may override
  // them), interned at import and kept for the life of the process.
  PyObject* append = nullptr;
  PyObject* check_context_is_initialized = nullptr;
  PyObject* check_release_gil = nullptr;
  PyObject* debug = nullptr;
  PyObject* get_slave = nullptr;
  PyObject* fprd = nullptr;                     // "_fprd"
  PyObject* fpwr = nullptr;                     // "_fpwr"
  PyObject* get_watchdog_divider_ns = nullptr;  // "_get_watchdog_divider_ns"
  PyObject* get_max_watchdog_time = nullptr;
  PyObject* from_bytes = nullptr;
  PyObject* to_bytes = nullptr;
  PyObject* warn = nullptr;
  // Arguments of int.from_bytes and int.to_bytes.
  PyObject* little = nullptr;
  PyObject* signed_ = nullptr;  // "signed"
};
extern ModuleState g_module;

// Stores `value` in a reference field of one of our objects and drops the
// reference the field held before, after the store, so that whatever the
// old object's destruction runs already sees the new value. The fields are
// raw pointers only because the GC protocol (traverse, clear) visits them.
inline void replace_ref(PyObject*& slot, nb::object value) {
  PyObject* old = slot;
  slot = value.release().ptr();
  Py_XDECREF(old);
}

// The docstring of a method that has no text of its own: only the signature
// line that inspect.signature() and help() read, e.g.
// VM_SIGNATURE("_get_slave($self, /, pos)"). $self is the bound object.
#define VM_SIGNATURE(signature) signature "\n--\n\n"

// A module-level name looked up at call time (borrowed reference or null with
// NameError set).
PyObject* module_global(const char* name);

// Creates a heap type from `type_def`, keeps it in `*slot` for the life of
// the process and adds it to the module as `name`.
bool add_type(PyObject* module, PyType_Spec* type_def, const char* name, PyTypeObject** slot);
// __reduce__ of the types whose state is native data: TypeError.
PyObject* refuse_default_pickle(PyObject* self, PyObject* unused);

bool add_master_type(PyObject* module);
bool add_settings_types(PyObject* module);
bool add_slave_types(PyObject* module);
bool add_od_types(PyObject* module);
// CdefSlave._get_od: the slave's object list, one CdefCoeObject per object.
PyObject* slave_get_od(PyObject* self, PyObject* unused);
bool add_module_functions(PyObject* module);

// Raises the exception that matches one error entry (always returns null).
PyObject* raise_error_entry(const ErrorEntry& entry);
// The exception object for an entry, as the draining of the error list makes
// them; null with the error set when building it failed.
nb::object exception_for_entry(const ErrorEntry& entry);
// Calls a module-level class with `args` (a tuple; null when building it
// failed, which is then passed on) and `kwargs`; null with the error set on
// failure.
nb::object call_module_class(const char* name, nb::handle args, nb::handle kwargs = nb::handle());
// Raises the exception instance `exc` (null when building it failed, with the
// error set). Always returns null.
PyObject* raise_instance(nb::object exc);
// Raises module-level exception class `name` called with `args` and
// `kwargs`. Always returns null.
PyObject* raise_module_exception(const char* name, nb::handle args, nb::handle kwargs = nb::handle());

// Runs `body` without the interpreter lock when `release` is set, holding a
// reference to `owner` meanwhile.
template <class F>
void run_core(PyObject* owner, bool release, F&& body) {
  if (!release) {
    body();
    return;
  }
  // Dropped after the lock is taken back.
  const nb::object keep = nb::borrow(owner);
  Py_BEGIN_ALLOW_THREADS body();
  Py_END_ALLOW_THREADS
}

// How a mailbox service run by run_mailbox ended.
enum class MailboxRun { kDone, kSignalled, kClosing };

// The hook behind MasterContext::mbx_cancel for one service: the master's
// closing flag, and in the main thread the interpreter's pending signals
// (PyErr_CheckSignals, at most every 20 ms, with the interpreter lock taken
// back for it where the service released it). An exception a signal handler
// raises stays set for the caller.
struct MailboxWatch {
  MasterLocks* locks = nullptr;
  bool main_thread = false;
  int64_t next_check_ns = 0;
  bool signalled = false;
  bool closing = false;
  static bool cancel(void* user);
};
// The master's locks of a master object (null for anything else).
MasterLocks* master_locks(PyObject* master);
bool in_main_thread();

// Runs the mailbox service `body` (under the caller's mailbox lock) with
// run_core, with `context`'s mbx_cancel answering for Ctrl-C and close().
// kSignalled: the exception of the signal handler is set.
template <class F>
MailboxRun run_mailbox(PyObject* owner, PyObject* master, MasterContext* context, bool release, F&& body) {
  MailboxWatch watch;
  watch.locks = master_locks(master);
  watch.main_thread = in_main_thread();
  context->mbx_cancel = &MailboxWatch::cancel;
  context->mbx_cancel_user = &watch;
  run_core(owner, release, std::forward<F>(body));
  context->mbx_cancel = nullptr;
  context->mbx_cancel_user = nullptr;
  if (watch.signalled) return MailboxRun::kSignalled;
  return watch.closing ? MailboxRun::kClosing : MailboxRun::kDone;
}

// Holds the locks of `scope` of a master (a CdefMaster, or a slave's
// master; anything else holds nothing) for its lifetime. Constructed with
// the interpreter lock held; a lock that is busy is waited for without it.
class MasterGuard {
 public:
  MasterGuard(PyObject* master, unsigned scope);
  ~MasterGuard();
  MasterGuard(const MasterGuard&) = delete;
  MasterGuard& operator=(const MasterGuard&) = delete;

 private:
  MasterLocks* locks_ = nullptr;
  unsigned scope_ = 0;
};

// RuntimeError when a velmora.Cycle runs on `master` (which `what` would
// disturb). True when none runs.
bool check_no_runner(PyObject* master, const char* what);
// RuntimeError when the IO map of `master` holds the other layout than the
// exchange `what` (overlapping or not) needs. True when it matches or no
// layout was built.
bool check_layout(PyObject* master, bool overlap, const char* what);
// Stops the runner of `master` when it runs, waiting for its thread
// without the interpreter lock (the thread may be waiting for the cycle
// lock of a thread that waits for the interpreter lock).
void stop_runner(PyObject* master);

// "ORVEX Network interface is not initialized ..." unless the master is open.
// Calls the method by lookup, so subclasses may override it.
bool check_open(PyObject* master);
// The master argument of the private native helpers (velmora.Cycle,
// velmora.dc, velmora.supervise): TypeError unless `master` is a
// constructed master; open_master_arg also raises unless it is open.
MasterObject* master_arg(nanobind::handle master);
MasterObject* open_master_arg(nanobind::handle master);
// 1: run the core call without the interpreter lock, 0: keep it, -1: error.
int release_gil_decision(PyObject* master, PyObject* release_gil);

}  // namespace velmora::py
