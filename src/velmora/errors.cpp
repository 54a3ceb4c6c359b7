// Turning the core's error entries into Python exceptions, and the texts of
// AL status codes.
#include <cstring>

#include "convert.h"
#include "core/mailbox/error_ops.h"
#include "core/mailbox/texts.h"
#include "module.h"

namespace velmora::py {

// Looks the class up at call time and returns a new reference, or null with a Python error set. A
// null args, such as a failed Py_BuildValue, returns null without calling. The reference to args
// stays with the caller.
PyObject* call_module_class(const char* name, PyObject* args, PyObject* kwargs) {
  PyObject* cls = module_global(name);
  if (!cls || !args) return nullptr;
  return PyObject_Call(cls, args, kwargs);
}

// Takes ownership of exc, raises it with its own type, and always returns null so callers can
// return its result directly. When exc is null, whatever error was set while building it stays
// current.
PyObject* raise_instance(PyObject* exc) {
  if (exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
  }
  return nullptr;
}

// Consumes args whether or not the class call succeeds.
PyObject* raise_module_exception(const char* name, PyObject* args, PyObject* kwargs) {
  PyObject* exc = call_module_class(name, args, kwargs);
  Py_XDECREF(args);
  return raise_instance(exc);
}

namespace {

// Returns a new str, or null with an error if the text is not valid UTF-8.
PyObject* text(const char* t) { return PyUnicode_DecodeUTF8(t, static_cast<Py_ssize_t>(strlen(t)), "strict"); }

// Consumes args and returns the exception instance without raising it.
PyObject* build(const char* cls, PyObject* args) {
  PyObject* r = call_module_class(cls, args);
  Py_XDECREF(args);
  return r;
}

}  // namespace

// Builds but does not raise the exception. The N format hands desc's reference to the argument
// tuple, and casting the abort code to int32_t makes codes with the top bit set appear negative in
// Python.
PyObject* exception_for_entry(const ErrorEntry& e) {
  switch (e.etype) {
    case SdoAbort: {
      PyObject* desc = text(ecx_sdo_abort_text(e.abort_code));
      if (!desc) return nullptr;
      return build("SdoError", Py_BuildValue("(iiiiN)", e.slave, e.index, e.subindex,
                                             static_cast<int32_t>(e.abort_code), desc));
    }
    case Packet:
      return build("PacketError", Py_BuildValue("(ii)", e.slave, e.error_code));
    case MailboxErrorKind: {
      PyObject* desc = text(ecx_mailbox_error_text(e.error_code));
      if (!desc) return nullptr;
      return build("MailboxError", Py_BuildValue("(iiN)", e.slave, e.error_code, desc));
    }
    default:
      return PyObject_CallFunction(PyExc_Exception, "s", "unexpected error");
  }
}

// Raises the exception for the entry and always returns null. On the emergency path a
// FutureWarning is issued first; if the warnings filter turns it into an error, that error is
// returned instead.
PyObject* raise_error_entry(const ErrorEntry& e) {
  PyObject* exc = nullptr;
  switch (e.etype) {
    case SdoAbort:
    case Packet:
    case MailboxErrorKind:
      exc = exception_for_entry(e);
      break;
    case EmergencyError: {
      PyObject* warnings = module_global("warnings");
      if (!warnings) return nullptr;
      PyObject* r = PyObject_CallMethod(
          warnings, "warn", "sO",
          "This way of catching emergency messages is deprecated, use the "
          "add_emergency_callback() function!",
          PyExc_FutureWarning);
      if (!r) return nullptr;
      Py_DECREF(r);
      exc = build("Emergency", Py_BuildValue("(iiiiii)", e.slave, e.error_code, e.error_reg, e.b1,
                                             e.w1, e.w2));
      break;
    }
    default:
      exc = PyUnicode_FromFormat("unexpected error, Etype: %d", static_cast<int>(e.etype));
      if (exc) {
        PyObject* msg = exc;
        exc = PyObject_CallOneArg(PyExc_Exception, msg);
        Py_DECREF(msg);
      }
  }
  return raise_instance(exc);
}

namespace {

// Accepts code positionally or by keyword; parse or conversion failures return null with the error
// already set.
PyObject* al_status_code_to_string(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"code"};
  static const Signature sig{"al_status_code_to_string", names, 1, 1, 1};
  PyObject* a[1];
  if (!parse_arguments(sig, args, kwargs, a)) return nullptr;
  uint16_t code;
  if (!to_uint16(a[0], &code)) return nullptr;
  return text(ecx_al_status_text(code));
}

// The table ends with a null sentinel. The double cast lets a three-argument keyword function sit
// in the PyCFunction slot.
PyMethodDef error_functions[] = {
    {"al_status_code_to_string",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(al_status_code_to_string)),
     METH_VARARGS | METH_KEYWORDS,
     "Look up text string that belongs to AL status code.\n    \n    Args:\n        arg1 "
     "(uint16): AL status code as defined in EtherCAT protocol.\n    \n    Returns:\n        "
     "str: A verbal description of status code\n    \n"},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// Returns false with a Python error set if PyModule_AddFunctions fails.
bool add_module_functions(PyObject* module) {
  return PyModule_AddFunctions(module, error_functions) == 0;
}

}  // namespace velmora::py
