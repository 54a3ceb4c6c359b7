// CdefSlave, the Python view of one slave-table entry, and _CallbackData.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "convert.h"

#include "core/config/dc.h"
#include "core/config/recovery.h"
#include "core/link/datagram.h"
#include "core/mailbox/coe.h"
#include "core/mailbox/error_ops.h"
#include "core/mailbox/foe.h"
#include "core/mailbox/mailbox.h"
#include "core/mailbox/texts.h"
#include "core/master/eeprom.h"
#include "core/master/state.h"
#include "module.h"

namespace velmora::py {
namespace {

// Python calls every method table entry built with this macro with (self, args, kwargs), because
// each of those entries also carries METH_KEYWORDS. The cast goes through a plain function pointer
// type so that the conversion between function pointer types is a single explicit step.
#define VM_KW(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

// Unchecked casts: the caller must pass an object of the slave type, or of a subclass of it.
SlaveObject* as_slave(PyObject* self) { return reinterpret_cast<SlaveObject*>(self); }
// Unchecked like as_slave: the object must be a _CallbackData or a subclass of it.
CallbackDataObject* as_cd(PyObject* self) { return reinterpret_cast<CallbackDataObject*>(self); }

// ---------------- _CallbackData ----------------

constexpr long kCallbackDataChecksum = 0x0cdb47a1;

// Takes no arguments at all. It sets each of the four fields to None, so a fresh object never
// holds a null field; only cd_clear leaves fields null, and or_none covers that case where the
// fields are read.
PyObject* cd_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"__cinit__", nullptr, 0, 0, 0};
  if (!parse_arguments(sig, args, kwargs, nullptr)) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  CallbackDataObject* cd = as_cd(self);
  // Each field is reached through its address, so replace_ref can drop the old value and store a
  // new reference in place.
  for (PyObject** field : {&cd->slave, &cd->func, &cd->exc_raised, &cd->exc_info})
    replace_ref(*field, nb::none());
  return self;
}

// The type is visited too: instances of a heap type hold a reference to it, which cd_dealloc
// releases.
int cd_traverse(PyObject* self, visitproc visit, void* arg) {
  CallbackDataObject* cd = as_cd(self);
  Py_VISIT(cd->slave);
  Py_VISIT(cd->func);
  Py_VISIT(cd->exc_raised);
  Py_VISIT(cd->exc_info);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

// Leaves the fields null, not None. cd_reduce and run_hook read them through or_none, so a cleared
// object still pickles and runs as if it held None.
int cd_clear(PyObject* self) {
  CallbackDataObject* cd = as_cd(self);
  Py_CLEAR(cd->slave);
  Py_CLEAR(cd->func);
  Py_CLEAR(cd->exc_raised);
  Py_CLEAR(cd->exc_info);
  return 0;
}

// The type is saved before the object is freed, because it is still needed afterwards. Untracking
// comes before clearing, so the collector never walks a half-cleared object. The type's reference
// is dropped last, since it was taken for this instance.
void cd_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  cd_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Borrowed result: a null pointer reads as None, and no new reference is made either way.
PyObject* or_none(PyObject* o) { return o ? o : Py_None; }

// State: (exc_info, exc_raised, func, slave).
PyObject* cd_reduce(PyObject* self, PyObject*) {
  // Pickle calls the returned function as _reconstruct_callback_data(type, checksum, state). The
  // order of the state tuple must match the unpacking in reconstruct_callback_data. The function
  // is looked up among the module's globals at each call.
  PyObject* fn = module_global("_reconstruct_callback_data");
  if (!fn) return nullptr;
  CallbackDataObject* cd = as_cd(self);
  // The "l" code passes the checksum as a C long, which is the same type that PyArg_ParseTuple
  // reads back on the other side.
  return Py_BuildValue("(O(Ol(OOOO)))", fn, reinterpret_cast<PyObject*>(Py_TYPE(self)),
                       kCallbackDataChecksum, or_none(cd->exc_info), or_none(cd->exc_raised),
                       or_none(cd->func), or_none(cd->slave));
}

// Rebuilds a _CallbackData from a __reduce__ result. It calls cd_new directly, not the type, so
// the object is allocated without running any __init__.
PyObject* reconstruct_callback_data(PyObject*, PyObject* args) {
  PyObject* type;
  long checksum;
  PyObject* state;
  if (!PyArg_ParseTuple(args, "OlO:_reconstruct_callback_data", &type, &checksum, &state))
    return nullptr;
  // A state written under another checksum is refused before anything is allocated. The message
  // shows both values in hexadecimal.
  if (checksum != kCallbackDataChecksum) {
    PyErr_Format(PyExc_ValueError,
                 "Incompatible checksums (0x%lx vs 0x%lx = (exc_info, exc_raised, func, slave))",
                 checksum, kCallbackDataChecksum);
    return nullptr;
  }
  // The type must be _CallbackData or a subclass. Otherwise cd_new would fill in an object whose
  // layout is not a CallbackDataObject.
  if (!PyType_Check(type) ||
      !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type), g_module.callback_data_type)) {
    PyErr_SetString(PyExc_TypeError, "_reconstruct_callback_data() needs a _CallbackData type");
    return nullptr;
  }
  PyObject *exc_info, *exc_raised, *func, *slave;
  // The state must be exactly a 4-tuple, in the same order that cd_reduce writes it.
  if (!PyArg_ParseTuple(state, "OOOO", &exc_info, &exc_raised, &func, &slave)) return nullptr;
  PyObject* self = cd_new(reinterpret_cast<PyTypeObject*>(type), nullptr, nullptr);
  if (!self) return nullptr;
  CallbackDataObject* cd = as_cd(self);
  // Each borrowed item replaces the None that cd_new stored, and replace_ref releases that None.
  replace_ref(cd->exc_info, nb::borrow(exc_info));
  replace_ref(cd->exc_raised, nb::borrow(exc_raised));
  replace_ref(cd->func, nb::borrow(func));
  replace_ref(cd->slave, nb::borrow(slave));
  return self;
}

PyMethodDef cd_methods[] = {
    {"__reduce__", cd_reduce, METH_NOARGS, VM_SIGNATURE("__reduce__($self, /)")},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot cd_slots[] = {{Py_tp_new, reinterpret_cast<void*>(cd_new)},
                          {Py_tp_dealloc, reinterpret_cast<void*>(cd_dealloc)},
                          {Py_tp_traverse, reinterpret_cast<void*>(cd_traverse)},
                          {Py_tp_clear, reinterpret_cast<void*>(cd_clear)},
                          {Py_tp_methods, cd_methods},
                          {0, nullptr}};

// BASETYPE allows Python subclasses. HAVE_GC makes the type take part in cycle collection, which
// the slave↔_CallbackData back reference needs.
PyType_Spec callback_data_type_def = {"velmora.velmora._CallbackData", sizeof(CallbackDataObject), 0,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, cd_slots};

// Registered by add_slave_types with the module's name, so pickle can find it as a module global.
PyMethodDef reconstruct_cd_def = {
    "_reconstruct_callback_data", reconstruct_callback_data, METH_VARARGS,
    VM_SIGNATURE("_reconstruct_callback_data(type, checksum, state, /)")};

// ---------------- CdefSlave ----------------

PyObject* slave_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The position is the slave's index into the master's slave records. It is used as pos for every
  // core call and to index foe_status and hook_data.
  static const char* const names[] = {"pos"};
  static const Signature sig{"__cinit__", names, 1, 1, 1};
  PyObject* a[1];
  if (!parse_arguments(sig, args, kwargs, a)) return nullptr;
  int32_t pos;
  // The argument is converted before anything is allocated, so a bad position leaves nothing
  // behind.
  if (!to_int32(a[0], &pos)) return nullptr;
  // Held as an owned object, so every early return below releases the partly built slave;
  // slave_clear copes with the fields that are still null.
  nb::object self = nb::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  SlaveObject* s = as_slave(self.ptr());
  // The record, context and settings stay null until a master attaches this slave. set_up and
  // no_record test exactly these pointers.
  replace_ref(s->master, nb::none());
  s->context = nullptr;
  s->record = nullptr;
  s->masters_settings = nullptr;
  s->pos = pos;
  s->odlist = nullptr;
  // Each slave gets its own _CallbackData, made by calling the type with no arguments.
  replace_ref(s->cd, nb::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(g_module.callback_data_type))));
  replace_ref(s->emcy_callbacks, nb::steal(PyList_New(0)));
  // Both results are checked only after both attempts. A failure returns with the exception of the
  // failed call set, and self's destructor frees the object.
  if (!s->cd || !s->emcy_callbacks) return nullptr;
  // The back reference creates the cycle slave → _CallbackData → slave. Both types report it in
  // traverse and break it in clear, so the collector can reclaim the pair.
  replace_ref(as_cd(s->cd)->slave, nb::borrow(self));
  return self.release().ptr();
}

// Visits every owned Python field plus the heap type. The raw record, context and settings
// pointers are not Python objects and are not visited.
int slave_traverse(PyObject* self, visitproc visit, void* arg) {
  SlaveObject* s = as_slave(self);
  Py_VISIT(s->master);
  Py_VISIT(s->cd);
  Py_VISIT(s->emcy_callbacks);
  Py_VISIT(s->odlist);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

// Only the Python references are dropped; the raw pointers into the master's data are left as they
// are.
int slave_clear(PyObject* self) {
  SlaveObject* s = as_slave(self);
  Py_CLEAR(s->master);
  Py_CLEAR(s->cd);
  Py_CLEAR(s->emcy_callbacks);
  Py_CLEAR(s->odlist);
  return 0;
}

// Same order as cd_dealloc: untrack, clear, free, then release the type reference the instance
// held.
void slave_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  slave_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// self._master.check_context_is_initialized(); with no master this fails
// with AttributeError, as None has no such method.
bool check(PyObject* self) {
  // The return value of the call is discarded. Only whether it raised matters: is_valid is false
  // when the call returned null with an exception set.
  PyObject* master = or_none(as_slave(self)->master);
  return nb::steal(PyObject_CallMethodNoArgs(master, g_module.check_context_is_initialized)).is_valid();
}

// A slave whose master has set it up; guards the methods that reach the core
// even when a subclass overrode the open check.
bool set_up(PyObject* self) {
  // Both pointers are needed, because core calls use context and register access uses the record's
  // configured address.
  if (as_slave(self)->record && as_slave(self)->context) return true;
  PyErr_SetString(PyExc_AttributeError, "the slave object is not attached to a master");
  return false;
}

// Valid only after set_up has confirmed that context is not null.
Port* port_of(PyObject* self) { return as_slave(self)->context->port; }

// Both __reduce__ and __reduce_cython__ point here, so every attempt to pickle a slave raises
// TypeError.
PyObject* refuse_pickle(PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError,
                  "self._ec_slave,self._ecx_contextt,self._ex_odlist,self._the_masters_settings "
                  "cannot be converted to a Python object for pickling");
  return nullptr;
}

// ---- identity and process data ----

PyObject* no_record() {
  // Used by the accessors that need only the record. It raises the same message as set_up.
  PyErr_SetString(PyExc_AttributeError, "the slave object is not attached to a master");
  return nullptr;
}

PyObject* get_name(PyObject* self, PyObject*) {
  // The name is read through no lock and at most EC_MAXNAME + 1 bytes are used, so a name without
  // a terminator is cut there. "strict" decoding raises UnicodeDecodeError on bytes that are not
  // valid UTF-8.
  const SlaveRecord* r = as_slave(self)->record;
  if (!r) return no_record();
  return PyUnicode_DecodeUTF8(r->name, static_cast<Py_ssize_t>(strnlen(r->name, EC_MAXNAME + 1)),
                              "strict");
}

// One getter per uint32_t field, chosen by member pointer. The method table instantiates it for
// eep_man, eep_id and eep_rev.
template <uint32_t SlaveRecord::*Field>
PyObject* get_u32(PyObject* self, PyObject*) {
  const SlaveRecord* r = as_slave(self)->record;
  if (!r) return no_record();
  return PyLong_FromUnsignedLong(r->*Field);
}

PyObject* get_state(PyObject* self, PyObject*) {
  const SlaveRecord* r = as_slave(self)->record;
  if (!r) return no_record();
  // config_init rewrites the records under every lock; the cycle lock is
  // the one nothing holds for long (a state_check holds the states lock).
  const MasterGuard guard(as_slave(self)->master, kLockCycle);
  return PyLong_FromLong(r->state);
}

// The value is converted to uint16 before the record is checked, so an out-of-range value raises
// OverflowError even on an unattached slave. The write then happens under the same cycle lock that
// get_state reads under.
PyObject* set_state(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"value"};
  static const Signature sig{"_set_state", names, 1, 1, 1};
  PyObject* a[1];
  if (!parse_arguments(sig, args, kwargs, a)) return nullptr;
  uint16_t v;
  if (!to_uint16(a[0], &v)) return nullptr;
  SlaveRecord* r = as_slave(self)->record;
  if (!r) return no_record();
  const MasterGuard guard(as_slave(self)->master, kLockCycle);
  r->state = v;
  Py_RETURN_NONE;
}

// Read without a lock, unlike the state.
PyObject* get_al_status(PyObject* self, PyObject*) {
  const SlaveRecord* r = as_slave(self)->record;
  if (!r) return no_record();
  return PyLong_FromLong(r->al_status_code);
}

PyObject* get_is_lost(PyObject* self, PyObject*) {
  const SlaveRecord* r = as_slave(self)->record;
  if (!r) return no_record();
  // The byte is stored unsigned and read back signed, so the two accessors round-trip. For
  // example, _set_is_lost(-1) stores 255 and _get_is_lost() returns -1 again.
  return PyLong_FromLong(static_cast<int8_t>(r->is_lost));
}

// Converts to int8 first, so values outside -128..127 raise before the record is touched. No lock
// is taken for this one-byte store.
PyObject* set_is_lost(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"value"};
  static const Signature sig{"_set_is_lost", names, 1, 1, 1};
  PyObject* a[1];
  if (!parse_arguments(sig, args, kwargs, a)) return nullptr;
  int8_t v;
  if (!to_int8(a[0], &v)) return nullptr;
  SlaveRecord* r = as_slave(self)->record;
  if (!r) return no_record();
  r->is_lost = static_cast<uint8_t>(v);
  Py_RETURN_NONE;
}

// Process data bytes: `bytes` when set, else one byte for a slave with fewer
// than 8 bits, else none. Before mapping there is no image yet: zeros.
PyObject* image_bytes(const uint8_t* data, uint32_t bytes, uint16_t bits) {
  // Worked cases: bytes=3 gives 3 bytes; bytes=0 with bits=4 gives 1 byte; bytes=0 with bits=0
  // gives an empty bytes object.
  const Py_ssize_t n = bytes ? static_cast<Py_ssize_t>(bytes) : (bits ? 1 : 0);
  if (!data) {
    // A buffer made from a null source is left uninitialised by Python, so it is zeroed before it
    // is returned.
    PyObject* r = PyBytes_FromStringAndSize(nullptr, n);
    if (r) std::memset(PyBytes_AS_STRING(r), 0, static_cast<size_t>(n));
    return r;
  }
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), n);
}

// The bytes of the master's IO map from `p` to its end; 0 when p is not in it.
std::size_t room_in_io_map(PyObject* self, const uint8_t* p) {
  SlaveObject* s = as_slave(self);
  // Returns 0 when there is no image pointer or no master, so read_image and set_output treat the
  // image as not fitting.
  if (!p || s->master == Py_None || !s->master) return 0;
  const MasterObject* m = reinterpret_cast<const MasterObject*>(s->master);
  const uint8_t* begin = m->storage.io_map.data();
  const uint8_t* end = begin + m->storage.io_map.size();
  // Example: with an IO map of 100 bytes, p at begin + 90 gives 10, while p at end, or outside the
  // map, gives 0.
  return (p >= begin && p < end) ? static_cast<std::size_t>(end - p) : 0;
}

// Runs `f` under the master's cycle lock. The exchange holds it while it
// copies the outputs into its frames and the inputs out of the answers, and
// the calls that rebuild the tables (config_init, config_map) hold it while
// they rewrite the slave records and the IO map: under it a record's image
// pointer and lengths belong together, and an image is never half of one
// cycle and half of another, nor half of one write and half of the next.
// The lock is never waited for with the interpreter lock held (a cycle
// thread could wait for that meanwhile): when it is busy, it is waited for,
// and `f` run, without the interpreter lock, so `f` touches no Python
// object.
template <class F>
void under_cycle_lock(PyObject* self, F&& f) {
  // With no master, or a master of another type, there is no lock to take, and f runs directly.
  PyObject* master = as_slave(self)->master;
  if (!master || !PyObject_TypeCheck(master, g_module.master_type)) {
    f();
    return;
  }
  std::recursive_mutex& mu = reinterpret_cast<MasterObject*>(master)->locks.cycle;
  // Fast path: when the lock is free, it is taken with the interpreter lock still held. Because
  // the mutex is recursive, this also succeeds when this thread already holds it.
  if (mu.try_lock()) {
    f();
    mu.unlock();
    return;
  }
  // Reached only when try_lock failed. The lock_guard releases the mutex even if f throws.
  run_core(master, true, [&] {
    const std::lock_guard<std::recursive_mutex> guard(mu);
    f();
  });
}

// An image is read only where it lies inside the IO map: a snapshot taken
// under the cycle lock (at most the IO map's size), then made bytes.
PyObject* read_image(PyObject* self, bool outputs, const char* what) {
  // The record is checked before any lock is taken; an unattached slave raises AttributeError.
  const SlaveRecord* r = as_slave(self)->record;
  if (!r) return no_record();
  // The snapshot lives on the stack and room is capped at its size, so the memcpy never writes
  // past it.
  uint8_t snapshot[EC_IOMAPSIZE];
  const uint8_t* data = nullptr;
  uint32_t bytes = 0;
  uint16_t bits = 0;
  std::size_t n = 0, room = 0;
  under_cycle_lock(self, [&] {
    data = outputs ? r->outputs : r->inputs;
    bytes = outputs ? r->output_bytes : r->input_bytes;
    bits = outputs ? r->output_bits : r->input_bits;
    // Same length rule as image_bytes: the byte count, else one byte for a slave with only a few
    // bits, else nothing.
    n = bytes ? bytes : (bits ? 1u : 0u);
    room = std::min<std::size_t>(room_in_io_map(self, data), sizeof snapshot);
    if (data && n <= room) std::memcpy(snapshot, data, n);
  });
  // An image that has not been mapped yet reads as zeros of the expected length, not as an error.
  if (!data) return image_bytes(nullptr, bytes, bits);
  // Example: a slave with 8 input bytes whose pointer lies 5 bytes before the end of the IO map
  // gives n=8 and room=5. It raises ValueError naming both numbers, and nothing is returned.
  if (n > room) {
    PyErr_Format(PyExc_ValueError,
                 "%zu %s bytes do not fit: the IO map holds %zu bytes from this slave's %s on", n,
                 what, room, what);
    return nullptr;
  }
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(snapshot), static_cast<Py_ssize_t>(n));
}

PyObject* get_input(PyObject* self, PyObject*) { return read_image(self, false, "input"); }

PyObject* get_output(PyObject* self, PyObject*) { return read_image(self, true, "output"); }

// Writes the whole bytes value to the start of this slave's output image. The length is not
// compared with output_bytes, only with the room left in the IO map.
PyObject* set_output(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"value"};
  static const Signature sig{"_set_output", names, 1, 1, 1};
  PyObject* a[1];
  if (!parse_arguments(sig, args, kwargs, a)) return nullptr;
  if (!check_exact_bytes(a[0], "value", true)) return nullptr;
  // None is refused with TypeError; any other non-bytes value has already been refused by
  // check_exact_bytes.
  if (a[0] == Py_None) {
    PyErr_SetString(PyExc_TypeError, "expected bytes, NoneType found");
    return nullptr;
  }
  SlaveRecord* r = as_slave(self)->record;
  if (!r) return no_record();
  const std::size_t n = static_cast<std::size_t>(PyBytes_GET_SIZE(a[0]));
  const char* src = PyBytes_AS_STRING(a[0]);  // the caller's arguments hold it
  bool placed = false;
  std::size_t room = 0;
  // A cycle sends the whole of this write or none of it.
  under_cycle_lock(self, [&] {
    // placed separates an unmapped slave, whose null pointer gives room 0, from a mapped one whose
    // image is too short for the value.
    placed = r->outputs != nullptr;
    room = room_in_io_map(self, r->outputs);
    // An empty value copies nothing. Because 0 > room is false for every room, b"" succeeds even
    // before config_map.
    if (n > 0 && n <= room) std::memcpy(r->outputs, src, n);
  });
  // Example: 6 bytes with room 4 raise "6 output bytes do not fit … 4 bytes" when the outputs are
  // mapped, or the config_map message when they are not.
  if (n > room) {
    if (!placed)
      PyErr_SetString(PyExc_ValueError, "the slave's outputs are not mapped yet (call config_map first)");
    else
      PyErr_Format(PyExc_ValueError,
                   "%zu output bytes do not fit: the IO map holds %zu bytes from this slave's outputs on",
                   n, room);
    return nullptr;
  }
  Py_RETURN_NONE;
}

// ---- state ----

PyObject* write_state(PyObject* self, PyObject*) {
  // The open check comes first, then set_up. The states lock serialises this with the other AL
  // state and register calls; the result is the core's return value as an int.
  if (!check(self) || !set_up(self)) return nullptr;
  SlaveObject* s = as_slave(self);
  const MasterGuard guard(s->master, kLockStates);
  return PyLong_FromLong(ecx_write_state(s->context, static_cast<uint16_t>(s->pos)));
}

// The timeout defaults to 2000 when it is not given. The steps run in this order: expected is
// converted, then the master check, then the timeout. So a bad expected_state raises before a
// missing master does.
PyObject* state_check(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"expected_state", "timeout"};
  static const Signature sig{"state_check", names, 2, 2, 1};
  PyObject* a[2];
  if (!parse_arguments(sig, args, kwargs, a)) return nullptr;
  int32_t expected;
  int32_t timeout = 2000;
  if (!to_int32(a[0], &expected)) return nullptr;
  if (!check(self)) return nullptr;
  if (a[1] && !to_int32(a[1], &timeout)) return nullptr;
  if (!set_up(self)) return nullptr;
  SlaveObject* s = as_slave(self);
  const MasterGuard guard(s->master, kLockStates);
  // Both values are narrowed to 16 bits by the casts, so an expected_state above 65535 wraps
  // instead of raising.
  return PyLong_FromLong(ecx_state_check(s->context, static_cast<uint16_t>(s->pos),
                                         static_cast<uint16_t>(expected), timeout));
}

// ---- distributed clocks ----

PyObject* dc_sync(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Example: dc_sync(True, 1000000) calls ecx_dc_sync0 with shift 0. dc_sync(True, 1000000, 0,
  // 500) calls ecx_dc_sync01 with cycle1 = 500. A sync1_cycle_time of None also selects
  // ecx_dc_sync0.
  static const char* const names[] = {"act", "sync0_cycle_time", "sync0_shift_time", "sync1_cycle_time"};
  static const Signature sig{"dc_sync", names, 4, 4, 2};
  PyObject* a[4];
  if (!parse_arguments(sig, args, kwargs, a)) return nullptr;
  if (!check(self)) return nullptr;
  int8_t act;
  uint32_t cycle0, cycle1 = 0;
  int32_t shift = 0;
  const bool sync1 = a[3] && a[3] != Py_None;
  // act must fit int8 and is then reinterpreted as uint8. True and False pass as 1 and 0.
  if (!to_int8(a[0], &act) || !to_uint32(a[1], &cycle0)) return nullptr;
  if (sync1 && !to_uint32(a[3], &cycle1)) return nullptr;
  if (a[2] && !to_int32(a[2], &shift)) return nullptr;
  if (!set_up(self)) return nullptr;
  SlaveObject* s = as_slave(self);
  const MasterGuard guard(s->master, kLockStates);
  const uint16_t pos = static_cast<uint16_t>(s->pos);
  if (sync1) {
    ecx_dc_sync01(s->context, pos, static_cast<uint8_t>(act), cycle0, cycle1, shift);
  } else {
    ecx_dc_sync0(s->context, pos, static_cast<uint8_t>(act), cycle0, shift);
  }
  Py_RETURN_NONE;
}

// ---- EEPROM ----

PyObject* eeprom_read(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The timeout defaults to 20000 when not given. The mailbox lock is held across both steps, so
  // ecx_eeprom_take for this slave and the read at its configured address are not interleaved with
  // another mailbox-locked call.
  static const char* const names[] = {"word_address", "timeout"};
  static const Signature sig{"eeprom_read", names, 2, 2, 1};
  PyObject* a[2];
  if (!parse_arguments(sig, args, kwargs, a)) return nullptr;
  int32_t word_address;
  int32_t timeout = 20000;
  if (!to_int32(a[0], &word_address)) return nullptr;
  if (!check(self)) return nullptr;
  if (a[1] && !to_int32(a[1], &timeout)) return nullptr;
  if (!set_up(self)) return nullptr;
  SlaveObject* s = as_slave(self);
  const MasterGuard guard(s->master, kLockMailbox);
  ecx_eeprom_take(s->context, static_cast<uint16_t>(s->pos));
  const std::optional<uint64_t> v = ecx_eeprom_try_read_at(
      s->context, s->record->configured_address, static_cast<uint16_t>(word_address), timeout);
  // A read that failed is an error, not four bytes of zeros.
  if (!v) return raise_module_exception("EepromError", nb::steal(Py_BuildValue("(s)", "EEPROM read error")));
  uint8_t out[4];
  // Only the low 32 bits of the core's 64-bit value are kept, in little-endian order. Example: a
  // value of 0x12345678 gives b"\x78\x56\x34\x12".
  wire::store_le32(out, static_cast<uint32_t>(*v));
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out), 4);
}

// Writes one 16-bit word. Example: data=b"\x34\x12" writes 0x1234. Success is a core result above
// 0; anything else raises EepromError.
PyObject* eeprom_write(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"word_address", "data", "timeout"};
  static const Signature sig{"eeprom_write", names, 3, 3, 2};
  PyObject* a[3];
  if (!parse_arguments(sig, args, kwargs, a)) return nullptr;
  int32_t word_address;
  int32_t timeout = 20000;
  if (!to_int32(a[0], &word_address)) return nullptr;
  if (!check_exact_bytes(a[1], "data", true)) return nullptr;
  if (!check(self)) return nullptr;
  if (a[1] == Py_None) {
    PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
    return nullptr;
  }
  // Any length other than 2 raises a bare AttributeError. This happens before the timeout is
  // converted and before set_up.
  if (PyBytes_GET_SIZE(a[1]) != 2) {
    PyErr_SetNone(PyExc_AttributeError);
    return nullptr;
  }
  const uint16_t value = wire::load_le16(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(a[1])));
  if (a[2] && !to_int32(a[2], &timeout)) return nullptr;
  if (!set_up(self)) return nullptr;
  SlaveObject* s = as_slave(self);
  const MasterGuard guard(s->master, kLockMailbox);
  ecx_eeprom_take(s->context, static_cast<uint16_t>(s->pos));
  const int r = ecx_eeprom_write_at(s->context, s->record->configured_address,
                                    static_cast<uint16_t>(word_address), value, timeout);
  if (r > 0) Py_RETURN_NONE;
  return raise_module_exception("EepromError", nb::steal(Py_BuildValue("(s)", "EEPROM write error")));
}

// ---- raw register access ----

PyObject* raise_wkc_error() { return raise_module_exception("WkcError", nb::steal(PyTuple_New(0))); }

// Reads size bytes from register address of this slave at its configured address. The timeout is
// in microseconds and defaults to 2000.
PyObject* fprd(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"address", "size", "timeout_us"};
  static const Signature sig{"_fprd", names, 3, 3, 2};
  PyObject* a[3];
  if (!parse_arguments(sig, args, kwargs, a)) return nullptr;
  int32_t address, size, timeout = 2000;
  if (!to_int32(a[0], &address) || !to_int32(a[1], &size)) return nullptr;
  // A datagram carries at most what fits one frame.
  constexpr int32_t kMaxData = EC_BUFSIZE - wire::kSingleDatagramOverhead;
  // The bound is what fits in one frame after the datagram overhead, so that a read fits one
  // datagram. Negative sizes are refused too.
  if (size < 0 || size > kMaxData) {
    PyErr_Format(PyExc_ValueError, "size must be 0 to %d bytes", kMaxData);
    return nullptr;
  }
  // The result buffer is allocated and zeroed before the timeout and set_up checks; if those fail,
  // the owned object frees it.
  nb::object buffer = nb::steal(PyBytes_FromStringAndSize(nullptr, size));
  if (!buffer) return nullptr;
  std::memset(PyBytes_AS_STRING(buffer.ptr()), 0, static_cast<size_t>(size));
  if ((a[2] && !to_int32(a[2], &timeout)) || !set_up(self)) return nullptr;
  SlaveObject* s = as_slave(self);
  const MasterGuard guard(s->master, kLockStates);
  const int wkc = ecx_fprd(port_of(self), s->record->configured_address,
                           static_cast<uint16_t>(address), static_cast<uint16_t>(size),
                           PyBytes_AS_STRING(buffer.ptr()), timeout);
  // Only a working counter of exactly 1 (this one slave answered) returns the bytes; 0 or any
  // other count raises WkcError.
  if (wkc == 1) return buffer.release().ptr();
  return raise_wkc_error();
}

// Writes data to register address of this slave at its configured address. The timeout is in
// microseconds and defaults to 2000.
PyObject* fpwr(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"address", "data", "timeout_us"};
  static const Signature sig{"_fpwr", names, 3, 3, 2};
  PyObject* a[3];
  if (!parse_arguments(sig, args, kwargs, a)) return nullptr;
  int32_t address, timeout = 2000;
  if (!to_int32(a[0], &address)) return nullptr;
  if (!check_exact_bytes(a[1], "data", true)) return nullptr;
  if (a[1] == Py_None) {
    PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
    return nullptr;
  }
  if (a[2] && !to_int32(a[2], &timeout)) return nullptr;
  if (!set_up(self)) return nullptr;
  const Py_ssize_t n = PyBytes_GET_SIZE(a[1]);
  constexpr Py_ssize_t kMaxData = EC_BUFSIZE - wire::kSingleDatagramOverhead;
  // Same one-frame bound as _fprd. It is checked after set_up, so an unattached slave reports that
  // first.
  if (n > kMaxData) {
    PyErr_Format(PyExc_ValueError, "data must be at most %zd bytes", kMaxData);
    return nullptr;
  }
  SlaveObject* s = as_slave(self);
  const MasterGuard guard(s->master, kLockStates);
  const int wkc = ecx_fpwr(port_of(self), s->record->configured_address,
                           static_cast<uint16_t>(address), static_cast<uint16_t>(n),
                           PyBytes_AS_STRING(a[1]), timeout);
  // As with _fprd, only a working counter of exactly 1 counts as success.
  if (wkc == 1) Py_RETURN_NONE;
  return raise_wkc_error();
}

// ---- recovery and reconfiguration ----

// recover() and reconfig(): one core repair of this slave, with the timeout
// of each datagram (500 µs unless given). Both keep the interpreter lock, so
// that reconfig runs the configuration callback directly.
PyObject* repair(PyObject* self, PyObject* args, PyObject* kwargs, const char* name,
                 int (*operation)(MasterContext*, uint16_t, int), unsigned scope) {
  static const char* const names[] = {"timeout"};
  // Not static, unlike the other signatures: the name differs per caller, and a static local would
  // keep the first caller's name for good.
  const Signature sig{name, names, 1, 1, 0};
  PyObject* a[1];
  if (!parse_arguments(sig, args, kwargs, a)) return nullptr;
  if (!check(self)) return nullptr;
  int32_t timeout = 500;
  if (a[0] && !to_int32(a[0], &timeout)) return nullptr;
  if (!set_up(self)) return nullptr;
  SlaveObject* s = as_slave(self);
  // scope chooses which of the master's locks are held for the whole operation, so recover and
  // reconfig can wait for different kinds of calls.
  const MasterGuard guard(s->master, scope);
  return PyLong_FromLong(operation(s->context, static_cast<uint16_t>(s->pos), timeout));
}

// The record's configured address is the temporary one while the identity
// is checked: every kind of call that addresses the slave waits.
PyObject* recover(PyObject* self, PyObject* args, PyObject* kwargs) {
  return repair(self, args, kwargs, "recover", ecx_recover_slave, kLockAll);
}

// AL states and register writes, and the EEPROM handed to the PDI.
PyObject* reconfig(PyObject* self, PyObject* args, PyObject* kwargs) {
  return repair(self, args, kwargs, "reconfig", ecx_reconfig_slave, kLockMailbox | kLockStates);
}

// ---- register aids built on _fprd and _fpwr ----

// receiver.name(*args), looked up on the receiver so that a subclass may
// override the method.
nb::object call_method(PyObject* name, std::initializer_list<PyObject*> receiver_and_args,
                       PyObject* kwnames = nullptr) {
  // At most five items fit: the receiver plus four arguments, keyword values included.
  PyObject* stack[5];
  std::size_t n = 0;
  for (PyObject* o : receiver_and_args) stack[n++] = o;
  // The vectorcall convention counts only positional items, and the keyword values follow them.
  // Example: from_le_bytes passes four items with one keyword name, so n becomes 3 and the last
  // item, False, is the value for "signed".
  if (kwnames) n -= static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames));
  return nb::steal(PyObject_VectorcallMethod(name, stack, n, kwnames));
}

constexpr long kRegisterTimeout = 4000;  // µs, each watchdog or mailbox register access

// int.from_bytes(data, byteorder="little", signed=False)
nb::object from_le_bytes(nb::handle data) {
  // Null input gives null output with the exception left set, so calls can be chained and checked
  // once at the end.
  if (!data) return {};
  const nb::object kw = nb::steal(PyTuple_Pack(1, g_module.signed_));
  if (!kw) return {};
  return call_method(g_module.from_bytes,
                     {reinterpret_cast<PyObject*>(&PyLong_Type), data.ptr(), g_module.little, Py_False},
                     kw.ptr());
}

// value.to_bytes(2, byteorder="little", signed=False)
nb::object to_le_bytes(nb::handle value) {
  if (!value) return {};
  const nb::object kw = nb::steal(PyTuple_Pack(1, g_module.signed_));
  // Python's int.to_bytes raises OverflowError when the value does not fit into 2 unsigned bytes.
  // set_watchdog relies on this to refuse such a value before it writes.
  const nb::object length = nb::steal(PyLong_FromLong(2));
  if (!kw || !length) return {};
  return call_method(g_module.to_bytes, {value.ptr(), length.ptr(), g_module.little, Py_False}, kw.ptr());
}

// Two bytes of register `reg` of this slave, as an unsigned integer.
nb::object read_register16(PyObject* self, PyObject* reg) {
  // Goes through the _fprd method of self, so a subclass override is used. Any WkcError propagates
  // as a null result.
  const nb::object size = nb::steal(PyLong_FromLong(2));
  const nb::object timeout = nb::steal(PyLong_FromLong(kRegisterTimeout));
  if (!size || !timeout) return {};
  return from_le_bytes(call_method(g_module.fprd, {self, reg, size.ptr(), timeout.ptr()}));
}

// a * b / 1000000.0, with Python's arithmetic.
nb::object times_over_million(nb::handle a, nb::handle b) {
  // Example: a=1000 and b=100000 give 100000000 / 1000000.0 = 100.0. Either input may be null; the
  // result is then null with its exception kept.
  if (!a || !b) return {};
  const nb::object product = nb::steal(PyNumber_Multiply(a.ptr(), b.ptr()));
  const nb::object million = nb::steal(PyFloat_FromDouble(1000000.0));
  if (!product || !million) return {};
  return nb::steal(PyNumber_TrueDivide(product.ptr(), million.ptr()));
}

// All three arguments are required. The sync manager register, the record's sync manager entry and
// its mailbox offset and length are all picked by the same choice: "out" uses SM0 and the write
// fields, "in" uses SM1 and the read fields.
PyObject* amend_mbx(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"mailbox", "start_address", "size"};
  static const Signature sig{"amend_mbx", names, 3, 3, 3};
  PyObject* a[3];
  if (!parse_arguments(sig, args, kwargs, a)) return nullptr;
  if (!check(self)) return nullptr;
  const nb::object out_name = nb::steal(PyUnicode_FromString("out"));
  const nb::object in_name = nb::steal(PyUnicode_FromString("in"));
  if (!out_name || !in_name) return nullptr;
  // The comparison uses Python ==, so a str subclass equal to "out" counts. A comparison that
  // raises ends the call.
  const int out = PyObject_RichCompareBool(a[0], out_name.ptr(), Py_EQ);
  if (out < 0) return nullptr;
  const int in = out ? 0 : PyObject_RichCompareBool(a[0], in_name.ptr(), Py_EQ);
  if (in < 0) return nullptr;
  if (!out && !in) {
    // Neither "out" nor "in" raises AttributeError with no message.
    PyErr_SetNone(PyExc_AttributeError);
    return nullptr;
  }
  // The register address is read from the module's constant at each call.
  PyObject* reg = module_global(out ? "ECT_REG_SM0" : "ECT_REG_SM1");
  if (!reg || !set_up(self)) return nullptr;
  SlaveObject* s = as_slave(self);
  SyncManagerRecord& sm = s->record->sm[out ? 0 : 1];
  uint16_t& offset = out ? s->record->mbx_write_offset : s->record->mbx_read_offset;
  uint16_t& length = out ? s->record->mbx_write_length : s->record->mbx_read_length;
  // The mailbox layout in the record is what mailbox transfers read.
  const MasterGuard guard(s->master, kLockMailbox);

  // The sync manager is switched off first: a slave takes a new start
  // address and length only while it is off.
  const uint8_t zeros[SyncManagerRecord::kBytes] = {};
  const nb::object off = nb::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(zeros), sizeof zeros));
  // The switch-off write passes no timeout, so _fpwr uses its own default. If it fails, the record
  // has not changed yet.
  if (!off || !call_method(g_module.fpwr, {self, reg, off.ptr()})) return nullptr;

  // Each field takes its own conversion of the argument.
  if (!to_uint16(a[1], &sm.start_address) || !to_uint16(a[2], &sm.length)) return nullptr;
  if (!to_uint16(a[1], &offset) || !to_uint16(a[2], &length)) return nullptr;

  // The image keeps its flags: the mailbox is switched on at its new place.
  uint8_t image[SyncManagerRecord::kBytes];
  // The image is encoded from the record, so the start address and length just converted go to the
  // slave together with the flags the record already had.
  sm.encode(image);
  const nb::object on = nb::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(image), sizeof image));
  const nb::object timeout = nb::steal(PyLong_FromLong(kRegisterTimeout));
  // The switch-on write uses kRegisterTimeout. A failure here leaves the record updated while the
  // error propagates.
  if (!on || !timeout || !call_method(g_module.fpwr, {self, reg, on.ptr(), timeout.ptr()})) return nullptr;
  Py_RETURN_NONE;
}

// The watchdog time registers by the names the methods take, from the
// module's constants as they are at the call. A name that is neither key
// raises AttributeError() (an unhashable one the dictionary's TypeError).
nb::object watchdog_register(PyObject* wd_type) {
  PyObject* pdi = module_global("ECT_REG_WD_TIME_PDI");
  if (!pdi) return {};
  PyObject* processdata = module_global("ECT_REG_WD_TIME_PROCESSDATA");
  if (!processdata) return {};
  const nb::object registers = nb::steal(PyDict_New());
  if (!registers || PyDict_SetItemString(registers.ptr(), "pdi", pdi) < 0 ||
      PyDict_SetItemString(registers.ptr(), "processdata", processdata) < 0)
    return {};
  // The reference is borrowed from the local dict. It is turned into an owned object before the
  // dict is released, and the module global holds it as well.
  PyObject* reg = PyDict_GetItemWithError(registers.ptr(), wd_type);  // borrowed
  if (!reg) {
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_AttributeError);
    return {};
  }
  return nb::borrow(reg);
}

// The divider in nanoseconds is 40 × (register + 2). Example: a register value of 2498 gives 40 ×
// 2500 = 100000 ns. The register is read through the _fprd method.
PyObject* get_watchdog_divider_ns(PyObject* self, PyObject*) {
  PyObject* reg = module_global("ECT_REG_WD_DIV");
  if (!reg) return nullptr;
  const nb::object value = read_register16(self, reg);
  const nb::object two = nb::steal(PyLong_FromLong(2));
  const nb::object forty = nb::steal(PyLong_FromLong(40));
  if (!value || !two || !forty) return nullptr;
  const nb::object sum = nb::steal(PyNumber_Add(value.ptr(), two.ptr()));
  if (!sum) return nullptr;
  return PyNumber_Multiply(forty.ptr(), sum.ptr());
}

// The longest time in ms is 65535 × divider / 1000000. Example: a divider of 100000 ns gives
// 6553.5 ms. The divider comes through method lookup, so a subclass override of
// _get_watchdog_divider_ns is used.
PyObject* get_max_watchdog_time(PyObject* self, PyObject*) {
  const nb::object largest = nb::steal(PyLong_FromLong(65535));
  if (!largest) return nullptr;
  return times_over_million(largest, call_method(g_module.get_watchdog_divider_ns, {self})).release().ptr();
}

// The result in ms is register × divider / 1000000. Example: a register of 1000 with a divider of
// 100000 gives 100.0. A wd_type other than "pdi" or "processdata" raises before any register is
// read.
PyObject* get_watchdog(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"wd_type"};
  static const Signature sig{"get_watchdog", names, 1, 1, 1};
  PyObject* a[1];
  if (!parse_arguments(sig, args, kwargs, a)) return nullptr;
  const nb::object reg = watchdog_register(a[0]);
  if (!reg) return nullptr;
  const nb::object divider = call_method(g_module.get_watchdog_divider_ns, {self});
  if (!divider) return nullptr;
  return times_over_million(read_register16(self, reg.ptr()), divider).release().ptr();
}

// The steps run in this order: the master check, the register lookup, the limit check, the
// conversion, the write, and then the resolution warning. Nothing is written when an earlier step
// fails.
PyObject* set_watchdog(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"wd_type", "wd_time_ms"};
  static const Signature sig{"set_watchdog", names, 2, 2, 2};
  PyObject* a[2];
  if (!parse_arguments(sig, args, kwargs, a)) return nullptr;
  PyObject* wd_time_ms = a[1];
  if (!check(self)) return nullptr;
  const nb::object reg = watchdog_register(a[0]);
  if (!reg) return nullptr;

  const nb::object limit = call_method(g_module.get_max_watchdog_time, {self});
  if (!limit) return nullptr;
  // The limit check is a strict greater-than, so exactly the maximum is accepted.
  const int too_long = PyObject_RichCompareBool(wd_time_ms, limit.ptr(), Py_GT);
  if (too_long < 0) return nullptr;
  if (too_long) {
    const nb::object shown = nb::steal(PyObject_Format(limit.ptr(), nullptr));
    if (!shown) return nullptr;
    const nb::object message = nb::steal(PyUnicode_FromFormat("wd_time_ms is limited to %U ms", shown.ptr()));
    if (message) PyErr_SetObject(PyExc_AttributeError, message.ptr());
    return nullptr;
  }

  // int(wd_time_ms * 1000000.0 / divider): truncated toward zero.
  const nb::object divider = call_method(g_module.get_watchdog_divider_ns, {self});
  const nb::object million = nb::steal(PyFloat_FromDouble(1000000.0));
  if (!divider || !million) return nullptr;
  // Example: 100.05 ms with a divider of 100000 gives about 1000.5 steps, which truncates to 1000
  // and is written. The actual time is then 100.0 ms, which triggers the warning below.
  const nb::object ns = nb::steal(PyNumber_Multiply(wd_time_ms, million.ptr()));
  if (!ns) return nullptr;
  const nb::object steps = nb::steal(PyNumber_TrueDivide(ns.ptr(), divider.ptr()));
  if (!steps) return nullptr;
  const nb::object value = nb::steal(PyNumber_Long(steps.ptr()));
  // A value beyond 16 unsigned bits fails here, before anything is written.
  const nb::object data = to_le_bytes(value);
  if (!data) return nullptr;
  const nb::object timeout = nb::steal(PyLong_FromLong(kRegisterTimeout));
  if (!timeout || !call_method(g_module.fpwr, {self, reg.ptr(), data.ptr(), timeout.ptr()})) return nullptr;

  const nb::object actual = times_over_million(value, divider);
  if (!actual) return nullptr;
  // The check compares with Python !=. A request of 100.0 ms at a divider of 100000 gives exactly
  // 1000 steps and 100.0 ms back, so no warning is issued.
  const int differs = PyObject_RichCompareBool(actual.ptr(), wd_time_ms, Py_NE);
  if (differs < 0) return nullptr;
  if (differs) {
    const nb::object message = nb::steal(PyUnicode_FromFormat(
        "The actual set watchdog time (%S ms) differs from the requested watchdog time (%S ms) due "
        "to resolution limits of the hardware!",
        actual.ptr(), wd_time_ms));
    PyObject* warnings = module_global("warnings");
    if (!message || !warnings) return nullptr;
    // This is warnings.warn(message, UserWarning). If a warning filter turns it into an exception,
    // the call fails even though the register has already been written.
    if (!call_method(g_module.warn, {warnings, message.ptr(), PyExc_UserWarning})) return nullptr;
  }
  Py_RETURN_NONE;
}

// ---- mailbox services ----

PyObject* raise_wkc(int wkc) {
  // Raises WkcError with no positional arguments and the working counter as the keyword wkc.
  const nb::object kwargs = nb::steal(Py_BuildValue("{s:i}", "wkc", wkc));
  if (!kwargs) return nullptr;
  return raise_module_exception("WkcError", nb::steal(PyTuple_New(0)), kwargs);
}

// Follows sys.flags.optimize, as Python's assert statement does: under -O the level is 1 and the
// check is skipped. A missing attribute counts as level 0, and any lookup error is cleared.
bool assertions_enabled() {
  PyObject* flags = PySys_GetObject("flags");  // borrowed
  const nb::object optimize = nb::steal(flags ? PyObject_GetAttrString(flags, "optimize") : nullptr);
  const long level = optimize ? PyLong_AsLong(optimize.ptr()) : 0;
  PyErr_Clear();
  return level == 0;
}

// Hands an emergency to every registered callback, in order.
bool on_emergency(PyObject* self, const ErrorEntry& e) {
  // One Emergency instance is built from the entry's fields and handed to every callback in turn.
  // The first callback that raises stops the rest, and its exception propagates.
  const nb::object exc = call_module_class(
      "Emergency", nb::steal(Py_BuildValue("(iiiiii)", e.slave, e.error_code, e.error_reg, e.b1, e.w1, e.w2)));
  if (!exc) return false;
  // The iterator holds the list, even if a callback replaces it.
  const nb::object it = nb::steal(PyObject_GetIter(or_none(as_slave(self)->emcy_callbacks)));
  if (!it) return false;
  // PyIter_Next returns null both at the end of the list and on an error. The PyErr_Occurred check
  // after the loop tells the two apart.
  while (const nb::object callback = nb::steal(PyIter_Next(it.ptr()))) {
    if (!nb::steal(PyObject_CallOneArg(callback.ptr(), exc.ptr()))) return false;
  }
  return !PyErr_Occurred();
}

// Chooses how drain treats the master's pending error entries after each kind of mailbox call.
struct DrainRule {
  bool all;              // every pending entry, or at most one
  bool slave_check;      // entries of other slaves fail an assertion
  bool emcy_callbacks;   // emergencies go to the callbacks when there are any
};

// Pops the master's error list after a mailbox service. False with an
// exception set when an entry was raised (the rest stays pending).
bool drain(PyObject* self, DrainRule rule) {
  // Example with sdo_read's rule {true, true, true}: each emergency is passed to the callbacks and
  // the loop goes on, while the first other entry (or an emergency with no callbacks) is raised
  // and ends the drain. With all=false, one emergency handled by callbacks ends the drain and
  // leaves later entries queued.
  SlaveObject* s = as_slave(self);
  ErrorEntry e;
  while (ecx_pop_error(s->context, &e)) {
    // The entry has already been popped when the assertion fires, so it is lost, not left queued.
    if (rule.slave_check && e.slave != s->pos && assertions_enabled()) {
      PyErr_SetNone(PyExc_AssertionError);
      return false;
    }
    if (rule.emcy_callbacks && e.etype == EmergencyError) {
      // The length is taken for each entry, so a callback that empties or replaces the list
      // changes how later entries are treated. A non-sized value such as None makes
      // PyObject_Length fail and the drain raise.
      const Py_ssize_t n = PyObject_Length(or_none(s->emcy_callbacks));
      if (n < 0) return false;
      if (n > 0) {
        if (!on_emergency(self, e)) return false;
        if (!rule.all) return true;
        continue;
      }
    }
    raise_error_entry(e);
    return false;
  }
  return true;
}

// The lock decision of the mailbox services: the master's rule, by method
// lookup on the master (None without a master: AttributeError).
int release_decision(PyObject* self, PyObject* release_gil) {
  // Calls master.check_release_gil(release_gil or None) and narrows the answer to int8. It returns
  // 1 to release the interpreter lock, 0 to keep it, and -1 with an exception set.
  PyObject* master = or_none(as_slave(self)->master);
  const nb::object r = nb::steal(
      PyObject_CallMethodOneArg(master, g_module.check_release_gil, release_gil ? release_gil : Py_None));
  int8_t v;
  if (!r || !to_int8(r.ptr(), &v)) return -1;
  return v != 0;
}

// After a mailbox service: false with an exception set when Ctrl-C (any
// signal handler that raised) or close() ended it; the handler's exception,
// or NetworkInterfaceNotOpenError for a master closed meanwhile.
bool mailbox_run_ended(MailboxRun run) {
  // kSignalled already carries the signal handler's exception, so it only reports failure.
  // kClosing needs its own exception raised here.
  if (run == MailboxRun::kSignalled) return false;
  if (run == MailboxRun::kClosing) {
    raise_module_exception("NetworkInterfaceNotOpenError",
                           nb::steal(Py_BuildValue("(s)", "ORVEX Network interface was closed during the transfer")));
    return false;
  }
  return true;
}

// The default buffer size, matching the 256-byte limit stated in sdo_read's docstring.
constexpr int kDefaultSdoBuffer = 256;

// Reads one CoE object into a buffer whose capacity the core updates to the length read. The
// arguments are checked in this order: subindex and size, then the GIL decision, the master check,
// set_up, the size sign, and last index and ca.
PyObject* sdo_read(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"index", "subindex", "size", "ca", "release_gil"};
  static const Signature sig{"sdo_read", names, 4, 5, 2};
  PyObject* a[5];
  if (!parse_arguments(sig, args, kwargs, a)) return nullptr;
  // The typed arguments are converted with the call, before anything else.
  uint8_t subindex;
  int32_t size = 0;
  if (!to_uint8(a[1], &subindex) || (a[2] && !to_int32(a[2], &size))) return nullptr;
  const int release = release_decision(self, a[4]);
  if (release < 0 || !check(self) || !set_up(self)) return nullptr;
  // A negative size is reported as MemoryError, like an allocation that cannot be had.
  if (size < 0) return PyErr_NoMemory();
  uint8_t stack_buffer[kDefaultSdoBuffer];
  std::vector<uint8_t> heap_buffer;
  uint8_t* buffer = stack_buffer;
  int capacity = kDefaultSdoBuffer;
  // A size of 0, which is also the default, uses the 256-byte stack buffer. Any positive size gets
  // a heap buffer of exactly that many bytes, so size=10 reads at most 10 bytes.
  if (size > 0) {
    try {
      heap_buffer.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
      return PyErr_NoMemory();
    }
    buffer = heap_buffer.data();
    capacity = size;
  }
  uint16_t index;
  int8_t ca = 0;
  if (!to_uint16(a[0], &index) || (a[3] && !to_int8(a[3], &ca))) return nullptr;
  SlaveObject* s = as_slave(self);
  // The timeout is read through the master's settings at each call, so a change made on the master
  // applies to the next transfer.
  const int timeout = *s->masters_settings[0];
  int result = 0;
  const MasterGuard guard(s->master, kLockMailbox);  // the reply and its error entries
  // The lambda captures everything by reference, and run_mailbox runs it either with or without
  // the interpreter lock, as release says.
  const MailboxRun run = run_mailbox(self, s->master, s->context, release != 0, [&] {
    result = ecx_sdo_read(s->context, static_cast<uint16_t>(s->pos), index, subindex, ca != 0,
                          &capacity, buffer, timeout);
  });
  if (!mailbox_run_ended(run)) return nullptr;
  // The queue is drained before the result is checked. An SDO abort or mailbox error recorded by
  // the core is raised as its own exception, not as a WkcError.
  if (!drain(self, {true, true, true})) return nullptr;
  if (result <= 0) return raise_wkc(result);
  // capacity now holds what the core reported as read, so the bytes are exactly that long.
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(buffer), capacity);
}

// Mirrors sdo_read: the second settings entry gives the timeout, and entries of other slaves are
// not asserted against during the drain.
PyObject* sdo_write(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"index", "subindex", "data", "ca", "release_gil"};
  static const Signature sig{"sdo_write", names, 4, 5, 3};
  PyObject* a[5];
  if (!parse_arguments(sig, args, kwargs, a)) return nullptr;
  // The typed arguments are converted with the call, before anything else.
  uint8_t subindex;
  if (!to_uint8(a[1], &subindex) || !check_exact_bytes(a[2], "data", true)) return nullptr;
  const int release = release_decision(self, a[4]);
  if (release < 0 || !check(self) || !set_up(self)) return nullptr;
  if (a[2] == Py_None) {
    PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
    return nullptr;
  }
  uint16_t index;
  int8_t ca = 0;
  if (!to_uint16(a[0], &index) || (a[3] && !to_int8(a[3], &ca))) return nullptr;
  SlaveObject* s = as_slave(self);
  const int timeout = *s->masters_settings[1];
  // Narrowed to int for the core. The bytes object is held by keep_data, so data stays valid while
  // the interpreter lock is released.
  const int length = static_cast<int>(PyBytes_GET_SIZE(a[2]));
  const char* data = PyBytes_AS_STRING(a[2]);
  int result = 0;
  const nb::object keep_data = nb::borrow(a[2]);  // the bytes stay alive while the lock is released
  const MasterGuard guard(s->master, kLockMailbox);  // the reply and its error entries
  const MailboxRun run = run_mailbox(self, s->master, s->context, release != 0, [&] {
    result = ecx_sdo_write(s->context, static_cast<uint16_t>(s->pos), index, subindex, ca != 0,
                           length, data, timeout);
  });
  if (!mailbox_run_ended(run)) return nullptr;
  // slave_check is off here, unlike sdo_read, so entries from other slaves are raised like this
  // slave's own.
  if (!drain(self, {true, false, true})) return nullptr;
  if (result <= 0) return raise_wkc(result);
  Py_RETURN_NONE;
}

// ---- FoE ----

// The file name as the core takes it: zero-terminated bytes. With the
// interpreter lock to be released it must be exactly a str (encoded to
// UTF-8); otherwise its encode("utf8") must give bytes or a bytearray. A
// name with a zero byte inside is refused: the slave would get a shorter
// name than the one given.
bool foe_file_name(PyObject* filename, bool release, std::string& out) {
  // Example: "a\0b" encodes fine but is refused at the zero byte. Without release, any object
  // whose encode("utf8") returns bytes or a bytearray is accepted.
  nb::object encoded;
  if (release) {
    if (!PyUnicode_CheckExact(filename)) {
      PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "str", Py_TYPE(filename)->tp_name);
      return false;
    }
    // Exactly a str is required here because the encoding must finish before the lock is released;
    // a str subclass is refused.
    encoded = nb::steal(PyUnicode_AsUTF8String(filename));
  } else {
    const nb::object encode = nb::steal(PyUnicode_InternFromString("encode"));
    const nb::object utf8 = nb::steal(PyUnicode_FromString("utf8"));
    if (!encode || !utf8) return false;
    encoded = nb::steal(PyObject_CallMethodOneArg(filename, encode.ptr(), utf8.ptr()));
  }
  if (!encoded) return false;
  if (PyBytes_Check(encoded.ptr())) {
    out.assign(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
  } else if (PyByteArray_Check(encoded.ptr())) {
    out.assign(PyByteArray_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyByteArray_GET_SIZE(encoded.ptr())));
  } else {
    PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(encoded.ptr())->tp_name);
    return false;
  }
  if (out.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null character in the file name");
    return false;
  }
  return true;
}

// What a failed result of an FoE transfer means, where the slave sent no
// error of its own.
const char* foe_result_text(int result, bool closing) {
  // closing takes precedence over the result code, so a transfer ended by close() always reads as
  // closed.
  if (closing) return "the master was closed during the transfer";
  switch (result) {
    case 0: return "a message could not be delivered (the slave's write mailbox stayed full, or it has none)";
    case EC_FOE_UNEXPECTED: return "the slave answered with a message out of place";
    case EC_MBX_NOMESSAGE: return "the slave sent no answer in time";
    case EC_FOE_PACKETNUMBER: return "a data packet out of order, or a file larger than the buffer";
    case EC_FOE_ACKNUMBER: return "the slave acknowledged another packet than the one sent";
    case EC_MBX_CANCELLED: return "the transfer was cancelled";
    // Unlisted negative results read as no answer, and unlisted positive ones as a plain failure.
    default: return result < 0 ? "no answer from the slave" : "the transfer failed";
  }
}

// The FoeError of the slave's last FoE transfer (from its FoeStatus), with
// the bytes that arrived; `closing` when close() ended it. Null with the
// error set when building it failed.
nb::object foe_error(PyObject* self, nb::handle data, bool closing) {
  // Reads foe_status by this slave's position. Callers hold the mailbox lock (get_foe_error) or
  // have just finished under it (foe_read).
  const SlaveObject* s = as_slave(self);
  const FoeStatus& status = s->context->foe_status[s->pos];
  // A non-zero error code from the slave gives the core's text for that code; otherwise the text
  // comes from the transfer's result.
  const char* desc = status.error_code ? ecx_foe_error_text(status.error_code) : foe_result_text(status.result, closing);
  // The slave's own message text is decoded with "replace", so invalid bytes never make building
  // the error fail.
  const nb::object text = nb::steal(PyUnicode_DecodeUTF8(status.text, status.text_length, "replace"));
  if (!text) return nb::object();
  // FoeError(position, result, error_code, description, slave text, data=…, transferred=…) is
  // built, but not raised here.
  const nb::object args = nb::steal(Py_BuildValue("(iiksO)", static_cast<int>(s->pos), static_cast<int>(status.result),
                                                  static_cast<unsigned long>(status.error_code), desc, text.ptr()));
  if (!args) return nb::object();
  const nb::object kwargs = nb::steal(Py_BuildValue("{sOsI}", "data", data.ptr(), "transferred",
                                                    static_cast<unsigned>(status.bytes)));
  if (!kwargs) return nb::object();
  return call_module_class("FoeError", args, kwargs);
}

// foe_error: how the slave's last FoE transfer failed (None when it
// succeeded or none ran since enumeration).
PyObject* get_foe_error(PyObject* self, PyObject*) {
  // Returns the FoeError instance without raising it, with empty data. It returns None when no FoE
  // transfer ran or the last one had a positive result.
  if (!check(self) || !set_up(self)) return nullptr;
  SlaveObject* s = as_slave(self);
  const MasterGuard guard(s->master, kLockMailbox);
  const FoeStatus& status = s->context->foe_status[s->pos];
  if (!status.ran || status.result > 0) Py_RETURN_NONE;
  const nb::object empty = nb::steal(PyBytes_FromStringAndSize(nullptr, 0));
  if (!empty) return nullptr;
  return foe_error(self, empty, false).release().ptr();
}

// Sends a file. It returns the core's result instead of raising, so a failure shows as a value ≤ 0
// and its cause through foe_error.
PyObject* foe_write(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"filename", "password", "data", "timeout", "release_gil"};
  static const Signature sig{"foe_write", names, 4, 5, 3};
  PyObject* a[5];
  if (!parse_arguments(sig, args, kwargs, a)) return nullptr;
  if (!check_exact_bytes(a[2], "data", true)) return nullptr;
  const int release = release_decision(self, a[4]);
  if (release < 0 || !check(self)) return nullptr;
  if (a[2] == Py_None) {
    PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
    return nullptr;
  }
  std::string name;
  uint32_t password;
  int32_t timeout = 200000;
  // The file name is converted after the GIL decision, because whether a str is required depends
  // on release.
  if (!foe_file_name(a[0], release != 0, name) || !to_uint32(a[1], &password) ||
      (a[3] && !to_int32(a[3], &timeout)) || !set_up(self))
    return nullptr;
  const Py_ssize_t length = PyBytes_GET_SIZE(a[2]);
  // The core takes the length as int, so larger bytes objects are refused before any transfer
  // starts.
  if (length > std::numeric_limits<int>::max()) {
    PyErr_SetString(PyExc_OverflowError, "data is too large for one file transfer");
    return nullptr;
  }
  SlaveObject* s = as_slave(self);
  const char* data = PyBytes_AS_STRING(a[2]);
  const nb::object keep_data = nb::borrow(a[2]);  // the bytes stay alive while the lock is released
  int result = 0;
  const MasterGuard guard(s->master, kLockMailbox);
  const MailboxRun run = run_mailbox(self, s->master, s->context, release != 0, [&] {
    result = ecx_foe_write(s->context, static_cast<uint16_t>(s->pos), name.c_str(), password,
                           static_cast<int>(length), data, timeout);
  });
  // Only a signal raises here. A transfer ended by close() returns its result like any other
  // failure.
  if (run == MailboxRun::kSignalled) return nullptr;
  // With emergency callbacks off, any pending entry is raised, emergencies included.
  if (!drain(self, {false, true, false})) return nullptr;
  return PyLong_FromLong(result);
}

PyObject* foe_read(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"filename", "password", "size", "timeout", "release_gil"};
  static const Signature sig{"foe_read", names, 4, 5, 3};
  PyObject* a[5];
  if (!parse_arguments(sig, args, kwargs, a)) return nullptr;
  const int release = release_decision(self, a[4]);
  if (release < 0 || !check(self)) return nullptr;
  std::size_t size;
  int32_t capacity;
  // The capacity is checked before anything is allocated: a size beyond
  // what one transfer can report is refused, one that cannot be had raises
  // MemoryError, and the transfer never writes into a missing buffer.
  if (!to_size_t(a[2], &size) || !to_int32(a[2], &capacity)) return nullptr;
  std::vector<uint8_t> buffer;
  try {
    buffer.resize(size);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  std::string name;
  uint32_t password;
  int32_t timeout = 200000;
  if (!foe_file_name(a[0], release != 0, name) || !to_uint32(a[1], &password) ||
      (a[3] && !to_int32(a[3], &timeout)) || !set_up(self))
    return nullptr;
  SlaveObject* s = as_slave(self);
  const MasterGuard guard(s->master, kLockMailbox);
  int result = 0;
  const MailboxRun run = run_mailbox(self, s->master, s->context, release != 0, [&] {
    result = ecx_foe_read(s->context, static_cast<uint16_t>(s->pos), name.c_str(), password, &capacity,
                          buffer.data(), timeout);
  });
  if (run == MailboxRun::kSignalled) return nullptr;
  if (!drain(self, {false, true, false})) return nullptr;
  // The core may leave capacity negative or larger than the buffer. It is clamped to 0..size, so a
  // capacity of -1 gives empty data and one above size gives size bytes.
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(0, capacity)), size);
  nb::object data = nb::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(buffer.data()),
                                                        static_cast<Py_ssize_t>(n)));
  if (!data) return nullptr;
  // A transfer that did not complete is never mistaken for a whole file.
  if (result <= 0) return raise_instance(foe_error(self, data, run == MailboxRun::kClosing));
  return data.release().ptr();
}

// Polls this slave's mailbox once, with a timeout of 0, and returns the core's result. The drain
// rule passes at most one emergency to the callbacks; with no callbacks it raises that emergency.
PyObject* mbx_receive(PyObject* self, PyObject*) {
  if (!check(self) || !set_up(self)) return nullptr;
  SlaveObject* s = as_slave(self);
  const MasterGuard guard(s->master, kLockMailbox);
  MailboxBuffer mbx;
  // The receive buffer is zeroed before use, and its contents are discarded after the call.
  mbx.fill(0);
  const int result = ecx_mbx_receive(s->context, static_cast<uint16_t>(s->pos), mbx.data(), 0);
  if (!drain(self, {false, false, true})) return nullptr;
  return PyLong_FromLong(result);
}

// Appends through the append method of whatever _emcy_callbacks holds, so a replaced container
// must offer append. If the attribute is None, the call raises AttributeError.
PyObject* add_emergency_callback(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"callback"};
  static const Signature sig{"add_emergency_callback", names, 1, 1, 1};
  PyObject* a[1];
  if (!parse_arguments(sig, args, kwargs, a)) return nullptr;
  if (!check(self)) return nullptr;
  const nb::object appended =
      nb::steal(PyObject_CallMethodOneArg(or_none(as_slave(self)->emcy_callbacks), g_module.append, a[0]));
  if (!appended) return nullptr;
  Py_RETURN_NONE;
}

// ---- configuration callbacks ----

// The master object of a slave that a master has set up (borrowed), else null.
MasterObject* master_of(PyObject* self) {
  // Borrowed pointer. The record is required too, so a slave that holds a master but was never
  // attached returns null.
  SlaveObject* s = as_slave(self);
  if (!s->record || !s->master || s->master == Py_None) return nullptr;
  return reinterpret_cast<MasterObject*>(s->master);
}

// Runs the Python callable of a slave's _CallbackData; an exception it raises
// is kept in the record for config_map to raise again.
int run_hook(uint16_t slave, void* user_data, bool pass_slave_object, const char* where) {
  // user_data is the _CallbackData that set_po2so stored in the record. Anything else is reported
  // as unraisable, and the hook returns 0.
  PyObject* record = static_cast<PyObject*>(user_data);
  if (!record || !PyObject_TypeCheck(record, g_module.callback_data_type)) {
    PyErr_SetString(PyExc_TypeError, "configuration hook without its _CallbackData");
    const nb::object name = nb::steal(PyUnicode_FromString(where));
    PyErr_WriteUnraisable(name.ptr());
    return 0;
  }
  // Held while the callable runs: it may drop the slave's reference.
  const nb::object cd = nb::borrow(record);
  CallbackDataObject* data = as_cd(cd.ptr());
  // Reset on every run, so exc_raised reflects only the latest call of the hook.
  replace_ref(data->exc_raised, nb::borrow(Py_False));
  const nb::object arg = pass_slave_object ? nb::borrow(or_none(data->slave))
                                           : nb::steal(PyLong_FromLong(slave - 1));
  const nb::object func = nb::borrow(or_none(data->func));
  const nb::object r = nb::steal(arg ? PyObject_CallOneArg(func.ptr(), arg.ptr()) : nullptr);
  // The hook always returns 0 to the core; a failure is only recorded in the _CallbackData.
  if (r) return 0;
  // The callable's exception, as sys.exc_info() shows it inside an except
  // block: (type, value, traceback).
  PyObject *type_ref, *value_ref, *tb_ref;
  PyErr_Fetch(&type_ref, &value_ref, &tb_ref);
  PyErr_NormalizeException(&type_ref, &value_ref, &tb_ref);
  const nb::object type = nb::steal(type_ref), value = nb::steal(value_ref), tb = nb::steal(tb_ref);
  // Attaching the traceback to the value keeps value.__traceback__ the same as the stored
  // traceback.
  if (tb && value) PyException_SetTraceback(value.ptr(), tb.ptr());
  nb::object info = nb::steal(PyTuple_Pack(3, or_none(type.ptr()), or_none(value.ptr()), or_none(tb.ptr())));
  if (info) {
    replace_ref(data->exc_raised, nb::borrow(Py_True));
    replace_ref(data->exc_info, std::move(info));
  } else {
    // If the tuple cannot be built, the exception is reported as unraisable, and exc_raised stays
    // False.
    PyErr_WriteUnraisable(nullptr);
  }
  return 0;
}

int x_po2so_config(uint16_t slave, void* user_data) {
  return run_hook(slave, user_data, false, "velmora.velmora._xPO2SOconfig");
}
int x_po2so_config_ex(uint16_t slave, void* user_data) {
  return run_hook(slave, user_data, true, "velmora.velmora._xPO2SOconfigEx");
}

// Both _get_PO2SOconfig and _get_PO2SOconfigEx return this same _CallbackData (or None), not the
// callable itself.
PyObject* get_po2so(PyObject* self, PyObject*) {
  const SlaveRecord* r = as_slave(self)->record;
  if (!r) return no_record();
  return Py_NewRef(r->po2so_user_data ? static_cast<PyObject*>(r->po2so_user_data) : Py_None);
}

// Both setters write the same cd->func and record hook, so the last one called decides both the
// callable and whether the slave index or the slave object is passed.
PyObject* set_po2so(PyObject* self, PyObject* args, PyObject* kwargs, const char* name, Po2SoHook hook) {
  static const char* const names[] = {"value"};
  const Signature sig{name, names, 1, 1, 1};
  PyObject* a[1];
  if (!parse_arguments(sig, args, kwargs, a)) return nullptr;
  SlaveObject* s = as_slave(self);
  // The _cd attribute can be set to None from Python, which leaves nowhere to keep the callable.
  if (!s->cd || s->cd == Py_None) {
    PyErr_SetString(PyExc_AttributeError, "the slave has no _CallbackData to hold the callback");
    return nullptr;
  }
  MasterObject* m = master_of(self);
  if (!m) return no_record();
  CallbackDataObject* cd = as_cd(s->cd);
  // The callable is stored before the hook is switched on, so the core never calls a hook whose
  // _CallbackData lacks it.
  replace_ref(cd->func, nb::borrow(a[0]));
  // The master keeps the record alive as long as the slave record points at it.
  replace_ref(m->hook_data[static_cast<std::size_t>(s->pos)], nb::borrow(s->cd));
  s->record->po2so_user_data = s->cd;
  // Setting None stores None in func and removes the hook, so the core calls nothing during
  // config_map.
  s->record->po2so_config = a[0] == Py_None ? nullptr : hook;
  Py_RETURN_NONE;
}

PyObject* set_po2so_config(PyObject* self, PyObject* args, PyObject* kwargs) {
  return set_po2so(self, args, kwargs, "_set_PO2SOconfig", x_po2so_config);
}
PyObject* set_po2so_config_ex(PyObject* self, PyObject* args, PyObject* kwargs) {
  return set_po2so(self, args, kwargs, "_set_PO2SOconfigEx", x_po2so_config_ex);
}

// Clears the complete-access bits given by ECT_COEDET_SDOCA from the record's CoE details and
// keeps the other bits. Example: details 0b1111 with mask 0b0100 become 0b1011. The flag is read
// from the module's constant at each call.
PyObject* disable_complete_access(PyObject* self, PyObject*) {
  SlaveRecord* r = as_slave(self)->record;
  if (!r) return no_record();
  PyObject* flag = module_global("ECT_COEDET_SDOCA");
  if (!flag) return nullptr;
  uint8_t mask;
  if (!to_uint8(flag, &mask)) return nullptr;
  r->coe_details = static_cast<uint8_t>(r->coe_details & ~mask);
  Py_RETURN_NONE;
}

// ---- attributes ----

PyObject* get_master(PyObject* self, void*) { return Py_NewRef(or_none(as_slave(self)->master)); }

PyObject* get_cd(PyObject* self, void*) { return Py_NewRef(or_none(as_slave(self)->cd)); }

// Only a _CallbackData or None is accepted. Deleting the attribute stores None instead of null.
int set_cd(PyObject* self, PyObject* value, void*) {
  if (!value) value = Py_None;
  if (!check_instance_or_none(value, g_module.callback_data_type)) return -1;
  replace_ref(as_slave(self)->cd, nb::borrow(value));
  return 0;
}

PyObject* get_callbacks(PyObject* self, void*) {
  return Py_NewRef(or_none(as_slave(self)->emcy_callbacks));
}

// Any object is accepted. Deleting stores None, which makes add_emergency_callback raise and makes
// the emergency length check in drain fail.
int set_callbacks(PyObject* self, PyObject* value, void*) {
  replace_ref(as_slave(self)->emcy_callbacks, nb::borrow(value ? value : Py_None));
  return 0;
}

// _master has no setter, so only C code attaches a master.
PyGetSetDef slave_getset[] = {
    {"_master", get_master, nullptr, nullptr, nullptr},
    {"_cd", get_cd, set_cd, nullptr, nullptr},
    {"_emcy_callbacks", get_callbacks, set_callbacks, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Entries built with VM_KW accept keywords; METH_NOARGS entries take none. __reduce__ here refuses
// pickling, unlike _CallbackData's own __reduce__.
PyMethodDef slave_methods[] = {
    {"sdo_read", VM_KW(sdo_read), METH_VARARGS | METH_KEYWORDS,
     "Read a CoE object.\n\n"
     "        When leaving out the size parameter, objects up to 256 bytes can be read.\n"
     "        If the size of the object is unknown but may be larger, give a size large\n"
     "        enough to hold it.\n\n"
     "        Args:\n"
     "            index (int): Index of the object.\n"
     "            subindex (int): Subindex of the object.\n"
     "            size (:obj:`int`, optional): The size of the reading buffer.\n"
     "            ca (:obj:`bool`, optional): complete access\n"
     "            release_gil (:obj:`bool`, optional): release the GIL during the transfer\n\n"
     "        Returns:\n"
     "            bytes: The content of the sdo object.\n\n"
     "        Raises:\n"
     "            SdoError: if write fails, the exception includes the SDO abort code\n"
     "            MailboxError: on errors in the mailbox protocol\n"
     "            PacketError: on packet level error\n"
     "            WkcError: if working counter is not as expected\n        "},
    {"sdo_write", VM_KW(sdo_write), METH_VARARGS | METH_KEYWORDS,
     "Write to a CoE object.\n\n"
     "        Args:\n"
     "            index (int): Index of the object.\n"
     "            subindex (int): Subindex of the object.\n"
     "            data (bytes): data to be written to the object\n"
     "            ca (:obj:`bool`, optional): complete access\n"
     "            release_gil (:obj:`bool`, optional): release the GIL during the transfer\n\n"
     "        Raises:\n"
     "            SdoError: if write fails, the exception includes the SDO abort code\n"
     "            MailboxError: on errors in the mailbox protocol\n"
     "            PacketError: on packet level error\n"
     "            WkcError: if working counter is not as expected\n        "},
    {"foe_write", VM_KW(foe_write), METH_VARARGS | METH_KEYWORDS,
     " Write given data to device using FoE\n\n"
     "        Args:\n"
     "            filename (string): name of the target file\n"
     "            password (int): password for the target file, accepted range: 0 to 2^32 - 1\n"
     "            data (bytes): data\n"
     "            timeout (int): Timeout value in us\n"
     "            release_gil (:obj:`bool`, optional): True to release the GIL while the file is sent\n\n"
     "        Returns:\n"
     "            int: the working counter of the last exchange (> 0 on success), or the\n"
     "            result of the failed transfer (<= 0); foe_error tells why it failed\n\n"
     "        A file name with a zero byte inside raises ValueError: the slave would\n"
     "        get a shorter name than the one given.\n        "},
    {"foe_read", VM_KW(foe_read), METH_VARARGS | METH_KEYWORDS,
     "Read given filename from device using FoE\n\n"
     "        Args:\n"
     "            filename (string): name of the source file\n"
     "            password (int): password for the source file, accepted range: 0 to 2^32 - 1\n"
     "            size (int): maximum file size\n"
     "            timeout (int): Timeout value in us\n"
     "            release_gil (:obj:`bool`, optional): True to release the GIL while the file is received\n\n"
     "        Returns:\n"
     "            bytes: the whole file\n\n"
     "        Raises:\n"
     "            FoeError: if the transfer did not complete (the slave's FoE error, no\n"
     "            answer in time, a packet out of order, a file larger than size); its\n"
     "            data holds the bytes that arrived\n\n"
     "        A file name with a zero byte inside raises ValueError: the slave would\n"
     "        get a shorter name than the one given.\n        "},
    {"_get_foe_error", get_foe_error, METH_NOARGS, VM_SIGNATURE("_get_foe_error($self, /)")},
    {"mbx_receive", mbx_receive, METH_NOARGS,
     "Read out the slaves out mailbox - to check for emergency messages.\n\n"
     "        :return: Work counter\n"
     "        :rtype: int\n"
     "        :raises Emergency: if an emergency message was received\n        "},
    {"add_emergency_callback", VM_KW(add_emergency_callback), METH_VARARGS | METH_KEYWORDS,
     "Get notified on EMCY messages from this slave.\n\n"
     "        :param callback:\n"
     "            Callable which must take one argument of an\n"
     "            :class:`~Emergency` instance.\n        "},
    {"dc_sync", VM_KW(dc_sync), METH_VARARGS | METH_KEYWORDS,
     "Activate or deactivate SYNC pulses at the slave.\n\n"
     "            Args:\n"
     "                act (bool): True = active, False = deactivate\n"
     "                sync0_cycle_time (int): Cycltime SYNC0 in ns.\n"
     "                sync0_shift_time (int): Optional SYNC0 shift time in ns.\n"
     "                sync1_cycle_time (int): Optional cycltime for SYNC1 in ns. This time is a delta time in relation to\n"
     "                    the SYNC0 fire. If CylcTime1 = 0 then SYNC1 fires at the same time as SYNC0.\n        "},
    {"write_state", write_state, METH_NOARGS,
     "Write slave state.\n\n        Note: The function does not check if the actual state is changed.\n"},
    {"state_check", VM_KW(state_check), METH_VARARGS | METH_KEYWORDS,
     "Wait for the slave to reach the state that was requested."},
    {"reconfig", VM_KW(reconfig), METH_VARARGS | METH_KEYWORDS,
     "Reconfigure slave.\n\n"
     "        Takes the slave to INIT, writes its sync managers again, runs the\n"
     "        configuration callback (config_func or setup_func) in PRE-OP, requests\n"
     "        SAFE-OP and writes its FMMUs again.\n\n"
     "        Args:\n"
     "            timeout (:obj:`int`, optional): Timeout value in us for each datagram\n\n"
     "        Returns:\n"
     "            int: the state reached (0 if the INIT request did not reach the slave)\n        "},
    {"recover", VM_KW(recover), METH_VARARGS | METH_KEYWORDS,
     "Recover slave.\n\n"
     "        Gives a slave that lost its station address (after a power cycle, or a\n"
     "        replaced device with the same identity) its configured address back.\n\n"
     "        Args:\n"
     "            timeout (:obj:`int`, optional): Timeout value in us for each datagram\n\n"
     "        Returns:\n"
     "            int: > 0 if the slave answers at its configured address\n        "},
    {"eeprom_read", VM_KW(eeprom_read), METH_VARARGS | METH_KEYWORDS,
     "Read 4 byte from EEPROM\n\n        Default timeout: 20000 us\n\n        Args:\n            "
     "word_address (int): EEPROM address to read from\n            timeout (:obj:`int`, "
     "optional): Timeout value in us\n\n        Returns:\n            bytes: EEPROM data\n"},
    {"eeprom_write", VM_KW(eeprom_write), METH_VARARGS | METH_KEYWORDS,
     "Write 2 byte (1 word) to EEPROM\n\n        Default timeout: 20000 us\n        \n        "
     "Args:\n            word_address (int): EEPROM address to write to\n            data "
     "(bytes): data (only 2 bytes are allowed)\n            timeout (:obj:`int`, optional): "
     "Timeout value in us\n\n        Raises:\n            EepromError: if write fails\n          "
     "  AttributeError: if data size is not 2\n"},
    {"amend_mbx", VM_KW(amend_mbx), METH_VARARGS | METH_KEYWORDS,
     "Change the start address and size of a mailbox.\n\n"
     "        Note that the slave must me in INIT state to do that.\n\n"
     "        Args:\n"
     "            mailbox (str): 'out' (master to slave) or 'in' (slave to master)\n"
     "            start_address (int): new start address of the mailbox\n"
     "            size (int): new size of the mailbox in bytes\n\n"
     "        Raises:\n"
     "            AttributeError: if mailbox is neither 'out' nor 'in'\n"
     "            WkcError: if the slave does not answer\n        "},
    {"set_watchdog", VM_KW(set_watchdog), METH_VARARGS | METH_KEYWORDS,
     "Change the watchdog time of the PDI or Process Data watchdog.\n\n"
     "        This is experimental.\n\n"
     "        At the default watchdog time divider the precision is 0.1 ms.\n\n"
     "        Args:\n"
     "            wd_type (str): 'pdi' or 'processdata'\n"
     "            wd_time_ms (float): watchdog time in ms\n\n"
     "        Raises:\n"
     "            AttributeError: if wd_type is unknown or wd_time_ms is above the maximum\n        "},
    {"get_watchdog", VM_KW(get_watchdog), METH_VARARGS | METH_KEYWORDS,
     "Get the watchdog time of the PDI or Process Data watchdog.\n\n"
     "        Args:\n"
     "            wd_type (str): 'pdi' or 'processdata'\n\n"
     "        Returns:\n"
     "            float: watchdog time in ms\n        "},
    {"_get_watchdog_divider_ns", get_watchdog_divider_ns, METH_NOARGS,
     VM_SIGNATURE("_get_watchdog_divider_ns($self, /)")},
    {"get_max_watchdog_time", get_max_watchdog_time, METH_NOARGS,
     "Get the maximum watchdog timeout.\n\n"
     "        Returns:\n"
     "            float: the longest watchdog time in ms at the current divider\n        "},
    {"_fprd", VM_KW(fprd), METH_VARARGS | METH_KEYWORDS,
     "Send and receive of the FPRD cmd primitive (Configured Address Physical Read)."},
    {"_fpwr", VM_KW(fpwr), METH_VARARGS | METH_KEYWORDS,
     "Send and receive of the FPWR cmd primitive (Configured Address Physical Write)."},
    {"_get_od", slave_get_od, METH_NOARGS, VM_SIGNATURE("_get_od($self, /)")},
    {"_get_name", get_name, METH_NOARGS,
     "Name of the slave, read out from the slaves SII during config_init."},
    {"_get_eep_man", get_u32<&SlaveRecord::eep_man>, METH_NOARGS,
     "Vendor ID of the slave, read out from the slaves SII during config_init."},
    {"_get_eep_id", get_u32<&SlaveRecord::eep_id>, METH_NOARGS,
     "Product Code of the slave, read out from the slaves SII during config_init."},
    {"_get_eep_rev", get_u32<&SlaveRecord::eep_rev>, METH_NOARGS,
     "Revision Number of the slave, read out from the slaves SII during config_init."},
    {"_get_state", get_state, METH_NOARGS,
     "Request a new state.\n\n        After a new state has been set, `write_state` must be called.\n"},
    {"_set_state", VM_KW(set_state), METH_VARARGS | METH_KEYWORDS,
     VM_SIGNATURE("_set_state($self, /, value)")},
    {"_get_input", get_input, METH_NOARGS, VM_SIGNATURE("_get_input($self, /)")},
    {"_get_output", get_output, METH_NOARGS, VM_SIGNATURE("_get_output($self, /)")},
    {"_set_output", VM_KW(set_output), METH_VARARGS | METH_KEYWORDS,
     VM_SIGNATURE("_set_output($self, /, value)")},
    {"_get_al_status", get_al_status, METH_NOARGS, VM_SIGNATURE("_get_al_status($self, /)")},
    {"_get_is_lost", get_is_lost, METH_NOARGS, VM_SIGNATURE("_get_is_lost($self, /)")},
    {"_get_PO2SOconfig", get_po2so, METH_NOARGS,
     "Slaves callback function that is called during config_map.\n        \n        When the "
     "state changes from Pre-Operational state to Operational state."},
    {"_get_PO2SOconfigEx", get_po2so, METH_NOARGS,
     "Alternative callback function that is called during config_map.\n\n"
     "        More precisely the function is called during the transition from Pre-Operational\n"
     "        to Safe-Operational state. Use this instead of config_func. The difference is\n"
     "        that the callbacks signature is fn(CdefSlave: slave).\n        "},
    {"_set_PO2SOconfig", VM_KW(set_po2so_config), METH_VARARGS | METH_KEYWORDS,
     VM_SIGNATURE("_set_PO2SOconfig($self, /, value)")},
    {"_set_PO2SOconfigEx", VM_KW(set_po2so_config_ex), METH_VARARGS | METH_KEYWORDS,
     VM_SIGNATURE("_set_PO2SOconfigEx($self, /, value)")},
    {"_disable_complete_access", disable_complete_access, METH_NOARGS,
     "Stop config_map() from using \"complete access\" for SDO requests for this device.\n\n"
     "        This function should only be used if your device has issues handling complete access\n"
     "        requests but the CoE details of the SII tell that SDO complete access is supported\n"
     "        by the device. This is experimental.\n        "},
    {"_set_is_lost", VM_KW(set_is_lost), METH_VARARGS | METH_KEYWORDS,
     VM_SIGNATURE("_set_is_lost($self, /, value)")},
    {"__reduce__", refuse_pickle, METH_NOARGS, VM_SIGNATURE("__reduce__($self, /)")},
    {"__reduce_cython__", refuse_pickle, METH_NOARGS, VM_SIGNATURE("__reduce_cython__($self, /)")},
    {nullptr, nullptr, 0, nullptr}};

const char slave_doc[] =
    "Represents a slave device\n\n    Do not use this class in application code. Instances are "
    "created\n    by a Master instance on a successful config_init(). They then can be \n    "
    "obtained by slaves list\n";

// The getset table exposes the three Python fields. The raw pointers are reachable only through
// the methods.
PyType_Slot slave_slots[] = {{Py_tp_new, reinterpret_cast<void*>(slave_new)},
                             {Py_tp_dealloc, reinterpret_cast<void*>(slave_dealloc)},
                             {Py_tp_traverse, reinterpret_cast<void*>(slave_traverse)},
                             {Py_tp_clear, reinterpret_cast<void*>(slave_clear)},
                             {Py_tp_methods, slave_methods},
                             {Py_tp_getset, slave_getset},
                             {Py_tp_doc, const_cast<char*>(slave_doc)},
                             {0, nullptr}};

// Subclassable and collected like _CallbackData, since each slave and its _CallbackData refer to
// each other.
PyType_Spec slave_type_def = {"velmora.velmora.CdefSlave", sizeof(SlaveObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                          slave_slots};

}  // namespace

// _CallbackData must be registered first, because slave_new calls g_module.callback_data_type. Any
// failure stops the registration and returns false.
bool add_slave_types(PyObject* module) {
  if (!add_type(module, &callback_data_type_def, "_CallbackData", &g_module.callback_data_type)) return false;
  if (!add_type(module, &slave_type_def, "CdefSlave", &g_module.slave_type)) return false;
  if (!add_od_types(module)) return false;
  const nb::object name = nb::steal(PyModule_GetNameObject(module));
  if (!name) return false;
  // The module's name is given as the function's module, so a pickled _CallbackData names a
  // function that cd_reduce can find as a module global.
  const nb::object fn = nb::steal(PyCFunction_NewEx(&reconstruct_cd_def, nullptr, name.ptr()));
  return fn && PyModule_AddObjectRef(module, "_reconstruct_callback_data", fn.ptr()) == 0;
}

}  // namespace velmora::py
