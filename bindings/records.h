// Named records for the nanobind parts of the module: plain C++ structs bound
// with a keyword-only constructor and one read-write attribute per field.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>

namespace velmora::py {

namespace nb = nanobind;

// One field of a record: its Python name, the member, a docstring or null.
template <class T, class M>
struct Field {
  const char* name;
  M T::*member;
  const char* doc;
};

template <class T, class M>
Field<T, M> field(const char* name, M T::*member, const char* doc = nullptr) {
  return {name, member, doc};
}

// Binds T as a record: a constructor that takes every field by keyword only
// (defaults: those of T{}), a read-write attribute per field, `_fields` with
// the names in order, and a repr that shows them. A field holding a list is
// converted on each access: assign a new list rather than appending to it.
template <class T, class... M>
nb::class_<T> record(nb::handle scope, const char* name, const char* doc, Field<T, M>... fields) {
  nb::class_<T> cls(scope, name, doc);
  const T defaults{};
  cls.def(
      "__init__",
      [fields...](T* self, const M&... values) {
        new (self) T{};
        ((self->*(fields.member) = values), ...);
      },
      nb::kw_only(), (nb::arg(fields.name) = M(defaults.*(fields.member)))...);
  const auto attribute = [&cls](const auto& f) {
    if (f.doc)
      cls.def_rw(f.name, f.member, f.doc);
    else
      cls.def_rw(f.name, f.member);
  };
  (attribute(fields), ...);
  cls.attr("_fields") = nb::make_tuple(fields.name...);
  cls.def("__repr__", [](nb::handle self) {
    std::string text = nb::cast<std::string>(self.type().attr("__name__")) + "(";
    const char* separator = "";
    for (nb::handle f : self.attr("_fields")) {
      text += separator + nb::cast<std::string>(f) + "=" + nb::cast<std::string>(nb::repr(nb::getattr(self, f)));
      separator = ", ";
    }
    return text + ")";
  });
  return cls;
}

}  // namespace velmora::py
