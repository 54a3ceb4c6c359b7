// Turning the core's error entries into Python exceptions, and the texts of
// AL status codes.
#include <cstring>
#include <utility>

#include "convert.h"
#include "core/mailbox/error_ops.h"
#include "core/mailbox/texts.h"
#include "module.h"

namespace velmora::py {

// Builds an instance of the module-level class `name` from `args` and `kwargs`. It gives back an
// empty object when the class lookup fails or when `args` is empty, which is the case when
// building the argument tuple failed and left its error set.
nb::object call_module_class(const char* name, nb::handle args, nb::handle kwargs) {
  PyObject* cls = module_global(name);
  if (!cls || !args) return nb::object();
  return nb::steal(PyObject_Call(cls, args.ptr(), kwargs.ptr()));
}

// Sets the exception from the instance itself, with its own type as the type. When `exc` is empty,
// the error set while building it stays in place. It always returns nullptr, so callers can return
// its result straight to the interpreter.
PyObject* raise_instance(nb::object exc) {
  if (exc) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  return nullptr;
}

PyObject* raise_module_exception(const char* name, nb::handle args, nb::handle kwargs) {
  return raise_instance(call_module_class(name, args, kwargs));
}

namespace {

nb::object text(const char* t) {
  return nb::steal(PyUnicode_DecodeUTF8(t, static_cast<Py_ssize_t>(strlen(t)), "strict"));
}

}  // namespace

nb::object exception_for_entry(const ErrorEntry& e) {
  switch (e.etype) {
    case SdoAbort: {
      nb::object desc = text(ecx_sdo_abort_text(e.abort_code));
      if (!desc) return desc;
      // The abort code is cast to int32_t because "i" takes a C int, so a code with its top bit
      // set arrives in Python as a negative number.
      const nb::object args = nb::steal(Py_BuildValue("(iiiiO)", e.slave, e.index, e.subindex,
                                                      static_cast<int32_t>(e.abort_code), desc.ptr()));
      return call_module_class("SdoError", args);
    }
    case Packet:
      return call_module_class("PacketError", nb::steal(Py_BuildValue("(ii)", e.slave, e.error_code)));
    case MailboxErrorKind: {
      nb::object desc = text(ecx_mailbox_error_text(e.error_code));
      if (!desc) return desc;
      const nb::object args = nb::steal(Py_BuildValue("(iiO)", e.slave, e.error_code, desc.ptr()));
      return call_module_class("MailboxError", args);
    }
    default:
      // Any other entry kind becomes a plain Exception, not one of the module's classes.
      return nb::steal(PyObject_CallFunction(PyExc_Exception, "s", "unexpected error"));
  }
}

// Unlike exception_for_entry, this also handles EmergencyError and raises the result. The return
// value is always nullptr.
PyObject* raise_error_entry(const ErrorEntry& e) {
  nb::object exc;
  switch (e.etype) {
    case SdoAbort:
    case Packet:
    case MailboxErrorKind:
      exc = exception_for_entry(e);
      break;
    case EmergencyError: {
      PyObject* warnings = module_global("warnings");
      if (!warnings) return nullptr;
      // If a warnings filter turns this FutureWarning into an error, the call returns nullptr with
      // that error, and no Emergency is built.
      const nb::object r = nb::steal(PyObject_CallMethod(
          warnings, "warn", "sO",
          "This way of catching emergency messages is deprecated, use the "
          "add_emergency_callback() function!",
          PyExc_FutureWarning));
      if (!r) return nullptr;
      exc = call_module_class("Emergency", nb::steal(Py_BuildValue("(iiiiii)", e.slave, e.error_code,
                                                                   e.error_reg, e.b1, e.w1, e.w2)));
      break;
    }
    default: {
      const nb::object msg =
          nb::steal(PyUnicode_FromFormat("unexpected error, Etype: %d", static_cast<int>(e.etype)));
      if (msg) exc = nb::steal(PyObject_CallOneArg(PyExc_Exception, msg.ptr()));
    }
  }
  return raise_instance(std::move(exc));
}

namespace {

// Converts `code` with to_uint16, so a value that does not fit fails with the converter's error
// before any lookup happens.
PyObject* al_status_code_to_string(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"code"};
  static const Signature sig{"al_status_code_to_string", names, 1, 1, 1};
  PyObject* a[1];
  if (!parse_arguments(sig, args, kwargs, a)) return nullptr;
  uint16_t code;
  if (!to_uint16(a[0], &code)) return nullptr;
  // If decoding fails, `text` is empty, so the pointer is null and the decode error is the result.
  return text(ecx_al_status_text(code)).release().ptr();
}

// The function takes keyword arguments, so it is cast through void(*)() to the PyCFunction type of
// the table. The table ends with the all-null entry that PyModule_AddFunctions requires.
PyMethodDef error_functions[] = {
    {"al_status_code_to_string",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(al_status_code_to_string)),
     METH_VARARGS | METH_KEYWORDS,
     "Look up text string that belongs to AL status code.\n    \n    Args:\n        arg1 "
     "(uint16): AL status code as defined in EtherCAT protocol.\n    \n    Returns:\n        "
     "str: A verbal description of status code\n    \n"},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// Returns true when every function in the table was added.
bool add_module_functions(PyObject* module) {
  return PyModule_AddFunctions(module, error_functions) == 0;
}

}  // namespace velmora::py
