// The extension module velmora.velmora: types, constants, module functions,
// and the parts of the module written in Python.
#include <nanobind/nanobind.h>

#include <cstring>

#include "convert.h"
#include "core/link/adapters.h"
#include "core/link/registers.h"
#include "core/master/context.h"
#include "module.h"
#include "module_parts.h"  // generated: kModuleParts, the Python source

namespace nb = nanobind;

namespace velmora::py {
void bind_dc(nb::module_& m);
void bind_supervision(nb::module_& m);
void bind_cycle(nb::module_& m);
}
#ifdef VELMORA_HAVE_SIM_BINDINGS
void bind_sim(nb::module_& m);
#endif

namespace velmora::py {

// Process-wide state that every binding file reaches through module.h. It holds the module pointer
// and the interned method names that init_module stores once and never drops.
ModuleState g_module;

// The lookup happens at call time in the module's own dict, so names that run_python_parts
// defines, or that Python code rebinds later, are found. The result is a borrowed reference.
// PyDict_GetItemString raises nothing for a missing key, so NameError is set here instead.
PyObject* module_global(const char* name) {
  PyObject* dict = PyModule_GetDict(g_module.module);
  PyObject* value = PyDict_GetItemString(dict, name);
  if (!value) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
  return value;
}

// The new type reference is held by `type`. PyModule_AddObjectRef does not steal it, so on either
// failure `type` drops the only reference and `*slot` is left untouched.
bool add_type(PyObject* module, PyType_Spec* type_def, const char* name, PyTypeObject** slot) {
  nb::object type = nb::steal(PyType_FromSpec(type_def));
  if (!type) return false;
  if (PyModule_AddObjectRef(module, name, type.ptr()) < 0) return false;
  // `*slot` keeps a reference of its own, whatever becomes of the module's.
  *slot = reinterpret_cast<PyTypeObject*>(type.release().ptr());
  return true;
}

// This always fails, so pickling or copying an object whose state is native data raises TypeError
// instead of producing a partial copy.
PyObject* refuse_default_pickle(PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
  return nullptr;
}

namespace {

// The namedtuple class is rebuilt on every call from the module-level name `collections`, so that
// name must be bound in the module's namespace. Any failure returns null, and the partly filled
// list is dropped with `result`.
PyObject* find_adapters(PyObject*, PyObject*) {
  std::vector<AdapterInfo> adapters = ecx_find_adapters();
  PyObject* collections = module_global("collections");
  if (!collections) return nullptr;
  const nb::object adapter_type = nb::steal(
      PyObject_CallMethod(collections, "namedtuple", "s[ss]", "Adapter", "name", "desc"));
  if (!adapter_type) return nullptr;
  // With no adapters the result is an empty list.
  nb::object result = nb::steal(PyList_New(0));
  if (!result) return nullptr;
  for (const AdapterInfo& a : adapters) {
    // Strict decoding means a name that is not valid UTF-8 fails the whole call with
    // UnicodeDecodeError. The description is kept as raw bytes.
    const nb::object name = nb::steal(
        PyUnicode_DecodeUTF8(a.name.data(), static_cast<Py_ssize_t>(a.name.size()), "strict"));
    if (!name) return nullptr;
    const nb::object desc =
        nb::steal(PyBytes_FromStringAndSize(a.desc.data(), static_cast<Py_ssize_t>(a.desc.size())));
    if (!desc) return nullptr;
    const nb::object item = nb::steal(
        PyObject_CallFunctionObjArgs(adapter_type.ptr(), name.ptr(), desc.ptr(), nullptr));
    // PyList_Append adds its own reference, and `item` drops the loop's reference at the end of
    // each iteration.
    if (!item || PyList_Append(result.ptr(), item.ptr()) < 0) return nullptr;
  }
  return result.release().ptr();
}

// This table is null-terminated and is added by PyModule_AddFunctions in init_module, because the
// module definition carries no methods.
PyMethodDef module_functions[] = {
    {"find_adapters", find_adapters, METH_NOARGS,
     "Give a list of adapters that can be used by an EtherCAT master.\n\n"
     "    Returns:\n"
     "        list: Adapter named tuples with name (str) and desc (bytes).\n    "},
    {nullptr, nullptr, 0, nullptr}};

struct Constant {
  const char* name;
  long value;
};
// init_module turns each entry into an int attribute with PyModule_AddIntConstant. The names are
// the Python spellings of the core's state, register and CoE detail values.
constexpr Constant kConstants[] = {
    {"NONE_STATE", EC_STATE_NONE},
    {"INIT_STATE", EC_STATE_INIT},
    {"PREOP_STATE", EC_STATE_PRE_OP},
    {"BOOT_STATE", EC_STATE_BOOT},
    {"SAFEOP_STATE", EC_STATE_SAFE_OP},
    {"OP_STATE", EC_STATE_OPERATIONAL},
    {"STATE_ACK", EC_STATE_ACK},
    {"STATE_ERROR", EC_STATE_ERROR},
    {"ECT_REG_WD_DIV", ECT_REG_WD_DIV},
    {"ECT_REG_WD_TIME_PDI", ECT_REG_WD_TIME_PDI},
    {"ECT_REG_WD_TIME_PROCESSDATA", ECT_REG_WD_TIME_PROCESSDATA},
    {"ECT_REG_SM0", ECT_REG_SM0},
    {"ECT_COEDET_SDO", ECT_COEDET_SDO},
    {"ECT_COEDET_SDOINFO", ECT_COEDET_SDOINFO},
    {"ECT_COEDET_PDOASSIGN", ECT_COEDET_PDOASSIGN},
    {"ECT_COEDET_PDOCONFIG", ECT_COEDET_PDOCONFIG},
    {"ECT_COEDET_UPLOAD", ECT_COEDET_UPLOAD},
    {"ECT_COEDET_SDOCA", ECT_COEDET_SDOCA},
};

// The module may live in one interpreter per process, and is set up once.
int64_t g_interpreter_id = -1;
// This is set only when every step of init_module succeeds. After a failed import it stays false,
// so a later import in the same interpreter runs init_module again.
bool g_initialised = false;

// The first call records the interpreter id, even if initialisation later fails. The interpreter
// test comes first, so a second interpreter gets ImportError even after a successful import, while
// a repeat in the same interpreter gets RuntimeError.
bool check_interpreter() {
  const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (g_interpreter_id == -1) {
    g_interpreter_id = id;
  } else if (id != g_interpreter_id) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return false;
  }
  if (g_initialised) {
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'velmora' has already been imported. Re-initialisation is not "
                    "supported.");
    return false;
  }
  return true;
}

// The generated source is evaluated with the module's dict as both globals and locals, so whatever
// it defines becomes a module attribute. The filename given here is the one shown in its
// tracebacks.
bool run_python_parts(PyObject* module) {
  PyObject* dict = PyModule_GetDict(module);
  // `__builtins__` is set first so the executed source resolves builtin names through the dict it
  // runs in.
  if (PyDict_SetItemString(dict, "__builtins__", PyEval_GetBuiltins()) < 0) return false;
  const nb::object code =
      nb::steal(Py_CompileString(kModuleParts, "velmora/module_parts.py", Py_file_input));
  if (!code) return false;
  // The value of the code, None on success, is discarded. Null means the source raised, and that
  // exception stays set for the importer.
  const nb::object r = nb::steal(PyEval_EvalCode(code.ptr(), dict, dict));
  return r.is_valid();
}

// Each entry pairs a g_module slot with its text; some slots differ from their text, such as
// get_slave holding "_get_slave". On the first failure the loop returns false and the slots filled
// so far keep their strings.
bool intern_names() {
  const struct {
    PyObject** slot;
    const char* text;
  } names[] = {
      {&g_module.append, "append"},
      {&g_module.check_context_is_initialized, "check_context_is_initialized"},
      {&g_module.check_release_gil, "check_release_gil"},
      {&g_module.debug, "debug"},
      {&g_module.get_slave, "_get_slave"},
      {&g_module.fprd, "_fprd"},
      {&g_module.fpwr, "_fpwr"},
      {&g_module.get_watchdog_divider_ns, "_get_watchdog_divider_ns"},
      {&g_module.get_max_watchdog_time, "get_max_watchdog_time"},
      {&g_module.from_bytes, "from_bytes"},
      {&g_module.to_bytes, "to_bytes"},
      {&g_module.warn, "warn"},
      {&g_module.little, "little"},
      {&g_module.signed_, "signed"},
  };
  for (const auto& n : names) {
    *n.slot = PyUnicode_InternFromString(n.text);
    if (!*n.slot) return false;
  }
  return true;
}

// The order matters: constants, functions and types all go into the dict before the Python source
// runs, so that source can refer to them. A failure at any step returns false with the exception
// set and leaves g_initialised false.
bool init_module(PyObject* module) {
  if (!check_interpreter()) return false;
  // Kept for the life of the process: module_global() looks names up in it.
  g_module.module = nb::borrow(module).release().ptr();
  if (!intern_names()) return false;
  for (const Constant& c : kConstants)
    if (PyModule_AddIntConstant(module, c.name, c.value) < 0) return false;
  if (PyModule_AddFunctions(module, module_functions) < 0) return false;
  if (!add_module_functions(module)) return false;
  if (!add_settings_types(module) || !add_master_type(module) || !add_slave_types(module))
    return false;
  if (!run_python_parts(module)) return false;
  g_initialised = true;
  return true;
}

}  // namespace
}  // namespace velmora::py

// The nanobind-made parts (velmora.sim's engine) are set up by nanobind's own
// module initialisation, run from ours so that the module's errors reach the
// importer unchanged.
NB_MODULE(velmora_nanobind_parts, m) {
  // NB_MODULE provides the PyInit_velmora_nanobind_parts and nanobind_velmora_nanobind_parts_exec
  // used below. This body is what that exec function runs on the module it is given.
  velmora::py::bind_dc(m);
  velmora::py::bind_supervision(m);
  velmora::py::bind_cycle(m);
#ifdef VELMORA_HAVE_SIM_BINDINGS
  // bind_sim is declared outside velmora::py, hence the unqualified call, and exists only when
  // VELMORA_HAVE_SIM_BINDINGS is defined.
  bind_sim(m);
#endif
}

namespace {

// This is the Py_mod_exec step. It runs init_module first, then nanobind's exec on the same module
// object, so the nanobind bindings land in velmora itself. When init_module fails, -1 is returned
// with its exception set and nanobind's part never runs.
int velmora_exec(PyObject* m) {
  if (!velmora::py::init_module(m)) return -1;
  return nanobind_velmora_nanobind_parts_exec(m);
}

PyModuleDef_Slot velmora_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(velmora_exec)},
                                    {0, nullptr}};

// m_size is 0, so there is no per-module state; the state lives in globals such as g_module, which
// is why check_interpreter allows a single interpreter. Functions are added in the exec slot
// rather than through m_methods.
PyModuleDef velmora_def = {PyModuleDef_HEAD_INIT,
                           "velmora",
                           "EtherCAT master: adapters, masters, slaves and their services.",
                           0,
                           nullptr,
                           velmora_slots,
                           nullptr,
                           nullptr,
                           nullptr};

}  // namespace

// Nanobind's own init is called only to check that it succeeds; its result is dropped.
// PyModuleDef_Init hands the definition to the import system, which then creates the module and
// runs velmora_exec on it.
extern "C" NB_EXPORT PyObject* PyInit_velmora(void) {
  if (!PyInit_velmora_nanobind_parts()) return nullptr;
  return PyModuleDef_Init(&velmora_def);
}
