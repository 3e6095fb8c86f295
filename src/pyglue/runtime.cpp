#include "pyglue/runtime.hpp"

#include "pyglue/coroutine.hpp"
#include "pyglue/exit_hook.hpp"

namespace sensor::glue {

void initialize() {
  initialize_coroutine_type();
  install_exit_hook();
}

}  // namespace sensor::glue
