#include "pyglue/runtime.hpp"

#include "pyglue/coroutine.hpp"
#include "pyglue/exit_hook.hpp"

namespace sensor::glue {

void initialize() {
  initialize_coroutine_type();
  install_exit_hook();
}

bool shutting_down() noexcept {
  if (exit_hook_started()) return true;
  if (!Py_IsInitialized()) return true;
  return _Py_IsFinalizing() != 0;
}

void with_gil_if_alive(const std::function<void()>& work) noexcept {
  if (shutting_down() && !PyGILState_Check()) return;
  if (!Py_IsInitialized() || _Py_IsFinalizing()) return;
  py::gil_scoped_acquire gil;
  try {
    work();
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("sensor runtime");
  } catch (...) {
  }
}

}  // namespace sensor::glue
