/*
 * Keeps the one lookup that a module registers; a later registration replaces it, and before any,
 * lookups yield null.
 */
#include "pyglue/wire_builders.hpp"

namespace sensor::glue {

namespace {

WireBuilderOf g_builder_of = nullptr;  // set under the GIL

}  // namespace

void register_wire_builders(WireBuilderOf builder_of) { g_builder_of = builder_of; }

core::records::WireBuilder* wire_builder_of(PyObject* object) {
  return g_builder_of != nullptr ? g_builder_of(object) : nullptr;
}

}  // namespace sensor::glue
