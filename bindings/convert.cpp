/*
 * Turns Python argument objects into C integers with range checks, and binds a call's positional
 * and keyword arguments to the slots of a Signature, setting a Python exception with a fixed
 * message and returning false whenever something does not fit. as_int first reduces any object to
 * an int through __int__, then to_signed and to_unsigned check the value against the limits of the
 * target type. parse_arguments (tuple and dict) and parse_fast (vectorcall) share one path: bind
 * clears every slot and places the positional arguments, take_keyword places each keyword, and
 * required_present checks the leading required slots. Slots hold borrowed references.
 */
#include "convert.h"

#include <nanobind/nanobind.h>

#include <climits>
#include <limits>

namespace velmora::py {
namespace {

namespace nb = nanobind;

// An int for `o`: o itself if it is an int, else the result of its __int__.
// TypeError "an integer is required" when it has none; null on error.
nb::object as_int(PyObject* o) {
  // An int goes through unchanged; borrow takes a new reference, so the returned object owns one
  // either way.
  if (PyLong_Check(o)) return nb::borrow(o);
  PyNumberMethods* number = Py_TYPE(o)->tp_as_number;
  // An error already set (for example by a failing attribute lookup) is kept rather than
  // overwritten with the generic message.
  if (!number || !number->nb_int) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "an integer is required");
    return nb::object();
  }
  // If __int__ raised, nb_int returns null and r stays empty with that exception set, so the
  // caller sees the failure through the empty object.
  nb::object r = nb::steal(number->nb_int(o));
  if (r && !PyLong_Check(r.ptr())) {
    PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(r.ptr())->tp_name);
    return nb::object();
  }
  return r;
}

void too_large(const char* type) {
  PyErr_Format(PyExc_OverflowError, "value too large to convert to %s", type);
}
void negative(const char* type) {
  PyErr_Format(PyExc_OverflowError, "can't convert negative value to %s", type);
}

template <typename T>
bool to_signed(PyObject* o, T* out, const char* type) {
  const nb::object n = as_int(o);
  if (!n) return false;
  int overflow = 0;
  // Beyond long long, overflow is set to +1 or -1 and v is -1 with no exception set, so only -1
  // together with a set error is a real failure.
  const long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) return false;
  // Both directions report "too large": for int8_t, 200 fails because it is over 127 and -200
  // fails because it is under -128.
  if (overflow || v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
    too_large(type);
    return false;
  }
  *out = static_cast<T>(v);
  return true;
}

// The sign of an int: PyLong_GetSign from Python 3.14 on, where the older
// _PyLong_Sign is deprecated.
int int_sign(PyObject* n) {
#if PY_VERSION_HEX >= 0x030E0000
  int sign = 0;
  (void)PyLong_GetSign(n, &sign);  // cannot fail: n is an int
  return sign;
#else
  return _PyLong_Sign(n);
#endif
}

template <typename T>
bool to_unsigned(PyObject* o, T* out, const char* type) {
  const nb::object n = as_int(o);
  if (!n) return false;
  // Sign is checked before the conversion so that -1 reports "can't convert negative value"
  // instead of the overflow that PyLong_AsUnsignedLongLong would raise.
  if (int_sign(n.ptr()) < 0) {
    negative(type);
    return false;
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(n.ptr());
  // Values beyond 64 bits return the all-ones sentinel with an OverflowError; that error is
  // cleared and replaced with the module's own message.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    too_large(type);
    return false;
  }
  // The 64-bit value is then narrowed against T: for uint8_t, 300 passes the first check but fails
  // here.
  if (v > std::numeric_limits<T>::max()) {
    too_large(type);
    return false;
  }
  *out = static_cast<T>(v);
  return true;
}

void wrong_type(const char* arg, const char* expected, PyObject* o) {
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
               arg, expected, Py_TYPE(o)->tp_name);
}

// Picks the wording from the signature: with required 1 and positional 3, giving 0 yields "at
// least 1 positional argument" and giving 4 yields "at most 3 positional arguments"; "s" is
// dropped only when the count is 1.
void wrong_count(const Signature& sig, Py_ssize_t given) {
  const int min = sig.required;
  const int max = sig.positional;
  const char* more_or_less;
  Py_ssize_t expected;
  if (min == max) {
    more_or_less = "exactly";
    expected = min;
  } else if (given < min) {
    more_or_less = "at least";
    expected = min;
  } else {
    more_or_less = "at most";
    expected = max;
  }
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               sig.function, more_or_less, expected, expected == 1 ? "" : "s", given);
}

}  // namespace

bool to_uint8(PyObject* o, uint8_t* out) { return to_unsigned(o, out, "uint8_t"); }
bool to_uint16(PyObject* o, uint16_t* out) { return to_unsigned(o, out, "uint16_t"); }
bool to_uint32(PyObject* o, uint32_t* out) { return to_unsigned(o, out, "uint32_t"); }
bool to_size_t(PyObject* o, std::size_t* out) { return to_unsigned(o, out, "size_t"); }
bool to_int8(PyObject* o, int8_t* out) { return to_signed(o, out, "int8_t"); }
// The int32 message names the type "int", unlike the other helpers, which name the C type.
bool to_int32(PyObject* o, int32_t* out) { return to_signed(o, out, "int"); }

bool to_exact_int32(PyObject* o, const char* arg, int32_t* out) {
  // CheckExact refuses subclasses, so True fails here even though to_signed alone would take it as
  // 1.
  if (!PyLong_CheckExact(o)) {
    wrong_type(arg, "int", o);
    return false;
  }
  return to_signed(o, out, "int");
}

bool check_exact_bytes(PyObject* o, const char* arg, bool allow_none) {
  if (PyBytes_CheckExact(o) || (allow_none && o == Py_None)) return true;
  wrong_type(arg, "bytes", o);
  return false;
}

bool check_instance_or_none(PyObject* o, PyTypeObject* type) {
  if (o == Py_None || PyObject_TypeCheck(o, type)) return true;
  PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(o)->tp_name,
               type->tp_name);
  return false;
}

namespace {

bool take_keyword(const Signature& sig, PyObject* key, PyObject* value, PyObject** out) {
  if (!PyUnicode_Check(key)) {
    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.function);
    return false;
  }
  int slot = -1;
  // Every name is compared, keyword-only names included, so a keyword can fill any slot.
  for (int i = 0; i < sig.total; ++i)
    if (PyUnicode_CompareWithASCIIString(key, sig.names[i]) == 0) slot = i;
  if (slot < 0) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.function, key);
    return false;
  }
  // A slot already filled, whether by position or by an earlier keyword, makes the call ambiguous
  // and is refused.
  if (out[slot]) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", sig.function,
                 key);
    return false;
  }
  out[slot] = value;
  return true;
}

bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t given, PyObject** out) {
  // Clearing every slot first is what leaves absent optional arguments null for the caller.
  for (int i = 0; i < sig.total; ++i) out[i] = nullptr;
  if (given > sig.positional) {
    wrong_count(sig, given);
    return false;
  }
  for (Py_ssize_t i = 0; i < given; ++i) out[i] = args[i];
  return true;
}

// Only the leading `required` slots are checked; the count in the message is the number of
// positional arguments, so a missing required keyword reports "at least N positional arguments".
bool required_present(const Signature& sig, Py_ssize_t given, PyObject** out) {
  for (int i = 0; i < sig.required; ++i) {
    if (!out[i]) {
      wrong_count(sig, given);
      return false;
    }
  }
  return true;
}

}  // namespace

bool parse_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  const Py_ssize_t given = args ? PyTuple_GET_SIZE(args) : 0;
  // The address of the tuple's first item gives its item array, so the tuple path reuses the same
  // bind as vectorcall.
  if (!bind(sig, args ? &PyTuple_GET_ITEM(args, 0) : nullptr, given, out)) return false;
  if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
    PyObject* key;
    PyObject* value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value))
      if (!take_keyword(sig, key, value, out)) return false;
  }
  return required_present(sig, given, out);
}

bool parse_fast(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** out) {
  if (!bind(sig, args, nargs, out)) return false;
  if (kwnames) {
    const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < n; ++k)
      if (!take_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out)) return false;
  }
  return required_present(sig, nargs, out);
}

}  // namespace velmora::py
