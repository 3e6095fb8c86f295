#include "corrections.hpp"

#include "pyglue/arguments.hpp"
#include "pyglue/fastcall.hpp"

#include <cstddef>
#include <utility>

namespace sensor::gavrin {

namespace {

template <std::size_t Index>
py::object install(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Correction& correction = *kCorrections[Index];
  glue::bind_arguments<0>(glue::Signature{correction.name, {}, 0}, args, nargs, kwnames);
  const Patch patch = correction.prepare();
  if (!glue::is_marked(patch.marked, correction.marker)) {
    glue::replace_and_mark(patch.marked, correction.marker, patch.replacements);
  }
  return py::none();
}

template <std::size_t... Index>
void add_installers(py::module_& module, std::index_sequence<Index...>) {
  (glue::def_fastcall<&install<Index>>(module, kCorrections[Index]->name, kCorrections[Index]->doc), ...);
}

}  // namespace

void add_corrections(py::module_& module) {
  add_installers(module, std::make_index_sequence<std::size(kCorrections)>());
}

}  // namespace sensor::gavrin
