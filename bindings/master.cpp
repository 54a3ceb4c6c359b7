// CdefMaster: the master object, opening and closing the network interface,
// and the rule that decides about releasing the interpreter lock.
#include <chrono>
#include <new>

#include "convert.h"
#include "core/config/config_init.h"
#include "core/config/dc.h"
#include "core/config/iomap.h"
#include "core/master/cycle_runner.h"
#include "core/master/processdata.h"
#include "core/link/port.h"
#include "core/mailbox/error_ops.h"
#include "core/master/state.h"
#include "module.h"

namespace velmora::py {
namespace {

// This cast is only valid for objects whose type is CdefMaster or a subclass; the callers below
// check that with PyObject_TypeCheck first.
MasterObject* as_master(PyObject* self) { return reinterpret_cast<MasterObject*>(self); }

// Takes no arguments. The members are built in place in memory from tp_alloc. `constructed` is set
// before any step that can fail, so when `self` is dropped on an error path, master_dealloc finds
// the members and destroys them.
PyObject* master_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"__cinit__", nullptr, 0, 0, 0};
  if (!parse_arguments(sig, args, kwargs, nullptr)) return nullptr;
  nb::object self = nb::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  MasterObject* m = as_master(self.ptr());
  new (&m->storage) MasterStorage();
  new (&m->locks) MasterLocks();
  // The runner keeps pointers to the context and to the cycle lock, so storage and locks must be
  // constructed before it.
  new (&m->runner) CycleRunner(&m->storage.context, &m->locks.cycle);
  m->constructed = true;
  ecx_init_context(&m->storage);
  // Only a subclass with an instance dictionary can hold `slaves`; the bare
  // extension type therefore cannot be instantiated.
  if (PyObject_SetAttrString(self.ptr(), "slaves", Py_None) < 0) return nullptr;
  // Both SDO timeouts start at 700000; the setters in the method table change them later.
  m->sdo_read_timeout = 700000;
  m->sdo_write_timeout = 700000;
  PyObject* settings = module_global("settings");
  if (!settings) return nullptr;
  // `always_release_gil` is copied from the module's `settings` once, here. Later changes to
  // `settings` do not reach an existing master; its own setter does.
  const nb::object flag = nb::steal(PyObject_GetAttrString(settings, "always_release_gil"));
  int8_t release = 0;
  if (!flag || !to_int8(flag.ptr(), &release)) return nullptr;
  m->always_release_gil = release;
  // Slave objects get this array as `masters_settings`, so they read the master's current timeouts
  // through pointers rather than copies taken at creation.
  m->settings_view[0] = &m->sdo_read_timeout;
  m->settings_view[1] = &m->sdo_write_timeout;
  // The master stays closed (0) until master_open succeeds; check_open refuses every core call
  // until then.
  m->context_initialized = 0;
  return self.release().ptr();
}

// The hook references are only visited once the members exist. The type is visited because each
// instance holds a reference to it, which master_dealloc gives back.
int master_traverse(PyObject* self, visitproc visit, void* arg) {
  MasterObject* m = as_master(self);
  if (m->constructed)
    for (PyObject* o : m->hook_data) Py_VISIT(o);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

// Py_CLEAR sets each slot to null, so calling this again from master_dealloc after the collector
// already cleared the object does nothing.
int master_clear(PyObject* self) {
  MasterObject* m = as_master(self);
  if (m->constructed)
    for (PyObject*& o : m->hook_data) Py_CLEAR(o);
  return 0;
}

// The object is untracked before it is cleared, so the collector never visits it half torn down.
// The runner is destroyed before storage and locks because it points into both. The type reference
// goes last because tp_free is read from it.
void master_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  master_clear(self);
  MasterObject* m = as_master(self);
  if (m->constructed) {
    // Nothing can have a runner going here: whatever started it held a
    // reference to the master until it stopped it.
    m->runner.~CycleRunner();
    // The adapters of a master nobody can reach any more are given back.
    ecx_port_close(&m->storage.port);
    m->storage.~MasterStorage();
    m->locks.~MasterLocks();
    m->constructed = false;
  }
  type->tp_free(self);
  Py_DECREF(type);
}

// name.encode("utf8"), which must give bytes.
nb::object encode_name(PyObject* name) {
  // A subclass of str whose encode returns something other than bytes gets a TypeError. An empty
  // object is also returned when encode itself fails.
  nb::object encoded = nb::steal(PyObject_CallMethod(name, "encode", "s", "utf8"));
  if (encoded && !PyBytes_Check(encoded.ptr())) {
    PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(encoded.ptr())->tp_name);
    return nb::object();
  }
  return encoded;
}

// The names are encoded before any lock is taken, so a bad argument fails without touching the
// port. An absent or None `ifname_red` opens a single port.
PyObject* master_open(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"ifname", "ifname_red"};
  static const Signature sig{"open", names, 2, 2, 1};
  PyObject* a[2];
  if (!parse_arguments(sig, args, kwargs, a)) return nullptr;
  if (!check_no_runner(self, "open")) return nullptr;
  MasterObject* m = as_master(self);
  const nb::object name = encode_name(a[0]);
  if (!name) return nullptr;
  nb::object name_red;
  if (a[1] && a[1] != Py_None) {
    name_red = encode_name(a[1]);
    if (!name_red) return nullptr;
  }
  // Holding every lock means no other call is using the port while it is closed and reopened.
  const MasterGuard guard(self, kLockAll);
  Port& port = m->storage.port;
  // An open master is closed before it opens again, so no handle is lost;
  // when the new open fails the master is then closed, not open.
  if (port.link || (port.secondary && port.secondary->link)) {
    ecx_port_close(&port);
    m->context_initialized = 0;
  }
  int ok;
  if (!name_red) {
    ok = ecx_port_open(&port, PyBytes_AS_STRING(name.ptr()), 0);
  } else {
    ok = ecx_port_open_redundant(&port, &m->storage.secondary, PyBytes_AS_STRING(name.ptr()),
                                 PyBytes_AS_STRING(name_red.ptr()));
  }
  if (!ok) {
    // A failed open can leave the primary link set; closing it leaves the master fully closed. %S
    // formats the interface name with str().
    if (port.link) ecx_port_close(&port);
    const nb::object msg = nb::steal(PyUnicode_FromFormat("could not open interface %S", a[0]));
    if (msg) PyErr_SetObject(PyExc_ConnectionError, msg.ptr());
    return nullptr;
  }
  // Only from here on does check_open let core calls through.
  m->context_initialized = 1;
  Py_RETURN_NONE;
}

// The guard is taken inside the loop, after stop_runner, so the runner is never stopped while this
// thread holds the cycle lock. The `closing` flag makes MailboxWatch::cancel abort waiting mailbox
// services, which then let go of their locks.
PyObject* master_close(PyObject* self, PyObject*) {
  MasterObject* m = as_master(self);
  // Closed from here on: no new call starts, no cycle either; a mailbox
  // service waiting for its slave gives up.
  m->context_initialized = 0;
  m->locks.closing.store(true);
  for (;;) {
    // A running cycle ends first (after the exchange it is in): its thread
    // waits for answers without any of the locks below.
    stop_runner(self);
    // Waits for the calls in flight: no link is closed under a thread using it.
    const MasterGuard guard(self, kLockAll);
    // A cycle that was starting while the last one stopped: stop it too.
    if (m->runner.running()) continue;
    ecx_port_close(&m->storage.port);
    // No call is in flight: the fibers' stacks go back until a batch of
    // the master opened again needs them.
    ecx_batch_release(&m->storage.batch);
    // The flag is cleared only once the port is closed, so the master can be opened again
    // afterwards.
    m->locks.closing.store(false);
    Py_RETURN_NONE;
  }
}

// Raises NetworkInterfaceNotOpenError, looked up among the module's globals, unless the interface
// is open. check_open calls this directly when no subclass overrides it.
PyObject* master_check_context(PyObject* self, PyObject*) {
  if (as_master(self)->context_initialized) Py_RETURN_NONE;
  PyObject* cls = module_global("NetworkInterfaceNotOpenError");
  if (!cls) return nullptr;
  PyErr_SetString(cls,
                  "ORVEX Network interface is not initialized or has been closed. Call "
                  "Master.open() first");
  return nullptr;
}

// The built-in rule: None -> the master's always_release_gil, else the
// argument as an 8-bit integer.
PyObject* builtin_release_rule(PyObject* self, PyObject* release_gil) {
  // For example, None on a master whose always_release_gil is 1 returns 1; a value given
  // explicitly is returned as its 8-bit conversion.
  if (release_gil == Py_None) return PyLong_FromLong(as_master(self)->always_release_gil);
  int8_t v;
  if (!to_int8(release_gil, &v)) return nullptr;
  return PyLong_FromLong(v);
}

// This is the Python-visible rule. release_gil_decision skips calling it while builtin_method
// shows that no subclass has replaced it.
PyObject* master_check_release_gil(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"release_gil"};
  static const Signature sig{"check_release_gil", names, 1, 1, 1};
  PyObject* a[1];
  if (!parse_arguments(sig, args, kwargs, a)) return nullptr;
  return builtin_release_rule(self, a[0]);
}

PyObject* get_context_initialized(PyObject* self, PyObject*) {
  return PyLong_FromLong(as_master(self)->context_initialized);
}

// One getter and one setter are instantiated per timeout field through the member pointer. Neither
// takes a lock.
template <int32_t MasterObject::*Field>
PyObject* get_timeout(PyObject* self, PyObject*) {
  return PyLong_FromLong(as_master(self)->*Field);
}

template <int32_t MasterObject::*Field>
PyObject* set_timeout(PyObject* self, PyObject* value) {
  // A value that to_int32 rejects leaves the field unchanged and returns the converter's error.
  int32_t v;
  if (!to_int32(value, &v)) return nullptr;
  as_master(self)->*Field = v;
  Py_RETURN_NONE;
}

PyObject* get_always_release_gil(PyObject* self, PyObject*) {
  return PyLong_FromLong(as_master(self)->always_release_gil);
}

PyObject* set_always_release_gil(PyObject* self, PyObject* value) {
  int8_t v;
  if (!to_int8(value, &v)) return nullptr;
  as_master(self)->always_release_gil = v;
  Py_RETURN_NONE;
}

// ---- enumeration and states ----

bool check(PyObject* self) { return check_open(self); }
// The address stays fixed for the master's lifetime, because the storage is built in place inside
// the object.
MasterContext* context_of(PyObject* self) { return &as_master(self)->storage.context; }

// `pos` counts from 0, while slave records count from 1; record 0 is the all-slaves entry that
// _get_state reads. For example, pos 0 creates a slave constructed with 1 and bound to slaves[1].
PyObject* get_slave(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"pos"};
  static const Signature sig{"_get_slave", names, 1, 1, 1};
  PyObject* a[1];
  if (!parse_arguments(sig, args, kwargs, a)) return nullptr;
  int32_t pos;
  if (!to_int32(a[0], &pos)) return nullptr;
  MasterObject* m = as_master(self);
  if (pos < 0 || pos >= m->storage.slave_count) {
    PyErr_SetString(PyExc_IndexError, "requested slave device is not available");
    return nullptr;
  }
  nb::object slave = nb::steal(
      PyObject_CallFunction(reinterpret_cast<PyObject*>(g_module.slave_type), "i", pos + 1));
  if (!slave) return nullptr;
  SlaveObject* s = reinterpret_cast<SlaveObject*>(slave.ptr());
  s->context = &m->storage.context;
  // The slave holds a strong reference to the master, so the context, record and settings pointers
  // set here stay valid as long as the slave lives.
  replace_ref(s->master, nb::borrow(self));
  s->record = &m->storage.slaves[static_cast<std::size_t>(pos) + 1];
  s->masters_settings = m->settings_view;
  return slave.release().ptr();
}

// The GIL decision is made before the open check, so an override of check_release_gil runs even on
// a closed master. A missing `usetable` counts as 0.
PyObject* config_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"usetable", "release_gil"};
  static const Signature sig{"config_init", names, 1, 2, 0};
  PyObject* a[2];
  if (!parse_arguments(sig, args, kwargs, a)) return nullptr;
  const int release = release_gil_decision(self, a[1] ? a[1] : Py_None);
  if (release < 0 || !check(self) || !check_no_runner(self, "config_init")) return nullptr;
  uint8_t usetable = 0;
  if (a[0] && !to_uint8(a[0], &usetable)) return nullptr;
  MasterContext* c = context_of(self);
  int found = 0;
  const MasterGuard guard(self, kLockAll);
  // The list is replaced only while this call holds the master, and filled
  // before it is put in place: two calls at once each leave a list of their
  // own, never one list with both enumerations in it.
  const nb::object slaves = nb::steal(PyList_New(0));
  // `slaves` is emptied before enumerating, so a failure later in this call leaves an empty list
  // rather than slave objects bound to records that are about to be rewritten.
  if (!slaves || PyObject_SetAttrString(self, "slaves", slaves.ptr()) < 0) return nullptr;
  // The records are rewritten, so every setpoint channel is closed and every hook reference is
  // dropped before the core call.
  as_master(self)->runner.setpoints().close_all();
  // The new enumeration zeroes every record, hooks included.
  for (PyObject*& o : as_master(self)->hook_data) replace_ref(o, nb::object());
  // Every lock is held while the GIL may be released, so no other call sees the records half
  // written.
  run_core(self, release != 0, [&] { found = ecx_config_init(c, usetable != 0); });
  if (found > 0) {
    const nb::object filled = nb::steal(PyList_New(0));
    if (!filled) return nullptr;
    // The list length comes from the core's slave count, not from `found`. Each entry is built
    // through the `_get_slave` method by name, so a subclass override is used. For example, a
    // count of 3 gives slaves for records 1 to 3.
    const int count = *c->slave_count;
    for (int i = 0; i < count; ++i) {
      const nb::object index = nb::steal(PyLong_FromLong(i));
      if (!index) return nullptr;
      const nb::object slave = nb::steal(PyObject_CallMethodOneArg(self, g_module.get_slave, index.ptr()));
      if (!slave) return nullptr;
      if (PyList_Append(filled.ptr(), slave.ptr()) < 0) return nullptr;
    }
    if (PyObject_SetAttrString(self, "slaves", filled.ptr()) < 0) return nullptr;
  }
  return PyLong_FromLong(found);
}

PyObject* read_state(PyObject* self, PyObject*) {
  if (!check(self)) return nullptr;
  const MasterGuard guard(self, kLockStates);
  // The states lock keeps this from running during a state_check or write_state. The core's result
  // is passed through unchanged.
  return PyLong_FromLong(ecx_read_state(context_of(self)));
}

PyObject* write_state(PyObject* self, PyObject*) {
  if (!check(self)) return nullptr;
  const MasterGuard guard(self, kLockStates);
  return PyLong_FromLong(ecx_write_state(context_of(self), 0));
}

PyObject* state_check(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"expected_state", "timeout"};
  static const Signature sig{"state_check", names, 2, 2, 1};
  PyObject* a[2];
  if (!parse_arguments(sig, args, kwargs, a)) return nullptr;
  // Without `timeout` the check uses 50000. The expected state is cut to 16 bits, so 0x10008 is
  // sent as 8.
  int32_t expected, timeout = 50000;
  if (!to_int32(a[0], &expected) || !check(self)) return nullptr;
  if (a[1] && !to_int32(a[1], &timeout)) return nullptr;
  const MasterGuard guard(self, kLockStates);
  return PyLong_FromLong(
      ecx_state_check(context_of(self), 0, static_cast<uint16_t>(expected), timeout));
}

// config_init rewrites the records under every lock; the cycle lock is the
// one nothing holds for long (a state_check holds the states lock).
PyObject* get_state(PyObject* self, PyObject*) {
  // Record 0 holds the state for all slaves. The cycle lock keeps this read from interleaving with
  // config_init, which holds every lock.
  const MasterGuard guard(self, kLockCycle);
  return PyLong_FromLong(as_master(self)->storage.slaves[0].state);
}

PyObject* set_state(PyObject* self, PyObject* value) {
  uint16_t v;
  if (!to_uint16(value, &v)) return nullptr;
  const MasterGuard guard(self, kLockCycle);
  as_master(self)->storage.slaves[0].state = v;
  Py_RETURN_NONE;
}

// The flag is read and written in the context without any lock.
PyObject* get_manual_state_change(PyObject* self, PyObject*) {
  return PyLong_FromLong(context_of(self)->manualstatechange);
}

PyObject* set_manual_state_change(PyObject* self, PyObject* value) {
  int32_t v;
  if (!to_int32(value, &v)) return nullptr;
  context_of(self)->manualstatechange = v;
  Py_RETURN_NONE;
}

// Drains the core's error queue under the mailbox lock. Each entry becomes an exception instance
// that is collected, not raised. With an empty queue the result is an empty list.
PyObject* collect_mailbox_errors(PyObject* self, PyObject*) {
  nb::object result = nb::steal(PyList_New(0));
  if (!result) return nullptr;
  const MasterGuard guard(self, kLockMailbox);
  ErrorEntry entry;
  while (ecx_pop_error(context_of(self), &entry)) {
    const nb::object exc = exception_for_entry(entry);
    if (!exc || PyList_Append(result.ptr(), exc.ptr()) < 0) return nullptr;
  }
  return result.release().ptr();
}

// ---- mapping and process data ----

// Re-raises the first exception a slave's configuration callback left in its
// _CallbackData during the mapping.
bool reraise_callback_exception(PyObject* self) {
  // The first slave whose `_cd` reports exc_raised decides the error. A `_cd` of None is skipped;
  // any other value must be a _CallbackData, or a type error results.
  const nb::object slaves = nb::steal(PyObject_GetAttrString(self, "slaves"));
  if (!slaves) return false;
  const nb::object it = nb::steal(PyObject_GetIter(slaves.ptr()));
  if (!it) return false;
  while (const nb::object slave = nb::steal(PyIter_Next(it.ptr()))) {
    const nb::object cd = nb::steal(PyObject_GetAttrString(slave.ptr(), "_cd"));
    if (!cd) return false;
    if (cd.is_none()) continue;
    if (!check_instance_or_none(cd.ptr(), g_module.callback_data_type)) return false;
    const CallbackDataObject* data = reinterpret_cast<const CallbackDataObject*>(cd.ptr());
    const int raised = data->exc_raised ? PyObject_IsTrue(data->exc_raised) : 0;
    if (raised < 0) return false;
    if (!raised) continue;
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;  // borrowed from exc_info
    // exc_info must be a 3-tuple; otherwise PyArg_ParseTuple sets the error and the mapping fails
    // with it.
    if (!PyArg_ParseTuple(data->exc_info, "OOO", &type, &value, &tb)) return false;
    if (type == Py_None || !PyExceptionClass_Check(type)) {
      PyErr_SetString(PyExc_TypeError, "a configuration callback failed without an exception");
    } else {
      // PyErr_Restore takes over the references it is given.
      PyErr_Restore(Py_NewRef(type), Py_NewRef(value), tb == Py_None ? nullptr : Py_NewRef(tb));
    }
    return false;
  }
  // The loop also ends when PyIter_Next fails, and it looks the same as the end of the list; the
  // pending error tells the two cases apart.
  return !PyErr_Occurred();
}

// The checks run in order: callback exceptions, a debug log of the size, then mailbox errors
// raised as ConfigMapError with their list, and last the IO map capacity.
PyObject* finish_mapping(PyObject* self, int size) {
  if (!reraise_callback_exception(self)) return nullptr;
  PyObject* logger = module_global("logger");
  if (!logger) return nullptr;
  const nb::object message = nb::steal(PyUnicode_FromFormat("io map size: %d", size));
  if (!message) return nullptr;
  const nb::object logged = nb::steal(PyObject_CallMethodOneArg(logger, g_module.debug, message.ptr()));
  if (!logged) return nullptr;
  const nb::object errors = nb::steal(PyObject_CallMethod(self, "_collect_mailbox_errors", nullptr));
  if (!errors) return nullptr;
  const Py_ssize_t n = PyObject_Length(errors.ptr());
  if (n < 0) return nullptr;
  // raise_module_exception always returns nullptr after setting ConfigMapError, or after leaving
  // the error from building it.
  if (n > 0) return raise_module_exception("ConfigMapError", nb::steal(PyTuple_Pack(1, errors.ptr())));
  const MasterStorage& st = as_master(self)->storage;
  // For example, with a capacity of 4096, a size of 5000 fails. So does a size of 100 when group 0
  // ended with no segments. A size of 0 passes.
  const std::size_t capacity = st.io_map.size();
  // The core leaves a map that does not fit without segments.
  if (static_cast<std::size_t>(size) > capacity || (size > 0 && st.groups[0].segment_count == 0)) {
    PyErr_Format(PyExc_ValueError,
                 "the process data of the slaves needs an IO map of %d bytes; the master holds "
                 "%zu: no process data will be exchanged",
                 size, capacity);
    return nullptr;
  }
  return PyLong_FromLong(size);
}

// `Overlap` selects both the core mapping function and the name used in the running-cycle error.
template <bool Overlap>
PyObject* config_map(PyObject* self, PyObject*) {
  // The mapping moves the process images, so it is refused while a Cycle runs; every lock is then
  // held across the core call.
  if (!check(self) || !check_no_runner(self, Overlap ? "config_overlap_map" : "config_map")) return nullptr;
  const MasterGuard guard(self, kLockAll);
  MasterStorage& st = as_master(self)->storage;
  // The images move: setpoint channels at offsets of the old map end.
  as_master(self)->runner.setpoints().close_all();
  const int size = Overlap ? ecx_config_overlap_map(&st.context, st.io_map.data(), st.io_map.size())
                           : ecx_config_map(&st.context, st.io_map.data(), st.io_map.size());
  return finish_mapping(self, size);
}

// Rewrites the DC fields of the tables that the cycle reads: takes every lock.
PyObject* config_dc(PyObject* self, PyObject*) {
  // Refused while a Cycle runs; every lock is held because the cycle reads the DC fields this
  // rewrites.
  if (!check(self) || !check_no_runner(self, "config_dc")) return nullptr;
  const MasterGuard guard(self, kLockAll);
  return PyLong_FromLong(ecx_config_dc(context_of(self)));
}

// The process data methods take the vectorcall convention: they run every cycle.
PyObject* send_processdata(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"release_gil"};
  static const Signature sig{"send_processdata", names, 0, 1, 0};
  PyObject* a[1];
  if (!parse_fast(sig, args, nargs, kwnames, a)) return nullptr;
  const int release = release_gil_decision(self, a[0] ? a[0] : Py_None);
  if (release < 0 || !check(self)) return nullptr;
  MasterContext* c = context_of(self);
  int r = 0;
  // Before the lock: a thread holding the cycle lock while it waits for
  // the interpreter lock would hold the runner's thread up.
  if (!check_no_runner(self, "send_processdata")) return nullptr;
  const MasterGuard guard(self, kLockCycle);
  if (!check_layout(self, false, "send_processdata")) return nullptr;
  run_core(self, release != 0, [&] { r = ecx_send_processdata(c, 0); });
  return PyLong_FromLong(r);
}

PyObject* send_overlap_processdata(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  static const char* const names[] = {"release_gil"};
  static const Signature sig{"send_overlap_processdata", names, 0, 1, 0};
  PyObject* a[1];
  if (!parse_fast(sig, args, nargs, kwnames, a)) return nullptr;
  if (!check(self)) return nullptr;
  // Here `release_gil` is taken by truth value only. A missing argument means 0 without consulting
  // always_release_gil or check_release_gil, unlike send_processdata.
  const int release = a[0] ? PyObject_IsTrue(a[0]) : 0;
  if (release < 0) return nullptr;
  MasterContext* c = context_of(self);
  int r = 0;
  // Before the lock: a thread holding the cycle lock while it waits for
  // the interpreter lock would hold the runner's thread up.
  if (!check_no_runner(self, "send_overlap_processdata")) return nullptr;
  const MasterGuard guard(self, kLockCycle);
  if (!check_layout(self, true, "send_overlap_processdata")) return nullptr;
  run_core(self, release != 0, [&] { r = ecx_send_processdata(c, 1); });
  return PyLong_FromLong(r);
}

PyObject* receive_processdata(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  static const char* const names[] = {"timeout", "release_gil"};
  static const Signature sig{"receive_processdata", names, 1, 2, 0};
  PyObject* a[2];
  if (!parse_fast(sig, args, nargs, kwnames, a)) return nullptr;
  const int release = release_gil_decision(self, a[1] ? a[1] : Py_None);
  if (release < 0 || !check(self)) return nullptr;
  // Without `timeout` the receive waits with 2000.
  int32_t timeout = 2000;
  if (a[0] && !to_int32(a[0], &timeout)) return nullptr;
  MasterContext* c = context_of(self);
  int r = 0;
  // Before the lock: a thread holding the cycle lock while it waits for
  // the interpreter lock would hold the runner's thread up.
  if (!check_no_runner(self, "receive_processdata")) return nullptr;
  const MasterGuard guard(self, kLockCycle);
  run_core(self, release != 0, [&] { r = ecx_receive_processdata(c, timeout); });
  return PyLong_FromLong(r);
}

// Each output working-counter unit counts twice. For example, wkc_outputs 3 and wkc_inputs 2 give
// 8. The group record is read without a lock.
PyObject* get_expected_wkc(PyObject* self, PyObject*) {
  const GroupRecord& g = as_master(self)->storage.groups[0];
  return PyLong_FromLong(g.wkc_outputs * 2 + g.wkc_inputs);
}

// The cycle thread writes the DC time under the cycle lock.
PyObject* get_dc_time(PyObject* self, PyObject*) {
  // The lock is held only for the copy; the Python integer is built after the guard is gone.
  int64_t t = 0;
  {
    const MasterGuard guard(self, kLockCycle);
    t = as_master(self)->storage.dc_time;
  }
  return PyLong_FromLongLong(t);
}

// Casts functions with keyword or fastcall signatures to the PyCFunction type of the table,
// through void(*)() so that the conversion between function pointer types is explicit.
#define VM_KW(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

// Each flag must match the function's real signature: METH_NOARGS and METH_O for the plain
// accessors, METH_VARARGS|METH_KEYWORDS for the VM_KW ones taking tuple and dict, and
// METH_FASTCALL|METH_KEYWORDS for the per-cycle process data calls.
PyMethodDef master_methods[] = {
    {"open", VM_KW(master_open), METH_VARARGS | METH_KEYWORDS,
     "Initialize and open network interface.\n\n"
     "        On Linux the name of the network interface is its kernel name, for\n"
     "        example 'eth0' or 'enp3s0'; on Windows it is a device path that ends in a\n"
     "        braced GUID, such as '\\\\Device\\\\NPF_{1D123456-...}'. Such paths are not\n"
     "        practical to type: use find_adapters() to list the names this machine\n"
     "        offers (the virtual segments of velmora.sim are listed there too).\n\n"
     "        Args:\n"
     "            ifname(str): Interface name.\n"
     "            ifname_red(:obj:`str`, optional): Interface name of the second network\n"
     "                interface card for redundancy. Put to None if not used.\n\n"
     "        Raises:\n"
     "            ConnectionError: When the specified interface dose not exist or\n"
     "                you have no permission to open the interface\n"
     "        "},
    {"close", master_close, METH_NOARGS, "Close the network interface.\n\n        "},
    {"check_context_is_initialized", master_check_context, METH_NOARGS,
     "Raise NetworkInterfaceNotOpenError unless the network interface is open."},
    {"check_release_gil", VM_KW(master_check_release_gil), METH_VARARGS | METH_KEYWORDS,
     "Decide whether a blocking call releases the GIL.\n\n"
     "        None means: follow always_release_gil; any other value is used as given.\n"
     "        Subclasses may override this method.\n        "},
    {"_get_context_initialized", get_context_initialized, METH_NOARGS,
     VM_SIGNATURE("_get_context_initialized($self, /)")},
    {"_get_sdo_read_timeout", get_timeout<&MasterObject::sdo_read_timeout>, METH_NOARGS,
     VM_SIGNATURE("_get_sdo_read_timeout($self, /)")},
    {"_set_sdo_read_timeout", set_timeout<&MasterObject::sdo_read_timeout>, METH_O,
     VM_SIGNATURE("_set_sdo_read_timeout($self, value, /)")},
    {"_get_sdo_write_timeout", get_timeout<&MasterObject::sdo_write_timeout>, METH_NOARGS,
     VM_SIGNATURE("_get_sdo_write_timeout($self, /)")},
    {"_set_sdo_write_timeout", set_timeout<&MasterObject::sdo_write_timeout>, METH_O,
     VM_SIGNATURE("_set_sdo_write_timeout($self, value, /)")},
    {"_get_always_release_gil", get_always_release_gil, METH_NOARGS,
     VM_SIGNATURE("_get_always_release_gil($self, /)")},
    {"_set_always_release_gil", set_always_release_gil, METH_O,
     VM_SIGNATURE("_set_always_release_gil($self, value, /)")},
    {"config_init", VM_KW(config_init), METH_VARARGS | METH_KEYWORDS,
     "Enumerate and init all slaves.\n\n"
     "        Args:\n"
     "            usetable (bool): True when using configtable to init slaves, False otherwise.\n"
     "            release_gil (:obj:`bool`, optional): True to release the GIL during the call.\n\n"
     "        Returns:\n"
     "            int: Working counter of slave discover datagram = number of slaves found, -1 "
     "when no slave is connected\n        "},
    {"read_state", read_state, METH_NOARGS,
     "Read all slaves states.\n\n        Returns:\n            int: lowest state found\n        "},
    {"write_state", write_state, METH_NOARGS,
     "Write all slaves state.\n\n"
     "        The function does not check if the actual state is changed.\n\n"
     "        Returns:\n"
     "            int: Working counter or EC_NOFRAME\n        "},
    {"state_check", VM_KW(state_check), METH_VARARGS | METH_KEYWORDS,
     "Check actual slave state.\n\n"
     "        This is a blocking function.\n"
     "        To refresh the state of all slaves read_state() should be called\n\n"
     "        Args:\n"
     "            expected_state (int): Requested state\n"
     "            timeout (int): Timeout value in us\n\n"
     "        Returns:\n"
     "            int: Requested state, or found state after timeout.\n        "},
    {"_get_slave", VM_KW(get_slave), METH_VARARGS | METH_KEYWORDS,
     VM_SIGNATURE("_get_slave($self, /, pos)")},
    {"_get_state", get_state, METH_NOARGS,
     "Can be used to check if all slaves are in Operational state, or to request a new state "
     "for all slaves.\n\n"
     "        Make sure to call write_state(), once a new state for all slaves was set.\n        "},
    {"_set_state", set_state, METH_O, VM_SIGNATURE("_set_state($self, value, /)")},
    {"_get_manual_state_change", get_manual_state_change, METH_NOARGS,
     VM_SIGNATURE("_get_manual_state_change($self, /)")},
    {"_set_manual_state_change", set_manual_state_change, METH_O,
     "Set manualstatechange variable in context.\n\n"
     "        0 (the default) lets config_init() request PRE-OP and config_map() request\n"
     "        SAFE-OP for every slave. Any other value leaves all state changes to the\n"
     "        application.\n        "},
    {"_collect_mailbox_errors", collect_mailbox_errors, METH_NOARGS,
     VM_SIGNATURE("_collect_mailbox_errors($self, /)")},
    {"config_map", config_map<false>, METH_NOARGS,
     "Map all slaves PDOs in IO map.\n\n"
     "        Returns:\n"
     "            int: IO map size (sum of all PDO in an out data)\n        "},
    {"config_overlap_map", config_map<true>, METH_NOARGS,
     "Map all slaves PDOs to overlapping IO map.\n\n"
     "        Returns:\n"
     "            int: IO map size (sum of all PDO in an out data)\n        "},
    {"config_dc", config_dc, METH_NOARGS,
     "Locate DC slaves, measure propagation delays.\n\n"
     "        Returns:\n"
     "            bool: if slaves are found with DC\n        "},
    {"send_processdata", VM_KW(send_processdata), METH_FASTCALL | METH_KEYWORDS,
     "Transmit processdata to slaves.\n\n"
     "        Uses LRW, or LRD/LWR if LRW is not allowed (blockLRW).\n"
     "        Both the input and output processdata are transmitted.\n"
     "        The outputs with the actual data, the inputs have a placeholder.\n"
     "        The inputs are gathered with the receive processdata function.\n"
     "        In contrast to the base LRW function this function is non-blocking.\n"
     "        If the processdata does not fit in one datagram, multiple are used.\n"
     "        In order to recombine the slave response, a stack is used.\n\n"
     "        Returns:\n"
     "            int: >0 if processdata is transmitted, might only by 0 if config map is not "
     "configured properly\n        "},
    {"send_overlap_processdata", VM_KW(send_overlap_processdata), METH_FASTCALL | METH_KEYWORDS,
     "Transmit overlap processdata to slaves.\n\n"
     "        Returns:\n"
     "            int: >0 if processdata is transmitted, might only by 0 if config map is not "
     "configured properly\n        "},
    {"receive_processdata", VM_KW(receive_processdata), METH_FASTCALL | METH_KEYWORDS,
     "Receive processdata from slaves.\n\n"
     "        Second part from send_processdata().\n"
     "        Received datagrams are recombined with the processdata with help from the stack.\n"
     "        If a datagram contains input processdata it copies it to the processdata structure.\n\n"
     "        Args:\n"
     "            timeout (int): Timeout in us.\n"
     "        Returns\n"
     "            int: Working Counter\n        "},
    {"_get_expected_wkc", get_expected_wkc, METH_NOARGS,
     "Calculates the expected Working Counter"},
    {"_get_dc_time", get_dc_time, METH_NOARGS,
     "DC time in ns required to synchronize the EtherCAT cycle with SYNC0 cycles.\n\n"
     "        Note EtherCAT cycle here means the call of send_processdata and receive_processdata."},
    {"__reduce__", refuse_default_pickle, METH_NOARGS, VM_SIGNATURE("__reduce__($self, /)")},
    {"__reduce_cython__", refuse_default_pickle, METH_NOARGS,
     VM_SIGNATURE("__reduce_cython__($self, /)")},
    {nullptr, nullptr, 0, nullptr}};

// This becomes the class docstring through the Py_tp_doc slot.
const char master_doc[] =
    "Representing a logical EtherCAT master device.\n\n"
    "    Please do not use this class directly, but the class Master instead.\n"
    "    Master is a typical Python object, with all its benefits over\n"
    "    extension types: it can carry attributes of its own (such as slaves).\n    ";

// The traverse and clear slots go with Py_TPFLAGS_HAVE_GC below, so that cycles through the hook
// references can be collected.
PyType_Slot master_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(master_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(master_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(master_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(master_clear)},
    {Py_tp_methods, master_methods},
    {Py_tp_doc, const_cast<char*>(master_doc)},
    {0, nullptr}};

// Py_TPFLAGS_BASETYPE lets Master subclass this type and gain the instance dictionary that
// master_new needs for `slaves`.
PyType_Spec master_type_def = {"velmora.velmora.CdefMaster", sizeof(MasterObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, master_slots};

}  // namespace

namespace {

// True when the class of `obj` still has our own C method under `name`
// (no subclass overrides it). A type-cache lookup: cheap enough for every
// process data cycle.
bool builtin_method(PyObject* obj, PyObject* name, PyCFunction fn) {
  // _PyType_Lookup searches the MRO. A Python override is found as a function rather than a method
  // descriptor, so it returns false; so does a descriptor wrapping another C function.
  PyObject* descr = _PyType_Lookup(Py_TYPE(obj), name);  // borrowed
  return descr && Py_IS_TYPE(descr, &PyMethodDescr_Type) &&
         reinterpret_cast<PyMethodDescrObject*>(descr)->d_method->ml_meth == fn;
}

// Takes `mu`; when another thread holds it, waits without the interpreter
// lock, so that the holder can finish its Python work and let go.
void lock_releasing_gil(std::recursive_mutex& mu) {
  // The owner of a recursive mutex gets it again through try_lock, so nested guards on one thread
  // never drop the GIL. Only real contention waits with the GIL released.
  if (mu.try_lock()) return;
  Py_BEGIN_ALLOW_THREADS mu.lock();
  Py_END_ALLOW_THREADS
}

}  // namespace

// For anything other than a constructed master, no lock is taken and the destructor does nothing.
// Every guard locks in the order mailbox, states, cycle, so two guards with different scopes
// cannot each wait on the other.
MasterGuard::MasterGuard(PyObject* master, unsigned scope) {
  if (!master || !PyObject_TypeCheck(master, g_module.master_type)) return;
  MasterObject* m = as_master(master);
  if (!m->constructed) return;
  locks_ = &m->locks;
  scope_ = scope;
  if (scope_ & kLockMailbox) lock_releasing_gil(locks_->mailbox);
  if (scope_ & kLockStates) lock_releasing_gil(locks_->states);
  if (scope_ & kLockCycle) lock_releasing_gil(locks_->cycle);
}

// Unlocks in the reverse order of the constructor, and only the mutexes this guard's scope took.
MasterGuard::~MasterGuard() {
  if (!locks_) return;
  if (scope_ & kLockCycle) locks_->cycle.unlock();
  if (scope_ & kLockStates) locks_->states.unlock();
  if (scope_ & kLockMailbox) locks_->mailbox.unlock();
}

// Returns null for non-masters and for masters whose members were never built or were already
// destroyed.
MasterLocks* master_locks(PyObject* master) {
  if (!master || !PyObject_TypeCheck(master, g_module.master_type)) return nullptr;
  MasterObject* m = as_master(master);
  return m->constructed ? &m->locks : nullptr;
}

// The main thread's identifier is looked up once, under the static's one-time initialization. If
// any step fails, the error is cleared and 0 is stored.
bool in_main_thread() {
  static const unsigned long main_ident = [] {
    const nb::object threading = nb::steal(PyImport_ImportModule("threading"));
    const nb::object main = threading ? nb::steal(PyObject_CallMethod(threading.ptr(), "main_thread", nullptr))
                                      : nb::object();
    const nb::object ident = main ? nb::steal(PyObject_GetAttrString(main.ptr(), "ident")) : nb::object();
    const unsigned long value = ident ? PyLong_AsUnsignedLong(ident.ptr()) : 0;
    PyErr_Clear();
    return value;
  }();
  return PyThread_get_thread_ident() == main_ident;
}

// Polled by a waiting mailbox service; returning true aborts the wait. `signalled` and `closing`
// are sticky. Signals are checked at most every 20000000 ns (20 ms), with the GIL taken for
// PyErr_CheckSignals, which leaves the signal's exception, such as KeyboardInterrupt, set.
bool MailboxWatch::cancel(void* user) {
  auto* w = static_cast<MailboxWatch*>(user);
  if (w->signalled || w->closing) return true;
  if (w->locks && w->locks->closing.load(std::memory_order_relaxed)) return w->closing = true;
  if (!w->main_thread) return false;  // signals are handled in the main thread only
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch()).count();
  if (now < w->next_check_ns) return false;
  w->next_check_ns = now + 20'000'000;
  const nb::gil_scoped_acquire gil;  // a no-op where the service kept the lock
  w->signalled = PyErr_CheckSignals() != 0;
  return w->signalled;
}

// Nothing mapped (LayoutNone) passes. For example, after config_overlap_map, calling
// send_processdata fails, naming send_overlap_processdata as the exchange and config_map as the
// remap.
bool check_layout(PyObject* master, bool overlap, const char* what) {
  const uint8_t layout = as_master(master)->storage.groups[0].layout;
  if (layout == LayoutNone || layout == (overlap ? LayoutOverlap : LayoutSeparate)) return true;
  PyErr_Format(PyExc_RuntimeError,
               "%s: the IO map holds the layout of %s; exchange it with %s, or map it again with %s", what,
               overlap ? "config_map" : "config_overlap_map",
               overlap ? "send_processdata" : "send_overlap_processdata",
               overlap ? "config_overlap_map" : "config_map");
  return false;
}

// Objects that are not masters, and masters that are not constructed, always pass.
bool check_no_runner(PyObject* master, const char* what) {
  if (!PyObject_TypeCheck(master, g_module.master_type)) return true;
  const MasterObject* m = as_master(master);
  if (!m->constructed || !m->runner.running()) return true;
  PyErr_Format(PyExc_RuntimeError,
               "%s: a velmora.Cycle runs on this master and exchanges its process data; stop it first",
               what);
  return false;
}

// The stop runs with the GIL released, so the cycle thread can finish any Python work it is
// waiting on and end.
void stop_runner(PyObject* master) {
  if (!PyObject_TypeCheck(master, g_module.master_type)) return;
  MasterObject* m = as_master(master);
  if (!m->constructed) return;
  run_core(master, true, [&] { m->runner.stop(); });
}

// Without an override, the flag is read directly; with one, the override is called, and any return
// value counts as open while an exception counts as closed.
bool check_open(PyObject* master) {
  PyObject* name = g_module.check_context_is_initialized;
  if (PyObject_TypeCheck(master, g_module.master_type) && builtin_method(master, name, master_check_context)) {
    if (as_master(master)->context_initialized) return true;
    // master_check_context is called only to set its error; its null result is discarded.
    const nb::object raised = nb::steal(master_check_context(master, nullptr));  // sets the error
    return false;
  }
  return nb::steal(PyObject_CallMethodNoArgs(master, name)).is_valid();
}

// Raises a nanobind type_error, which surfaces in Python as TypeError, for non-masters and for
// masters whose members are not built.
MasterObject* master_arg(nb::handle master) {
  if (!PyObject_TypeCheck(master.ptr(), g_module.master_type) || !as_master(master.ptr())->constructed)
    throw nb::type_error("expected a velmora master");
  return as_master(master.ptr());
}

MasterObject* open_master_arg(nb::handle master) {
  MasterObject* m = master_arg(master);
  // nb::python_error carries the error that check_open left set.
  if (!check_open(master.ptr())) throw nb::python_error();
  return m;
}

// Returns 1 or 0, or -1 with an error set. An override's result must convert with to_int8, and any
// nonzero value means release.
int release_gil_decision(PyObject* master, PyObject* release_gil) {
  PyObject* name = g_module.check_release_gil;
  // An override in a subclass is called; the built-in rule otherwise.
  if (PyObject_TypeCheck(master, g_module.master_type) &&
      builtin_method(master, name, VM_KW(master_check_release_gil))) {
    if (release_gil == Py_None) return as_master(master)->always_release_gil != 0;
    int8_t v;
    if (!to_int8(release_gil, &v)) return -1;
    return v != 0;
  }
  const nb::object r = nb::steal(PyObject_CallMethodOneArg(master, name, release_gil));
  int8_t v;
  if (!r || !to_int8(r.ptr(), &v)) return -1;
  return v != 0 ? 1 : 0;
}

// Stores the created type in g_module.master_type, which every PyObject_TypeCheck in this file
// compares against.
bool add_master_type(PyObject* module) {
  return add_type(module, &master_type_def, "CdefMaster", &g_module.master_type);
}

}  // namespace velmora::py
