// CdefSlave, the Python view of one slave-table entry, and _CallbackData.
#include <cstring>

#include "convert.h"
#include "core/link/datagram.h"
#include "core/master/eeprom.h"
#include "core/master/state.h"
#include "module.h"

namespace velmora::py {
namespace {

// Casts a function that takes (self, args, kwargs) through void(*)() to PyCFunction, so it fits a
// PyMethodDef entry; such entries must also carry METH_VARARGS | METH_KEYWORDS so Python passes
// the keyword dict.
#define VM_KW(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

// These casts are unchecked, so callers may only pass objects created from the CdefSlave and
// _CallbackData specs.
SlaveObject* as_slave(PyObject* self) { return reinterpret_cast<SlaveObject*>(self); }
CallbackDataObject* as_cd(PyObject* self) { return reinterpret_cast<CallbackDataObject*>(self); }

// ---------------- _CallbackData ----------------

constexpr long kCallbackDataChecksum = 0x0cdb47a1;

// The signature allows no arguments at all. Every field starts as its own reference to None, so
// later Py_SETREF and Py_CLEAR calls always find a valid object. reconstruct_callback_data calls
// this directly, and slave_new reaches it by calling the type.
PyObject* cd_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"__cinit__", nullptr, 0, 0, 0};
  if (!parse_arguments(sig, args, kwargs, nullptr)) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  CallbackDataObject* cd = as_cd(self);
  cd->slave = Py_NewRef(Py_None);
  cd->func = Py_NewRef(Py_None);
  cd->exc_raised = Py_NewRef(Py_None);
  cd->exc_info = Py_NewRef(Py_None);
  return self;
}

// The type is visited too, because each instance of a type made by PyType_FromSpec holds a
// reference to that type, which cd_dealloc releases.
int cd_traverse(PyObject* self, visitproc visit, void* arg) {
  CallbackDataObject* cd = as_cd(self);
  Py_VISIT(cd->slave);
  Py_VISIT(cd->func);
  Py_VISIT(cd->exc_raised);
  Py_VISIT(cd->exc_info);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

// Py_CLEAR leaves each field null, which is why the readers of these fields go through or_none.
int cd_clear(PyObject* self) {
  CallbackDataObject* cd = as_cd(self);
  Py_CLEAR(cd->slave);
  Py_CLEAR(cd->func);
  Py_CLEAR(cd->exc_raised);
  Py_CLEAR(cd->exc_info);
  return 0;
}

// Untracking comes before clearing so the collector never sees a half-cleared object. The type
// reference is dropped last, because tp_free still needs the type.
void cd_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  cd_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Returns a borrowed pointer and adds no reference; callers that keep the result take their own
// reference, through Py_NewRef or the "O" code of Py_BuildValue.
PyObject* or_none(PyObject* o) { return o ? o : Py_None; }

// State: (exc_info, exc_raised, func, slave).
PyObject* cd_reduce(PyObject* self, PyObject*) {
  // Builds (fn, (type, checksum, (exc_info, exc_raised, func, slave))). On unpickling, fn is
  // called with the inner triple, so the order of the four state fields must match what
  // reconstruct_callback_data unpacks.
  PyObject* fn = module_global("_reconstruct_callback_data");
  if (!fn) return nullptr;
  CallbackDataObject* cd = as_cd(self);
  return Py_BuildValue("(O(Ol(OOOO)))", fn, reinterpret_cast<PyObject*>(Py_TYPE(self)),
                       kCallbackDataChecksum, or_none(cd->exc_info), or_none(cd->exc_raised),
                       or_none(cd->func), or_none(cd->slave));
}

// Rebuilds a _CallbackData from the triple that cd_reduce produces. It checks the checksum, then
// the type, then the state, and only then allocates.
PyObject* reconstruct_callback_data(PyObject*, PyObject* args) {
  PyObject* type;
  long checksum;
  PyObject* state;
  if (!PyArg_ParseTuple(args, "OlO:_reconstruct_callback_data", &type, &checksum, &state))
    return nullptr;
  // A pickle that carries any other checksum is refused before anything is built.
  if (checksum != kCallbackDataChecksum) {
    PyErr_Format(PyExc_ValueError,
                 "Incompatible checksums (0x%lx vs 0x%lx = (exc_info, exc_raised, func, slave))",
                 checksum, kCallbackDataChecksum);
    return nullptr;
  }
  // Subclasses pass this test, since the type is declared with Py_TPFLAGS_BASETYPE.
  if (!PyType_Check(type) ||
      !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type), g_module.callback_data_type)) {
    PyErr_SetString(PyExc_TypeError, "_reconstruct_callback_data() needs a _CallbackData type");
    return nullptr;
  }
  PyObject *exc_info, *exc_raised, *func, *slave;
  // The state must unpack as exactly four objects; any other length or shape fails here with the
  // error left set.
  if (!PyArg_ParseTuple(state, "OOOO", &exc_info, &exc_raised, &func, &slave)) return nullptr;
  // The new object starts with four None fields; each Py_SETREF below stores a new reference and
  // releases the None it replaces.
  PyObject* self = cd_new(reinterpret_cast<PyTypeObject*>(type), nullptr, nullptr);
  if (!self) return nullptr;
  CallbackDataObject* cd = as_cd(self);
  Py_SETREF(cd->exc_info, Py_NewRef(exc_info));
  Py_SETREF(cd->exc_raised, Py_NewRef(exc_raised));
  Py_SETREF(cd->func, Py_NewRef(func));
  Py_SETREF(cd->slave, Py_NewRef(slave));
  return self;
}

PyMethodDef cd_methods[] = {{"__reduce__", cd_reduce, METH_NOARGS, nullptr},
                            {nullptr, nullptr, 0, nullptr}};

// Because Py_TPFLAGS_HAVE_GC is set in cd_spec, the traverse and clear slots are required for the
// callback-data/slave cycle to be collectable.
PyType_Slot cd_slots[] = {{Py_tp_new, reinterpret_cast<void*>(cd_new)},
                          {Py_tp_dealloc, reinterpret_cast<void*>(cd_dealloc)},
                          {Py_tp_traverse, reinterpret_cast<void*>(cd_traverse)},
                          {Py_tp_clear, reinterpret_cast<void*>(cd_clear)},
                          {Py_tp_methods, cd_methods},
                          {0, nullptr}};

PyType_Spec cd_spec = {"velmora.velmora._CallbackData", sizeof(CallbackDataObject), 0,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, cd_slots};

// This is a plain module function, not a method. add_slave_types registers it with the module name
// so pickle can find it by name.
PyMethodDef reconstruct_cd_def = {"_reconstruct_callback_data", reconstruct_callback_data,
                                  METH_VARARGS, nullptr};

// ---------------- CdefSlave ----------------

PyObject* slave_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Exactly one argument, pos, is accepted, either by position or as a keyword.
  static const char* const names[] = {"pos"};
  static const Signature sig{"__cinit__", names, 1, 1, 1};
  PyObject* a[1];
  if (!parse_arguments(sig, args, kwargs, a)) return nullptr;
  int32_t pos;
  // pos is converted before allocation, so a bad value fails without creating an object.
  if (!to_int32(a[0], &pos)) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  SlaveObject* s = as_slave(self);
  // record, context and masters_settings stay null until a master attaches the slave; set_up and
  // no_record test for this.
  s->master = Py_NewRef(Py_None);
  s->context = nullptr;
  s->record = nullptr;
  s->masters_settings = nullptr;
  s->pos = pos;
  // Each slave gets its own _CallbackData, made by calling the type registered in g_module.
  s->cd = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(g_module.callback_data_type));
  s->emcy_callbacks = PyList_New(0);
  // If either allocation failed, Py_DECREF runs slave_dealloc, and the Py_CLEAR calls there skip
  // whichever fields are still null.
  if (!s->cd || !s->emcy_callbacks) {
    Py_DECREF(self);
    return nullptr;
  }
  // The callback data points back at its slave, which forms a reference cycle. Only the cyclic
  // collector, through the traverse and clear slots, can free the pair.
  Py_SETREF(as_cd(s->cd)->slave, Py_NewRef(self));
  return self;
}

int slave_traverse(PyObject* self, visitproc visit, void* arg) {
  SlaveObject* s = as_slave(self);
  Py_VISIT(s->master);
  Py_VISIT(s->cd);
  Py_VISIT(s->emcy_callbacks);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int slave_clear(PyObject* self) {
  SlaveObject* s = as_slave(self);
  Py_CLEAR(s->master);
  Py_CLEAR(s->cd);
  Py_CLEAR(s->emcy_callbacks);
  return 0;
}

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
  // master can be null after slave_clear has run; None is used in its place so the failure is
  // still an AttributeError.
  PyObject* master = as_slave(self)->master ? as_slave(self)->master : Py_None;
  PyObject* r = PyObject_CallMethod(master, "check_context_is_initialized", nullptr);
  // The call's return value is discarded; only whether it raised matters.
  Py_XDECREF(r);
  return r != nullptr;
}

// A slave whose master has set it up; guards the methods that reach the core
// even when a subclass overrode the open check.
bool set_up(PyObject* self) {
  // Both pointers are needed, because the guarded methods dereference record and context.
  if (as_slave(self)->record && as_slave(self)->context) return true;
  PyErr_SetString(PyExc_AttributeError, "the slave object is not attached to a master");
  return false;
}

// Callers must have passed set_up first, since context is dereferenced without a check.
Port* port_of(PyObject* self) { return as_slave(self)->context->port; }

// Both __reduce__ and __reduce_cython__ route here, so pickling or copying a slave always raises
// TypeError.
PyObject* refuse_pickle(PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError,
                  "self._ec_slave,self._ecx_contextt,self._ex_odlist,self._the_masters_settings "
                  "cannot be converted to a Python object for pickling");
  return nullptr;
}

// ---- identity and process data ----

PyObject* no_record() {
  // Returns nullptr, so a getter can write "return no_record();" in one step.
  PyErr_SetString(PyExc_AttributeError, "the slave object is not attached to a master");
  return nullptr;
}

// Decoding stops at the first NUL or after EC_MAXNAME + 1 bytes. Because of "strict", bytes that
// are not valid UTF-8 raise UnicodeDecodeError.
PyObject* get_name(PyObject* self, PyObject*) {
  const SlaveRecord* r = as_slave(self)->record;
  if (!r) return no_record();
  return PyUnicode_DecodeUTF8(r->name, static_cast<Py_ssize_t>(strnlen(r->name, EC_MAXNAME + 1)),
                              "strict");
}

// One body serves each uint32_t member; the method table instantiates it for eep_man, eep_id and
// eep_rev.
template <uint32_t SlaveRecord::*Field>
PyObject* get_u32(PyObject* self, PyObject*) {
  const SlaveRecord* r = as_slave(self)->record;
  if (!r) return no_record();
  return PyLong_FromUnsignedLong(r->*Field);
}

PyObject* get_state(PyObject* self, PyObject*) {
  const SlaveRecord* r = as_slave(self)->record;
  if (!r) return no_record();
  return PyLong_FromLong(r->state);
}

PyObject* set_state(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"value"};
  static const Signature sig{"_set_state", names, 1, 1, 1};
  PyObject* a[1];
  // The value is converted before the record check, so an unattached slave still reports a bad
  // value first. Only the stored state field changes here.
  if (!parse_arguments(sig, args, kwargs, a)) return nullptr;
  uint16_t v;
  if (!to_uint16(a[0], &v)) return nullptr;
  SlaveRecord* r = as_slave(self)->record;
  if (!r) return no_record();
  r->state = v;
  Py_RETURN_NONE;
}

PyObject* get_al_status(PyObject* self, PyObject*) {
  const SlaveRecord* r = as_slave(self)->record;
  if (!r) return no_record();
  return PyLong_FromLong(r->al_status_code);
}

PyObject* get_is_lost(PyObject* self, PyObject*) {
  const SlaveRecord* r = as_slave(self)->record;
  if (!r) return no_record();
  // The byte is read as signed, to mirror set_is_lost: storing -1 gives 0xFF, which reads back as
  // -1.
  return PyLong_FromLong(static_cast<int8_t>(r->is_lost));
}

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
  // Example: bytes=3 gives 3 whatever bits is; bytes=0 and bits=4 gives 1; bytes=0 and bits=0
  // gives an empty result.
  const Py_ssize_t n = bytes ? static_cast<Py_ssize_t>(bytes) : (bits ? 1 : 0);
  if (!data) {
    // A null data pointer with n > 0 allocates an uninitialised buffer, which is zeroed below; if
    // allocation fails, the null result carries the error.
    PyObject* r = PyBytes_FromStringAndSize(nullptr, n);
    if (r) std::memset(PyBytes_AS_STRING(r), 0, static_cast<size_t>(n));
    return r;
  }
  // The result is a copy of the image at this moment, so later process-data exchanges do not
  // change it.
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), n);
}

PyObject* get_input(PyObject* self, PyObject*) {
  const SlaveRecord* r = as_slave(self)->record;
  if (!r) return no_record();
  return image_bytes(r->inputs, r->input_bytes, r->input_bits);
}

PyObject* get_output(PyObject* self, PyObject*) {
  const SlaveRecord* r = as_slave(self)->record;
  if (!r) return no_record();
  return image_bytes(r->outputs, r->output_bytes, r->output_bits);
}

// The bytes of the master's IO map from `p` to its end; 0 when p is not in it.
std::size_t room_in_io_map(PyObject* self, const uint8_t* p) {
  SlaveObject* s = as_slave(self);
  // A master that is None, or null after clearing, has no IO map, so the room is 0.
  if (!p || s->master == Py_None || !s->master) return 0;
  const MasterObject* m = reinterpret_cast<const MasterObject*>(s->master);
  const uint8_t* begin = m->storage.io_map.data();
  const uint8_t* end = begin + m->storage.io_map.size();
  // end is exclusive. Example: a 100-byte map with p at offset 90 gives 10; a p outside the map
  // gives 0.
  return (p >= begin && p < end) ? static_cast<std::size_t>(end - p) : 0;
}

PyObject* set_output(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"value"};
  static const Signature sig{"_set_output", names, 1, 1, 1};
  PyObject* a[1];
  if (!parse_arguments(sig, args, kwargs, a)) return nullptr;
  // check_exact_bytes is called with true and lets None through, so None is refused separately
  // with its own message.
  if (!check_exact_bytes(a[0], "value", true)) return nullptr;
  if (a[0] == Py_None) {
    PyErr_SetString(PyExc_TypeError, "expected bytes, NoneType found");
    return nullptr;
  }
  SlaveRecord* r = as_slave(self)->record;
  if (!r) return no_record();
  const std::size_t n = static_cast<std::size_t>(PyBytes_GET_SIZE(a[0]));
  const std::size_t room = room_in_io_map(self, r->outputs);
  // Example: outputs at offset 90 of a 100-byte map and 12 bytes given, so room is 10 and a
  // ValueError is raised. Unmapped outputs give room 0, so any non-empty value fails.
  if (n > room) {
    if (!r->outputs)
      PyErr_SetString(PyExc_ValueError, "the slave's outputs are not mapped yet (call config_map first)");
    else
      PyErr_Format(PyExc_ValueError,
                   "%zu output bytes do not fit: the IO map holds %zu bytes from this slave's outputs on",
                   n, room);
    return nullptr;
  }
  // n may be smaller than the slave's output size; only the first n bytes are overwritten and the
  // rest keep their old values.
  std::memcpy(r->outputs, PyBytes_AS_STRING(a[0]), n);
  Py_RETURN_NONE;
}

// ---- state ----

PyObject* write_state(PyObject* self, PyObject*) {
  // The master check runs first, so an uninitialised context reports the master's error before the
  // attachment error. The core's int result is returned unchanged.
  if (!check(self) || !set_up(self)) return nullptr;
  SlaveObject* s = as_slave(self);
  return PyLong_FromLong(ecx_write_state(s->context, static_cast<uint16_t>(s->pos)));
}

PyObject* state_check(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"expected_state", "timeout"};
  static const Signature sig{"state_check", names, 2, 2, 1};
  PyObject* a[2];
  if (!parse_arguments(sig, args, kwargs, a)) return nullptr;
  int32_t expected;
  // 2000 is used when timeout is omitted. expected is converted before the master check, and
  // timeout after it, so errors surface in that order.
  int32_t timeout = 2000;
  if (!to_int32(a[0], &expected)) return nullptr;
  if (!check(self)) return nullptr;
  if (a[1] && !to_int32(a[1], &timeout)) return nullptr;
  if (!set_up(self)) return nullptr;
  SlaveObject* s = as_slave(self);
  return PyLong_FromLong(ecx_state_check(s->context, static_cast<uint16_t>(s->pos),
                                         static_cast<uint16_t>(expected), timeout));
}

// ---- EEPROM ----

PyObject* eeprom_read(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"word_address", "timeout"};
  static const Signature sig{"eeprom_read", names, 2, 2, 1};
  PyObject* a[2];
  if (!parse_arguments(sig, args, kwargs, a)) return nullptr;
  int32_t word_address;
  // The default of 20000 is in microseconds, as the docstring states.
  int32_t timeout = 20000;
  if (!to_int32(a[0], &word_address)) return nullptr;
  if (!check(self)) return nullptr;
  if (a[1] && !to_int32(a[1], &timeout)) return nullptr;
  if (!set_up(self)) return nullptr;
  SlaveObject* s = as_slave(self);
  // The EEPROM is taken by slave position, and the read then addresses the slave by its
  // configured_address.
  ecx_eeprom_take(s->context, static_cast<uint16_t>(s->pos));
  const uint64_t v = ecx_eeprom_read_at(s->context, s->record->configured_address,
                                        static_cast<uint16_t>(word_address), timeout);
  uint8_t out[4];
  // Only the low 32 bits are kept, in little-endian order. Example: v = 0x11223344 gives the bytes
  // 44 33 22 11.
  wire::store_le32(out, static_cast<uint32_t>(v));
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out), 4);
}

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
  // Any length other than 2 raises an AttributeError with no message, as the docstring documents.
  if (PyBytes_GET_SIZE(a[1]) != 2) {
    PyErr_SetNone(PyExc_AttributeError);
    return nullptr;
  }
  // Little-endian: b'\x34\x12' gives 0x1234.
  const uint16_t value = wire::load_le16(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(a[1])));
  if (a[2] && !to_int32(a[2], &timeout)) return nullptr;
  if (!set_up(self)) return nullptr;
  SlaveObject* s = as_slave(self);
  ecx_eeprom_take(s->context, static_cast<uint16_t>(s->pos));
  const int r = ecx_eeprom_write_at(s->context, s->record->configured_address,
                                    static_cast<uint16_t>(word_address), value, timeout);
  // Only a positive result counts as success; zero or a negative value raises EepromError.
  if (r > 0) Py_RETURN_NONE;
  PyObject* exc = call_module_class("EepromError", Py_BuildValue("(s)", "EEPROM write error"));
  if (exc) {
    // Raising with the instance's own type keeps subclasses intact. If the instance could not be
    // built, the error from that call stays set.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
  }
  return nullptr;
}

// ---- raw register access ----

PyObject* raise_wkc_error() {
  // WkcError is built with no arguments. If building it fails, that failure is the error returned.
  PyObject* empty = PyTuple_New(0);
  PyObject* exc = call_module_class("WkcError", empty);
  Py_XDECREF(empty);
  if (exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
  }
  return nullptr;
}

PyObject* fprd(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"address", "size", "timeout_us"};
  static const Signature sig{"_fprd", names, 3, 3, 2};
  PyObject* a[3];
  if (!parse_arguments(sig, args, kwargs, a)) return nullptr;
  int32_t address, size, timeout = 2000;
  if (!to_int32(a[0], &address) || !to_int32(a[1], &size)) return nullptr;
  // A datagram carries at most what fits one frame.
  constexpr int32_t kMaxData = EC_BUFSIZE - wire::kSingleDatagramOverhead;
  // Example: a negative size or one larger than kMaxData is refused before any buffer exists.
  if (size < 0 || size > kMaxData) {
    PyErr_Format(PyExc_ValueError, "size must be 0 to %d bytes", kMaxData);
    return nullptr;
  }
  // The buffer is zero-filled before the read and is returned only when the read succeeds.
  PyObject* buffer = PyBytes_FromStringAndSize(nullptr, size);
  if (!buffer) return nullptr;
  std::memset(PyBytes_AS_STRING(buffer), 0, static_cast<size_t>(size));
  // Unlike most methods here, the master context check is not called; only set_up guards the core
  // call. The buffer is released on either failure.
  if ((a[2] && !to_int32(a[2], &timeout)) || !set_up(self)) {
    Py_DECREF(buffer);
    return nullptr;
  }
  SlaveObject* s = as_slave(self);
  const int wkc = ecx_fprd(port_of(self), s->record->configured_address,
                           static_cast<uint16_t>(address), static_cast<uint16_t>(size),
                           PyBytes_AS_STRING(buffer), timeout);
  // Only a working counter of exactly 1 is success; 0, or any other count, raises WkcError.
  if (wkc == 1) return buffer;
  Py_DECREF(buffer);
  return raise_wkc_error();
}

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
  // The size is checked after set_up, so an unattached slave reports that first even when data is
  // too long.
  if (n > kMaxData) {
    PyErr_Format(PyExc_ValueError, "data must be at most %zd bytes", kMaxData);
    return nullptr;
  }
  SlaveObject* s = as_slave(self);
  const int wkc = ecx_fpwr(port_of(self), s->record->configured_address,
                           static_cast<uint16_t>(address), static_cast<uint16_t>(n),
                           PyBytes_AS_STRING(a[1]), timeout);
  if (wkc == 1) Py_RETURN_NONE;
  return raise_wkc_error();
}

// ---- attributes ----

PyObject* get_master(PyObject* self, void*) { return Py_NewRef(or_none(as_slave(self)->master)); }

// or_none covers a field left null by slave_clear.
PyObject* get_cd(PyObject* self, void*) { return Py_NewRef(or_none(as_slave(self)->cd)); }

int set_cd(PyObject* self, PyObject* value, void*) {
  // Deleting the attribute stores None instead of failing.
  if (!value) value = Py_None;
  if (!check_instance_or_none(value, g_module.callback_data_type)) return -1;
  // Py_XSETREF tolerates a null old value. The new object's slave back-reference is not updated
  // here.
  Py_XSETREF(as_slave(self)->cd, Py_NewRef(value));
  return 0;
}

PyObject* get_callbacks(PyObject* self, void*) {
  return Py_NewRef(or_none(as_slave(self)->emcy_callbacks));
}

// Any object is accepted without a type check, and deleting stores None.
int set_callbacks(PyObject* self, PyObject* value, void*) {
  Py_XSETREF(as_slave(self)->emcy_callbacks, Py_NewRef(value ? value : Py_None));
  return 0;
}

// _master has no setter, so it is read-only from Python.
PyGetSetDef slave_getset[] = {
    {"_master", get_master, nullptr, nullptr, nullptr},
    {"_cd", get_cd, set_cd, nullptr, nullptr},
    {"_emcy_callbacks", get_callbacks, set_callbacks, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef slave_methods[] = {
    {"write_state", write_state, METH_NOARGS,
     "Write slave state.\n\n        Note: The function does not check if the actual state is changed.\n"},
    {"state_check", VM_KW(state_check), METH_VARARGS | METH_KEYWORDS,
     "Wait for the slave to reach the state that was requested."},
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
    {"_fprd", VM_KW(fprd), METH_VARARGS | METH_KEYWORDS,
     "Send and receive of the FPRD cmd primitive (Configured Address Physical Read)."},
    {"_fpwr", VM_KW(fpwr), METH_VARARGS | METH_KEYWORDS,
     "Send and receive of the FPWR cmd primitive (Configured Address Physical Write)."},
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
    {"_set_state", VM_KW(set_state), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_get_input", get_input, METH_NOARGS, nullptr},
    {"_get_output", get_output, METH_NOARGS, nullptr},
    {"_set_output", VM_KW(set_output), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_get_al_status", get_al_status, METH_NOARGS, nullptr},
    {"_get_is_lost", get_is_lost, METH_NOARGS, nullptr},
    {"_set_is_lost", VM_KW(set_is_lost), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"__reduce__", refuse_pickle, METH_NOARGS, nullptr},
    {"__reduce_cython__", refuse_pickle, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

const char slave_doc[] =
    "Represents a slave device\n\n    Do not use this class in application code. Instances are "
    "created\n    by a Master instance on a successful config_init(). They then can be \n    "
    "obtained by slaves list\n";

// Py_TPFLAGS_HAVE_GC in slave_spec requires the traverse and clear slots, since each slave forms a
// cycle with its callback data.
PyType_Slot slave_slots[] = {{Py_tp_new, reinterpret_cast<void*>(slave_new)},
                             {Py_tp_dealloc, reinterpret_cast<void*>(slave_dealloc)},
                             {Py_tp_traverse, reinterpret_cast<void*>(slave_traverse)},
                             {Py_tp_clear, reinterpret_cast<void*>(slave_clear)},
                             {Py_tp_methods, slave_methods},
                             {Py_tp_getset, slave_getset},
                             {Py_tp_doc, const_cast<char*>(slave_doc)},
                             {0, nullptr}};

PyType_Spec slave_spec = {"velmora.velmora.CdefSlave", sizeof(SlaveObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                          slave_slots};

// PyType_FromSpec returns one reference, kept in *slot. The extra INCREF is the one
// PyModule_AddObject takes over on success, so g_module keeps its own.
bool add_type(PyObject* module, PyType_Spec* spec, const char* name, PyTypeObject** slot) {
  PyObject* type = PyType_FromSpec(spec);
  if (!type) return false;
  *slot = reinterpret_cast<PyTypeObject*>(type);
  Py_INCREF(type);
  return PyModule_AddObject(module, name, type) == 0;
}

}  // namespace

bool add_slave_types(PyObject* module) {
  // _CallbackData is registered first because slave_new calls g_module.callback_data_type, and
  // reconstruct_callback_data compares against it.
  if (!add_type(module, &cd_spec, "_CallbackData", &g_module.callback_data_type)) return false;
  if (!add_type(module, &slave_spec, "CdefSlave", &g_module.slave_type)) return false;
  PyObject* name = PyModule_GetNameObject(module);
  // Passing the module name sets the function's __module__, so pickle can find
  // _reconstruct_callback_data by module and attribute name.
  PyObject* fn = PyCFunction_NewEx(&reconstruct_cd_def, nullptr, name);
  Py_XDECREF(name);
  // A null fn, whether from a failed creation or a null name, makes the whole registration report
  // failure.
  return fn && PyModule_AddObject(module, "_reconstruct_callback_data", fn) == 0;
}

}  // namespace velmora::py
