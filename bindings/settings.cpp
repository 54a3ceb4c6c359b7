// CdefSettings (defaults for new masters) and CdefTimeouts (a view of the
// process-wide timeouts of the core).
#include <cstddef>
#include <utility>

#include "convert.h"
#include "core/link/timebase.h"
#include "module.h"

namespace velmora::py {
namespace {

// Instance layout of CdefTimeouts. The object holds no timeout values of its own: every getter and
// setter goes through the pointer, so a change made through one CdefTimeouts object is seen
// through every other.
struct TimeoutsObject {
  PyObject_HEAD
  Timeouts* timeouts;  // always &g_timeouts: every object shares the one record
};

// Instance layout of CdefSettings. It owns a strong reference in `timeouts`, which is why the type
// is garbage-collected and has traverse and clear slots. After settings_clear the pointer can be
// null, and the getter and __reduce__ then report None.
struct SettingsObject {
  PyObject_HEAD
  PyObject* timeouts;  // a CdefTimeouts or None
  // The setter stores whatever number to_int8 yields, and the getter returns that number as an
  // int, not as a bool.
  int8_t always_release_gil;
};

// Identifies the pickled attribute layout of CdefSettings.
constexpr long kSettingsLayoutChecksum = 0x5e771a65;

// Sets NotImplementedError and returns null. The int-returning setters call it when Python deletes
// an attribute (value is null), then return -1 themselves.
PyObject* refuse_delete() {
  PyErr_SetString(PyExc_NotImplementedError, "__del__");
  return nullptr;
}

// ---------------- CdefTimeouts ----------------

PyObject* timeouts_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // parse_arguments checks args and kwargs against this signature before anything is allocated, so
  // a failure leaves nothing to free.
  static const Signature sig{"__cinit__", nullptr, 0, 0, 0};
  if (!parse_arguments(sig, args, kwargs, nullptr)) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  // Every instance points at the one g_timeouts record; nothing is copied, so the attributes
  // always show the live values.
  reinterpret_cast<TimeoutsObject*>(self)->timeouts = &g_timeouts;
  return self;
}

// The type is created from a spec, so each instance holds a reference to it. The type pointer is
// read before tp_free because self is gone afterwards, and that reference is dropped last.
void timeouts_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// One getter is instantiated per Timeouts member through the member pointer. Reading the atomic
// performs a load, and the value is returned as a Python int.
template <std::atomic<int32_t> Timeouts::*Field>
PyObject* timeout_get(PyObject* self, void*) {
  return PyLong_FromLong(reinterpret_cast<TimeoutsObject*>(self)->timeouts->*Field);
}

// The matching setter refuses deletion and passes on the error from to_exact_int32 when the value
// does not convert. Otherwise it does an atomic store into the shared record, so the change
// reaches every master at its next wait.
template <std::atomic<int32_t> Timeouts::*Field>
int timeout_set(PyObject* self, PyObject* value, void*) {
  if (!value) {
    refuse_delete();
    return -1;
  }
  int32_t v;
  if (!to_exact_int32(value, "value", &v)) return -1;
  reinterpret_cast<TimeoutsObject*>(self)->timeouts->*Field = v;
  return 0;
}

// Builds one PyGetSetDef entry whose Python name is the stringized member name, so the attribute
// and the C++ field share one spelling. For example, VM_TIMEOUT(ret, ...) yields "ret" with
// timeout_get<&Timeouts::ret> and timeout_set<&Timeouts::ret>.
#define VM_TIMEOUT(field, doc) \
  {#field, timeout_get<&Timeouts::field>, timeout_set<&Timeouts::field>, doc, nullptr}

// The all-null entry terminates the table as the C API requires.
PyGetSetDef timeouts_getset[] = {
    VM_TIMEOUT(ret, "Timeout of one datagram exchange in us (also its retransmission period)."),
    VM_TIMEOUT(safe, "Timeout of the broadcast that counts the slaves in us."),
    VM_TIMEOUT(eeprom, "Timeout of one EEPROM (SII) access in us."),
    VM_TIMEOUT(tx_mailbox, "Timeout waiting for a free write mailbox in us."),
    VM_TIMEOUT(rx_mailbox, "Timeout waiting for a mailbox answer in us."),
    VM_TIMEOUT(state, "Timeout waiting for slaves to reach a state in us."),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Both pickling hooks are routed to refuse_default_pickle.
PyMethodDef timeouts_methods[] = {
    {"__reduce__", refuse_default_pickle, METH_NOARGS, VM_SIGNATURE("__reduce__($self, /)")},
    {"__reduce_cython__", refuse_default_pickle, METH_NOARGS,
     VM_SIGNATURE("__reduce_cython__($self, /)")},
    {nullptr, nullptr, 0, nullptr}};

// No traverse or clear slots are needed because the object holds only a raw pointer to a static
// record, not a Python reference.
PyType_Slot timeouts_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(timeouts_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(timeouts_dealloc)},
    {Py_tp_getset, timeouts_getset},
    {Py_tp_methods, timeouts_methods},
    {Py_tp_doc, const_cast<char*>("The process-wide timeouts of the master core, in microseconds.\n\n"
                                  "    Every CdefTimeouts object refers to the same record, shared by all\n"
                                  "    masters of the process: a change applies to the next wait of each.\n    ")},
    {0, nullptr}};

// Py_TPFLAGS_BASETYPE lets Python code subclass CdefTimeouts; subclasses share the same pointer
// layout.
PyType_Spec timeouts_type_def = {"velmora.velmora.CdefTimeouts", sizeof(TimeoutsObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, timeouts_slots};

// ---------------- CdefSettings ----------------

SettingsObject* as_settings(PyObject* self) { return reinterpret_cast<SettingsObject*>(self); }

// tp_new already stores None, so an object that never runs __init__ still has a valid timeouts
// field. reconstruct_settings relies on this, since it calls settings_new directly.
PyObject* settings_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  // replace_ref puts a reference to None into the field in place of the empty slot left by
  // tp_alloc.
  replace_ref(as_settings(self)->timeouts, nb::none());
  as_settings(self)->always_release_gil = 0;
  return self;
}

// __init__ takes no arguments. It makes a fresh CdefTimeouts by calling the type and resets
// always_release_gil to 0, so calling __init__ again on an existing object resets both fields.
int settings_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"__init__", nullptr, 0, 0, 0};
  if (!parse_arguments(sig, args, kwargs, nullptr)) return -1;
  // PyObject_CallNoArgs returns a new reference, hence steal; a null result means the call raised,
  // and that error is passed on.
  nb::object t = nb::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(g_module.timeouts_type)));
  if (!t) return -1;
  replace_ref(as_settings(self)->timeouts, std::move(t));
  as_settings(self)->always_release_gil = 0;
  return 0;
}

// A heap type's instance owns a reference to its type, so the type is visited as well as the
// timeouts object.
int settings_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(as_settings(self)->timeouts);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

// Py_CLEAR nulls the field before dropping the reference, so code running during the decref never
// sees a dangling pointer.
int settings_clear(PyObject* self) {
  Py_CLEAR(as_settings(self)->timeouts);
  return 0;
}

// The object is untracked before its references are cleared, so the collector never visits a
// half-torn object. The type is saved first because tp_free releases self.
void settings_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  settings_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Returns a new reference: a null field (after clear) reads as None.
PyObject* settings_get_timeouts(PyObject* self, void*) {
  return Py_NewRef(as_settings(self)->timeouts ? as_settings(self)->timeouts : Py_None);
}

// Unlike always_release_gil, deleting this attribute is allowed and stores None.
// check_instance_or_none restricts the value to a CdefTimeouts or None, and nb::borrow takes the
// new reference that the field keeps.
int settings_set_timeouts(PyObject* self, PyObject* value, void*) {
  if (!value) value = Py_None;  // deleting stores None
  if (!check_instance_or_none(value, g_module.timeouts_type)) return -1;
  replace_ref(as_settings(self)->timeouts, nb::borrow(value));
  return 0;
}

// Returns the stored int8 widened to a Python int.
PyObject* settings_get_release(PyObject* self, void*) {
  return PyLong_FromLong(as_settings(self)->always_release_gil);
}

// Deletion is refused; on success the new default applies only to masters created afterwards, per
// the attribute doc.
int settings_set_release(PyObject* self, PyObject* value, void*) {
  if (!value) {
    refuse_delete();
    return -1;
  }
  int8_t v;
  if (!to_int8(value, &v)) return -1;
  as_settings(self)->always_release_gil = v;
  return 0;
}

// The two attributes of CdefSettings; the all-null entry ends the table.
PyGetSetDef settings_getset[] = {
    {"timeouts", settings_get_timeouts, settings_set_timeouts,
     "The process-wide timeouts (CdefTimeouts) or None.", nullptr},
    {"always_release_gil", settings_get_release, settings_set_release,
     "Default of always_release_gil for masters created afterwards.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Pickled as (reconstruct, (type, checksum, (always_release_gil, timeouts))).
PyObject* settings_reduce(PyObject* self, PyObject*) {
  // Looks up the module-level _reconstruct_settings; a null result is passed on as the failure.
  PyObject* fn = module_global("_reconstruct_settings");
  if (!fn) return nullptr;
  SettingsObject* s = as_settings(self);
  // "O" adds a reference to each object, and i and l build ints. For example, settings with
  // always_release_gil 1 pickle as (_reconstruct_settings, (CdefSettings, kSettingsLayoutChecksum,
  // (1, timeouts))).
  return Py_BuildValue("(O(Ol(iO)))", fn, reinterpret_cast<PyObject*>(Py_TYPE(self)),
                       kSettingsLayoutChecksum, static_cast<int>(s->always_release_gil),
                       s->timeouts ? s->timeouts : Py_None);
}

// Only __reduce__ is defined, so pickling goes through settings_reduce and reconstruct_settings.
PyMethodDef settings_methods[] = {
    {"__reduce__", settings_reduce, METH_NOARGS, VM_SIGNATURE("__reduce__($self, /)")},
    {nullptr, nullptr, 0, nullptr}};

// Traverse and clear together let the collector break a cycle that runs through the timeouts
// field.
PyType_Slot settings_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(settings_new)},
    {Py_tp_init, reinterpret_cast<void*>(settings_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(settings_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(settings_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(settings_clear)},
    {Py_tp_getset, settings_getset},
    {Py_tp_methods, settings_methods},
    {Py_tp_doc, const_cast<char*>("Settings of the module: the process-wide timeouts and the\n"
                                  "    defaults that new masters take over.\n    ")},
    {0, nullptr}};

// Py_TPFLAGS_HAVE_GC makes tp_alloc produce a tracked object, which settings_dealloc untracks
// again.
PyType_Spec settings_type_def = {"velmora.velmora.CdefSettings", sizeof(SettingsObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                             settings_slots};

// _reconstruct_settings(type, checksum, state)
PyObject* reconstruct_settings(PyObject*, PyObject* args) {
  // These are borrowed from the args tuple and are not released here.
  PyObject* type;
  long checksum;
  PyObject* state;
  if (!PyArg_ParseTuple(args, "OlO:_reconstruct_settings", &type, &checksum, &state))
    return nullptr;
  // A pickle written with another attribute layout is refused with ValueError naming both
  // checksums, rather than read field by field.
  if (checksum != kSettingsLayoutChecksum) {
    PyErr_Format(PyExc_ValueError,
                 "Incompatible checksums (0x%lx vs 0x%lx = (always_release_gil, timeouts))",
                 checksum, kSettingsLayoutChecksum);
    return nullptr;
  }
  // The type must be CdefSettings or a subclass; otherwise settings_new would write SettingsObject
  // fields into an object of another layout.
  if (!PyType_Check(type) ||
      !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type), g_module.settings_type)) {
    PyErr_SetString(PyExc_TypeError, "_reconstruct_settings() needs a CdefSettings type");
    return nullptr;
  }
  // settings_new is called and not the type, so __init__ is skipped and no new CdefTimeouts is
  // made. Both fields come from the state instead.
  nb::object self = nb::steal(settings_new(reinterpret_cast<PyTypeObject*>(type), nullptr, nullptr));
  if (!self) return nullptr;
  PyObject* release;
  PyObject* timeouts;
  // The state must unpack as exactly two objects. Each part passes the same checks as attribute
  // assignment, and on failure the nb::object frees the half-built instance.
  if (!PyArg_ParseTuple(state, "OO", &release, &timeouts) ||
      settings_set_release(self.ptr(), release, nullptr) < 0 ||
      settings_set_timeouts(self.ptr(), timeouts, nullptr) < 0)
    return nullptr;
  // release() hands the one new reference over to the caller.
  return self.release().ptr();
}

// Registered as METH_VARARGS, so the arguments reach reconstruct_settings as a tuple.
PyMethodDef reconstruct_def = {"_reconstruct_settings", reconstruct_settings, METH_VARARGS,
                               VM_SIGNATURE("_reconstruct_settings(type, checksum, state, /)")};

}  // namespace

// Registers both types and stores them in g_module; the settings code uses them for instance
// checks, construction and the subtype check.
bool add_settings_types(PyObject* module) {
  if (!add_type(module, &timeouts_type_def, "CdefTimeouts", &g_module.timeouts_type)) return false;
  if (!add_type(module, &settings_type_def, "CdefSettings", &g_module.settings_type)) return false;
  // The module's name object becomes the function's module, so pickle can find
  // _reconstruct_settings by its qualified name.
  const nb::object name = nb::steal(PyModule_GetNameObject(module));
  if (!name) return false;
  // No self object is bound; the function is a plain module-level callable.
  const nb::object fn = nb::steal(PyCFunction_NewEx(&reconstruct_def, nullptr, name.ptr()));
  // PyModule_AddObjectRef does not steal, so fn's own reference is still dropped by the
  // nb::object.
  return fn && PyModule_AddObjectRef(module, "_reconstruct_settings", fn.ptr()) == 0;
}

}  // namespace velmora::py
