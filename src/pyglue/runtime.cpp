#include "pyglue/runtime.hpp"

#include "pyglue/coroutine.hpp"
#include "pyglue/exit_hook.hpp"
#include "pyglue/forced_unwind.hpp"
#include "pyglue/parking_call.hpp"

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

namespace {

void run_with_gil(const std::function<void()>& work) {
  py::gil_scoped_acquire gil;
  try {
    work();
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("sensor runtime");
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    park_forever();  // ended by the host inside `work`, without the GIL: nothing may be unwound
#endif
  } catch (...) {
  }
}

}  // namespace

void with_gil_if_alive(const std::function<void()>& work) noexcept {
  if (shutting_down() && !PyGILState_Check()) return;
  if (!Py_IsInitialized() || _Py_IsFinalizing()) return;
  try {
    run_with_gil(work);
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    park_forever();  // the interpreter began to finalise after the check above
#endif
  } catch (...) {
  }
}

}  // namespace sensor::glue
