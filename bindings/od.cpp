// Object dictionary browsing: CdefSlave.od, CdefCoeObject and
// CdefCoeObjectEntry. The slave's ODList lives in a capsule that the slave
// and every object made from it hold, so an object outlives neither the
// list it reads nor (through the master it holds) the context it talks
// through; an entry holds the object whose OEList it reads.
#include <Python.h>

#include <cstring>
#include <new>

#include "convert.h"
#include "core/mailbox/sdo_info.h"
#include "module.h"

namespace velmora::py {
namespace {

// PyCapsule_GetPointer accepts a capsule only when it was created under this same name.
constexpr const char* kOdListCapsule = "velmora.ODList";

// `item` is the object's position in the ODList arrays, not its CoE index; the index is
// list->index[item]. description_read and entries_read become true only after a successful read,
// so each read reaches the slave at most once per object after it succeeds.
struct CoeObject {
  PyObject_HEAD
  PyObject* master;  // the slave's master: its context; null for an object made by hand
  PyObject* odlist;  // capsule of the slave's ODList; null likewise
  // `item` is checked against EC_MAXODLIST on every access, because an object made by hand can
  // carry any int32.
  int32_t item;
  bool description_read;
  bool entries_read;
  // The OEList is owned here and deleted in object_dealloc.
  OEList* oelist;  // this object's entries, allocated zeroed when first needed
};

// For an entry made by _get_entries, `item` is the subindex, from 0 up to the object's highest
// subindex.
struct CoeEntry {
  PyObject_HEAD
  PyObject* object;  // the CdefCoeObject whose OEList this entry reads; null when made by hand
  int32_t item;
};

// add_od_types fills these pointers. slave_get_od and object_get_entries call them to make objects
// and entries.
PyTypeObject* g_object_type = nullptr;
PyTypeObject* g_entry_type = nullptr;

CoeObject* as_object(PyObject* o) { return reinterpret_cast<CoeObject*>(o); }
CoeEntry* as_entry(PyObject* o) { return reinterpret_cast<CoeEntry*>(o); }

ODList* odlist_of_capsule(PyObject* capsule) {
  return static_cast<ODList*>(PyCapsule_GetPointer(capsule, kOdListCapsule));
}

PyObject* not_attached() {
  PyErr_SetString(PyExc_AttributeError, "the object does not belong to a slave's object dictionary");
  return nullptr;
}

// This calls debug(text) on the module-level `logger`. It returns false with the exception set
// when the logger is missing or the call raises, and every caller then aborts, so a failing logger
// stops the read.
bool log_debug(const char* text) {
  PyObject* logger = module_global("logger");
  if (!logger) return false;
  const nb::object message = nb::steal(PyUnicode_FromString(text));
  if (!message) return false;
  return nb::steal(PyObject_CallMethodOneArg(logger, g_module.debug, message.ptr())).is_valid();
}

// This raises the module-level SdoInfoError with the message as its only argument, and always
// returns null.
PyObject* raise_info_error(const char* message) {
  return raise_module_exception("SdoInfoError", nb::steal(Py_BuildValue("(s)", message)));
}

// Both constructors share this: exactly one argument, `item`, converted to int32. Argument errors
// name `__cinit__`.
bool item_arg(PyObject* args, PyObject* kwargs, int32_t* item) {
  static const char* const names[] = {"item"};
  static const Signature sig{"__cinit__", names, 1, 1, 1};
  PyObject* a[1];
  return parse_arguments(sig, args, kwargs, a) && to_int32(a[0], item);
}

// ---------------- CdefCoeObject ----------------

PyObject* object_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // object_new leaves master and odlist null, so an object made by hand is not attached, and every
  // accessor that needs the list raises AttributeError.
  int32_t item;
  if (!item_arg(args, kwargs, &item)) return nullptr;
  nb::object self = nb::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  CoeObject* o = as_object(self.ptr());
  o->master = nullptr;
  o->odlist = nullptr;
  o->item = item;
  o->description_read = false;
  o->entries_read = false;
  o->oelist = nullptr;
  return self.release().ptr();
}

// The stolen type reference is dropped only when `type` goes out of scope, after tp_free has used
// Py_TYPE. Deleting a null oelist does nothing.
void object_dealloc(PyObject* self) {
  // Instances of heap types own a reference to their type, dropped last.
  const nb::object type = nb::steal(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  CoeObject* o = as_object(self);
  Py_CLEAR(o->master);
  Py_CLEAR(o->odlist);
  delete o->oelist;
  Py_TYPE(self)->tp_free(self);
}

// The object's list and its own item in it, or null with AttributeError
// for an object made by hand or an item outside the list's storage.
ODList* odlist_of(PyObject* self) {
  CoeObject* o = as_object(self);
  // Both references are required: the list comes from the capsule and the mailbox context from the
  // master.
  if (!o->odlist || !o->master || o->item < 0 || o->item >= EC_MAXODLIST) {
    not_attached();
    return nullptr;
  }
  return odlist_of_capsule(o->odlist);
}

OEList* oelist_of(CoeObject* o) {
  // The list is allocated value-initialised, so it starts zeroed. Using nothrow turns a failed
  // allocation into MemoryError instead of letting a C++ exception cross the C API. Later calls
  // return the same list.
  if (!o->oelist) o->oelist = new (std::nothrow) OEList{};
  if (!o->oelist) PyErr_NoMemory();
  return o->oelist;
}

MasterContext* context_of_object(CoeObject* o) {
  // This assumes `master` is a MasterObject. Only slave_get_od sets it, from the slave's master,
  // and callers pass odlist_of first.
  return &reinterpret_cast<MasterObject*>(o->master)->storage.context;
}

// After a success this returns None without mailbox traffic. The debug line is logged before the
// attachment check, so an unattached object still logs. On failure the flag stays false, so the
// next access retries the read.
PyObject* read_description(PyObject* self, PyObject*) {
  CoeObject* o = as_object(self);
  if (o->description_read) Py_RETURN_NONE;
  if (!log_debug("ecx_readODdescription()")) return nullptr;
  ODList* list = odlist_of(self);
  if (!list) return nullptr;
  int r;
  {
    // The mailbox lock is held only for the core call and is released before the result is judged
    // or an error raised.
    const MasterGuard guard(o->master, kLockMailbox);
    r = ecx_readODdescription(context_of_object(o), static_cast<uint16_t>(o->item), list);
  }
  if (r <= 0) return raise_info_error("Sdo Object Info read failed");
  o->description_read = true;
  Py_RETURN_NONE;
}

PyObject* read_entries(PyObject* self, PyObject*) {
  CoeObject* o = as_object(self);
  if (o->entries_read) Py_RETURN_NONE;
  if (!log_debug("ecx_readOE()")) return nullptr;
  ODList* list = odlist_of(self);
  if (!list) return nullptr;
  // The OEList is allocated before the lock is taken, so running out of memory never holds the
  // mailbox lock.
  OEList* entries = oelist_of(o);
  if (!entries) return nullptr;
  int r;
  {
    const MasterGuard guard(o->master, kLockMailbox);
    r = ecx_readOE(context_of_object(o), static_cast<uint16_t>(o->item), list, entries);
  }
  if (r <= 0) return raise_info_error("Sdo ObjectEntry Info read failed");
  o->entries_read = true;
  Py_RETURN_NONE;
}

// Runs the object's description (and entry) reads by method lookup, so
// that a subclass may replace them.
bool need(PyObject* self, const char* method) {
  // The name is interned on each call. Calling through the object means a subclass's method is
  // used, and only whether it raised matters, not its result.
  const nb::object name = nb::steal(PyUnicode_InternFromString(method));
  return name && nb::steal(PyObject_CallMethodNoArgs(self, name.ptr())).is_valid();
}

PyObject* object_get_index(PyObject* self, PyObject*) {
  ODList* list = odlist_of(self);
  // The index array is filled by ecx_readODlist in slave_get_od, so this needs no description
  // read.
  return list ? PyLong_FromLong(list->index[as_object(self)->item]) : nullptr;
}

// One getter serves any per-item ODList array, chosen by member pointer: data_type as uint16_t and
// object_code as uint8_t. The first odlist_of call makes an unattached object raise AttributeError
// before any read method runs; the second fetches the list for the value.
template <class T, T (ODList::*Field)[EC_MAXODLIST]>
PyObject* object_get_described(PyObject* self, PyObject*) {
  if (!odlist_of(self) || !need(self, "_read_description")) return nullptr;
  ODList* list = odlist_of(self);
  return list ? PyLong_FromLong((list->*Field)[as_object(self)->item]) : nullptr;
}

PyObject* object_get_name(PyObject* self, PyObject*) {
  if (!odlist_of(self) || !need(self, "_read_description")) return nullptr;
  ODList* list = odlist_of(self);
  if (!list) return nullptr;
  const char* name = list->name[as_object(self)->item];
  // strnlen stops at the first NUL, or after EC_MAXODNAME + 1 bytes when there is none, and the
  // name comes back as bytes.
  return PyBytes_FromStringAndSize(name, static_cast<Py_ssize_t>(strnlen(name, EC_MAXODNAME + 1)));
}

// The list and entries of an object whose description and entries were
// asked for (m: its highest subindex).
bool described_with_entries(PyObject* self, ODList** list, OEList** entries, int* m) {
  // The description read comes first, because max_subindex, read just below, is one of the values
  // it fills in.
  if (!odlist_of(self) || !need(self, "_read_description") || !need(self, "_read_entries")) return false;
  *list = odlist_of(self);
  if (!*list) return false;
  *entries = oelist_of(as_object(self));
  if (!*entries) return false;
  *m = (*list)->max_subindex[as_object(self)->item];
  return true;
}

PyObject* object_get_entries(PyObject* self, PyObject*) {
  ODList* list;
  OEList* entries;
  int m;
  if (!described_with_entries(self, &list, &entries, &m)) return nullptr;
  nb::object out = nb::steal(PyList_New(0));
  // A highest subindex of 0 gives an empty list. Otherwise there is one entry per subindex 0..m,
  // so m = 3 gives four entries.
  if (!out || m == 0) return out.release().ptr();
  for (int s = 0; s <= m; ++s) {
    nb::object entry = nb::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(g_entry_type), "i", s));
    if (!entry) return nullptr;
    // Each entry holds a reference to this object, so the OEList it reads lives as long as the
    // entry does.
    replace_ref(as_entry(entry.ptr())->object, nb::borrow(self));
    if (PyList_Append(out.ptr(), entry.ptr()) < 0) return nullptr;
  }
  return out.release().ptr();
}

PyObject* object_get_bit_length(PyObject* self, PyObject*) {
  ODList* list;
  OEList* entries;
  int m;
  if (!described_with_entries(self, &list, &entries, &m)) return nullptr;
  long bits = 0;
  // Subindex 0 is included in the sum. For example, m = 2 with bit lengths 8, 16 and 16 gives 40.
  for (int s = 0; s <= m; ++s) bits += entries->bit_length[s];
  return PyLong_FromLong(bits);
}

PyObject* object_get_obj_access(PyObject* self, PyObject*) {
  ODList* list;
  OEList* entries;
  int m;
  if (!described_with_entries(self, &list, &entries, &m)) return nullptr;
  // Only an object with no subindexes above 0 reports an access value, taken from entry 0; any
  // other object gives 0.
  return PyLong_FromLong(m == 0 ? entries->obj_access[0] : 0);
}

PyObject* object_reduce(PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError,
                  "self._ecx_context,self._ex_odlist,self._ex_oelist cannot be converted to a Python object "
                  "for pickling");
  return nullptr;
}

// `__reduce_cython__` shares the same refusal as `__reduce__`, so both pickling paths raise
// TypeError.
PyMethodDef object_methods[] = {
    {"_read_description", read_description, METH_NOARGS, VM_SIGNATURE("_read_description($self, /)")},
    {"_read_entries", read_entries, METH_NOARGS, VM_SIGNATURE("_read_entries($self, /)")},
    {"_get_index", object_get_index, METH_NOARGS, VM_SIGNATURE("_get_index($self, /)")},
    {"_get_data_type", object_get_described<uint16_t, &ODList::data_type>, METH_NOARGS,
     VM_SIGNATURE("_get_data_type($self, /)")},
    {"_get_name", object_get_name, METH_NOARGS, VM_SIGNATURE("_get_name($self, /)")},
    {"_get_object_code", object_get_described<uint8_t, &ODList::object_code>, METH_NOARGS,
     VM_SIGNATURE("_get_object_code($self, /)")},
    {"_get_entries", object_get_entries, METH_NOARGS, VM_SIGNATURE("_get_entries($self, /)")},
    {"_get_bit_length", object_get_bit_length, METH_NOARGS, VM_SIGNATURE("_get_bit_length($self, /)")},
    {"_get_obj_access", object_get_obj_access, METH_NOARGS, VM_SIGNATURE("_get_obj_access($self, /)")},
    {"__reduce__", object_reduce, METH_NOARGS, VM_SIGNATURE("__reduce__($self, /)")},
    {"__reduce_cython__", object_reduce, METH_NOARGS, VM_SIGNATURE("__reduce_cython__($self, /)")},
    {nullptr, nullptr, 0, nullptr}};

const char object_doc[] =
    "Object info for objects in the object dictionary.\n\n"
    "    Do not create instances of this class, you get instances of this type by the CdefSlave.od property.\n";

PyType_Slot object_slots[] = {{Py_tp_new, reinterpret_cast<void*>(object_new)},
                              {Py_tp_dealloc, reinterpret_cast<void*>(object_dealloc)},
                              {Py_tp_methods, object_methods},
                              {Py_tp_doc, const_cast<char*>(object_doc)},
                              {0, nullptr}};
// Py_TPFLAGS_BASETYPE allows Python subclasses, which is what the method lookup in need() serves.
PyType_Spec object_type_def = {"velmora.velmora.CdefCoeObject", sizeof(CoeObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, object_slots};

// ---------------- CdefCoeObjectEntry ----------------

PyObject* entry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // As with objects, an entry made here has no object, so its getters raise AttributeError.
  int32_t item;
  if (!item_arg(args, kwargs, &item)) return nullptr;
  nb::object self = nb::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  as_entry(self.ptr())->object = nullptr;
  as_entry(self.ptr())->item = item;
  return self.release().ptr();
}

void entry_dealloc(PyObject* self) {
  const nb::object type = nb::steal(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  Py_CLEAR(as_entry(self)->object);
  Py_TYPE(self)->tp_free(self);
}

// The entry's OEList, or null with AttributeError for an entry made by hand.
OEList* entry_list(PyObject* self) {
  CoeEntry* e = as_entry(self);
  // Entries made by _get_entries exist only after their object's reads succeeded. Item is bounded
  // by EC_MAXOELIST because the arrays hold that many slots.
  if (!e->object || e->item < 0 || e->item >= EC_MAXOELIST) {
    not_attached();
    return nullptr;
  }
  return oelist_of(as_object(e->object));
}

template <uint16_t (OEList::*Field)[EC_MAXOELIST]>
PyObject* entry_get(PyObject* self, PyObject*) {
  OEList* list = entry_list(self);
  return list ? PyLong_FromLong((list->*Field)[as_entry(self)->item]) : nullptr;
}

PyObject* entry_get_name(PyObject* self, PyObject*) {
  OEList* list = entry_list(self);
  if (!list) return nullptr;
  const char* name = list->name[as_entry(self)->item];
  // The name is bounded the same way as object_get_name.
  return PyBytes_FromStringAndSize(name, static_cast<Py_ssize_t>(strnlen(name, EC_MAXODNAME + 1)));
}

PyObject* entry_reduce(PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "self._ex_oelist cannot be converted to a Python object for pickling");
  return nullptr;
}

PyMethodDef entry_methods[] = {
    {"_get_name", entry_get_name, METH_NOARGS, VM_SIGNATURE("_get_name($self, /)")},
    {"_get_data_type", entry_get<&OEList::data_type>, METH_NOARGS, VM_SIGNATURE("_get_data_type($self, /)")},
    {"_get_bit_length", entry_get<&OEList::bit_length>, METH_NOARGS, VM_SIGNATURE("_get_bit_length($self, /)")},
    {"_get_obj_access", entry_get<&OEList::obj_access>, METH_NOARGS, VM_SIGNATURE("_get_obj_access($self, /)")},
    {"__reduce__", entry_reduce, METH_NOARGS, VM_SIGNATURE("__reduce__($self, /)")},
    {"__reduce_cython__", entry_reduce, METH_NOARGS, VM_SIGNATURE("__reduce_cython__($self, /)")},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot entry_slots[] = {{Py_tp_new, reinterpret_cast<void*>(entry_new)},
                             {Py_tp_dealloc, reinterpret_cast<void*>(entry_dealloc)},
                             {Py_tp_methods, entry_methods},
                             {0, nullptr}};
PyType_Spec entry_type_def = {"velmora.velmora.CdefCoeObjectEntry", sizeof(CoeEntry), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, entry_slots};

// This is the capsule's destructor, run when the last of the slave and its objects drops the
// capsule.
void free_odlist(PyObject* capsule) { delete odlist_of_capsule(capsule); }

}  // namespace

// The capsule is made once per slave and reused. Each call reads the list again into the same
// ODList that earlier objects point at. With no master context, AttributeError is raised before
// any mailbox traffic.
PyObject* slave_get_od(PyObject* self, PyObject*) {
  if (!log_debug("ecx_readODlist()")) return nullptr;
  SlaveObject* s = reinterpret_cast<SlaveObject*>(self);
  if (!s->context || !s->master || s->master == Py_None) {
    PyErr_SetString(PyExc_AttributeError, "the slave object is not attached to a master");
    return nullptr;
  }
  if (!s->odlist) {
    ODList* list = new (std::nothrow) ODList{};
    if (!list) return PyErr_NoMemory();
    nb::object capsule = nb::steal(PyCapsule_New(list, kOdListCapsule, free_odlist));
    // Without a capsule nothing would free the list, so it is deleted here.
    if (!capsule) {
      delete list;
      return nullptr;
    }
    replace_ref(s->odlist, std::move(capsule));
  }
  ODList* list = odlist_of_capsule(s->odlist);
  int r;
  {
    const MasterGuard guard(s->master, kLockMailbox);
    r = ecx_readODlist(s->context, static_cast<uint16_t>(s->pos), list);
  }
  if (r <= 0) return raise_info_error("Sdo List Info read failed");
  nb::object out = nb::steal(PyList_New(0));
  if (!out) return nullptr;
  // Each object gets item i and its own references to the master and the capsule, so the list and
  // the context outlive the slave object. For example, count 3 gives items 0, 1 and 2.
  for (int i = 0; i < list->count; ++i) {
    nb::object o = nb::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(g_object_type), "i", i));
    if (!o) return nullptr;
    replace_ref(as_object(o.ptr())->master, nb::borrow(s->master));
    replace_ref(as_object(o.ptr())->odlist, nb::borrow(s->odlist));
    if (PyList_Append(out.ptr(), o.ptr()) < 0) return nullptr;
  }
  return out.release().ptr();
}

// The && short-circuit means the entry type is not added when adding the object type fails.
bool add_od_types(PyObject* module) {
  return add_type(module, &object_type_def, "CdefCoeObject", &g_object_type) &&
         add_type(module, &entry_type_def, "CdefCoeObjectEntry", &g_entry_type);
}

}  // namespace velmora::py
