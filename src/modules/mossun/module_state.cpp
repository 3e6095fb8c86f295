#include "module_state.hpp"

namespace sensor::mossun {

namespace {
PyObject* g_module = nullptr;  // a strong reference, never released: the module outlives every caller
}

void bind_module(py::module_ module) {
  if (g_module == nullptr) g_module = module.release().ptr();
}

py::module_ module() { return py::reinterpret_borrow<py::module_>(g_module); }

}  // namespace sensor::mossun
