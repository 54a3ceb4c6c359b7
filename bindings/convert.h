// Argument conversion shared by every method of the extension module. Each
// helper converts one Python object to one C type, or sets the Python error
// with the module's exact message and returns false.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace velmora::py {

// Integers: an int, or any object with __int__. "an integer is required"
// (TypeError) otherwise; out of range: OverflowError "value too large to
// convert to <type>" or, for unsigned types, "can't convert negative value to <type>".
bool to_uint8(PyObject* o, uint8_t* out);
bool to_uint16(PyObject* o, uint16_t* out);
bool to_uint32(PyObject* o, uint32_t* out);
bool to_int8(PyObject* o, int8_t* out);
bool to_int32(PyObject* o, int32_t* out);
bool to_size_t(PyObject* o, std::size_t* out);
// Exactly int (no subclass such as bool), within int32: TypeError "Argument
// '<arg>' has incorrect type (expected int, got <type>)" otherwise.
bool to_exact_int32(PyObject* o, const char* arg, int32_t* out);

// Exactly bytes (no subclass), or None when `allow_none`: TypeError "Argument
// '<arg>' has incorrect type (expected bytes, got <type>)" otherwise.
bool check_exact_bytes(PyObject* o, const char* arg, bool allow_none);
// An instance of `type` (or a subclass) or None: TypeError "Cannot convert
// <given type> to <type>" otherwise.
bool check_instance_or_none(PyObject* o, PyTypeObject* type);

// Calling conventions. Methods accept positional or keyword arguments under
// the given names; `required` of them must be present. On a wrong call the
// error is set with the module's messages ("f() takes exactly 1 positional
// argument (2 given)", "f() got an unexpected keyword argument 'x'", ...).
// `out` receives borrowed references, null for an absent optional argument.
struct Signature {
  const char* function;
  const char* const* names;  // positional-or-keyword names, then keyword-only names
  int positional;            // how many of `names` may be given by position
  int total;                 // positional + keyword-only
  int required;              // leading positional names that must be given
};
bool parse_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);
// The same for the vectorcall convention (METH_FASTCALL | METH_KEYWORDS).
bool parse_fast(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** out);

}  // namespace velmora::py
