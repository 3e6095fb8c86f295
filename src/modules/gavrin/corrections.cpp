/*
 * Adds one argument-free module function per entry of kCorrections, named and documented by that
 * entry. Each call runs the entry's prepare, so a missing name raises every time, but it replaces
 * and marks the class only while its marker is unset.
 */
#include "corrections.hpp"

#include "pyglue/declaration.hpp"

#include <cstddef>
#include <utility>

namespace sensor::gavrin {

namespace {

template <std::size_t Index>
py::object install() {
  const Correction& correction = *kCorrections[Index];
  const Patch patch = correction.prepare();
  // A second call finds the marker set and leaves the attributes replaced by the first call in
  // place.
  if (!glue::is_marked(patch.marked, correction.marker)) {
    glue::replace_and_mark(patch.marked, correction.marker, patch.replacements);
  }
  return py::none();
}

template <std::size_t... Index>
void add_installers(py::module_& module, std::index_sequence<Index...>) {
  (glue::def_function<&install<Index>>(module, kCorrections[Index]->name, kCorrections[Index]->doc), ...);
}

}  // namespace

void add_corrections(py::module_& module) {
  add_installers(module, std::make_index_sequence<std::size(kCorrections)>());
}

}  // namespace sensor::gavrin
