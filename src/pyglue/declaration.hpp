// Each Python function and method declared once: one entry holds its name, its
// parameters, its doc and its body, and gives the argument binding (the host's
// wording for wrong counts and keywords), the text signature that
// inspect.signature reads and the method-table row.
//
//   py::object send(PyObject* self, glue::Arguments<2> arguments) {
//     const auto [cmd, timeout] = arguments;
//     ...
//   }
//   PyMethodDef kMethods[] = {
//       glue::declare_method<&send>("send", {"cmd", "timeout=10.0"}, "Sends cmd; the reply."),
//       ...
//
// A parameter written "name=default" is optional: the text signature shows the
// default, which the body applies to an argument that was not given (an empty
// handle). The tables are made when the module's library loads; each body
// serves one entry.
#pragma once

#include "pyglue/api.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/fastcall.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <type_traits>

namespace sensor::glue {

namespace py = pybind11;

template <std::size_t N>
using Arguments = std::array<py::handle, N>;

namespace declaration {

// What the text signature puts first: nothing for a function, "$self" or "$cls".
enum class Receiver { None, Self, Class };

// "name($self, a, b=1)\n--\n\n" followed by `doc`, kept for the process.
SENSOR_GLUE_API const char* documented(const char* name, Receiver receiver, std::span<const char* const> parameters,
                                       const char* doc);

// The parameters and the binding of one body, filled in when its entry is made.
template <auto Body, std::size_t N>
struct Declared {
  static inline std::array<const char*, N> parameters{};
  static inline Signature signature{"", {}, 0};
};

template <auto Body, std::size_t N>
Arguments<N> bound(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return bind_arguments<N>(Declared<Body, N>::signature, args, PyVectorcall_NARGS(nargs), kwnames);
}

template <auto Body, std::size_t N>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] { return Body(self, bound<Body, N>(args, nargs, kwnames)).release().ptr(); });
}

template <auto Body, std::size_t N>
PyObject* function_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    if constexpr (N == 0) {
      bound<Body, N>(args, nargs, kwnames);
      return Body().release().ptr();
    } else {
      return Body(bound<Body, N>(args, nargs, kwnames)).release().ptr();
    }
  });
}

// The row of a body that binds its arguments: fastcall with keywords, `extra_flags` added.
template <auto Body, std::size_t N, auto Entry>
PyMethodDef row(const char* name, std::span<const char* const> parameters, const char* doc, Receiver receiver,
                int extra_flags) {
  using Entry_ = Declared<Body, N>;
  // No copy for none: an empty array's begin is null, which g++ with ASan warns of as memmove's argument.
  if constexpr (N > 0) std::copy(parameters.begin(), parameters.end(), Entry_::parameters.begin());
  Entry_::signature = Signature{name, Entry_::parameters};
  return {name, as_cfunction<Entry>(), METH_FASTCALL | METH_KEYWORDS | extra_flags,
          documented(name, receiver, parameters, doc)};
}

// A builtin of `row` bound to `owner` and reporting `module_name` as its module.
SENSOR_GLUE_API py::object builtin(const PyMethodDef& row, py::handle owner, py::handle module_name);

template <auto Body, std::size_t N>
concept MethodOf = std::is_invocable_r_v<py::object, decltype(Body), PyObject*, Arguments<N>>;
template <auto Body, std::size_t N>
concept FunctionOf = std::is_invocable_r_v<py::object, decltype(Body), Arguments<N>>;

}  // namespace declaration

// A type's constructor: its parameters give tp_init's binding and the text
// signature that begins the type's doc.
//
//   constexpr glue::Constructor<1> kConstructor{"Queue", {"maxsize=0"}, "A bounded queue."};
//   ... glue::bind_arguments<1>(kConstructor.signature(), args, kwargs) ...
//   {Py_tp_doc, const_cast<char*>(kConstructor.type_doc())},
template <std::size_t N>
struct Constructor {
  const char* name;
  std::array<const char*, N> parameters;
  const char* doc;

  Signature signature() const { return Signature{name, parameters}; }
  const char* type_doc() const { return declaration::documented(name, declaration::Receiver::None, parameters, doc); }
};

// A method of a native type; the body gets `self` and the bound arguments.
template <auto Body, std::size_t N>
  requires declaration::MethodOf<Body, N>
PyMethodDef declare_method(const char* name, const char* const (&parameters)[N], const char* doc) {
  return declaration::row<Body, N, &declaration::method_entry<Body, N>>(name, parameters, doc,
                                                                        declaration::Receiver::Self, 0);
}

// A class method; the body gets the class and the bound arguments.
template <auto Body, std::size_t N>
  requires declaration::MethodOf<Body, N>
PyMethodDef declare_class_method(const char* name, const char* const (&parameters)[N], const char* doc) {
  return declaration::row<Body, N, &declaration::method_entry<Body, N>>(name, parameters, doc,
                                                                        declaration::Receiver::Class, METH_CLASS);
}

// A method without arguments: the host refuses any, in its own words.
template <NoArgumentsBody Body>
PyMethodDef declare_method(const char* name, const char* doc) {
  return {name, as_cfunction<&no_arguments_entry<Body>>(), METH_NOARGS,
          declaration::documented(name, declaration::Receiver::Self, {}, doc)};
}

// A method without parameters that refuses arguments in a function's words
// ("takes exactly 0 positional arguments").
template <auto Body>
  requires declaration::MethodOf<Body, 0>
PyMethodDef declare_method(const char* name, const char* doc) {
  return declaration::row<Body, 0, &declaration::method_entry<Body, 0>>(name, {}, doc, declaration::Receiver::Self, 0);
}

// A function: the row of a native type's static method, or of a module function
// that `def_function` makes. The body gets the bound arguments.
template <auto Body, std::size_t N>
  requires declaration::FunctionOf<Body, N>
PyMethodDef declare_function(const char* name, const char* const (&parameters)[N], const char* doc,
                             int extra_flags = 0) {
  return declaration::row<Body, N, &declaration::function_entry<Body, N>>(name, parameters, doc,
                                                                          declaration::Receiver::None, extra_flags);
}
template <auto Body>
  requires std::is_invocable_r_v<py::object, decltype(Body)>
PyMethodDef declare_function(const char* name, const char* doc, int extra_flags = 0) {
  return declaration::row<Body, 0, &declaration::function_entry<Body, 0>>(name, {}, doc, declaration::Receiver::None,
                                                                          extra_flags);
}

// A method or function whose arguments no fixed list binds: positional-only
// parameters (those before "/") and "**name" for keywords taken as given. Its
// body gets the call as made and checks it; the declaration gives the text
// signature and the row.
//
//   glue::declare_method<&publish>("publish", {"msg_type", "/", "**fields"}, "Queues the message.")
template <MethodBody Body, std::size_t N>
PyMethodDef declare_method(const char* name, const char* const (&parameters)[N], const char* doc) {
  return {name, as_cfunction<&method_entry<Body>>(), METH_FASTCALL | METH_KEYWORDS,
          declaration::documented(name, declaration::Receiver::Self, parameters, doc)};
}
template <FastcallBody Body, std::size_t N>
PyMethodDef declare_function(const char* name, const char* const (&parameters)[N], const char* doc,
                             int extra_flags = 0) {
  return {name, as_cfunction<&fastcall_entry<Body>>(), METH_FASTCALL | METH_KEYWORDS | extra_flags,
          declaration::documented(name, declaration::Receiver::None, parameters, doc)};
}

// The builtin of a function's row, bound to `module` and reporting it as its module.
inline py::object make_function(py::module_& module, const PyMethodDef& row) {
  return declaration::builtin(row, module, module.attr("__name__"));
}

// A module function, set as the module's attribute of its name.
inline void def_function(py::module_& module, const PyMethodDef& row) {
  module.attr(row.ml_name) = make_function(module, row);
}
template <auto Body, std::size_t N>
  requires declaration::FunctionOf<Body, N>
void def_function(py::module_& module, const char* name, const char* const (&parameters)[N], const char* doc) {
  def_function(module, declare_function<Body>(name, parameters, doc));
}
template <auto Body>
  requires std::is_invocable_r_v<py::object, decltype(Body)>
void def_function(py::module_& module, const char* name, const char* doc) {
  def_function(module, declare_function<Body>(name, doc));
}

}  // namespace sensor::glue
