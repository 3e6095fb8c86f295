/*
 * Sets up the glue's process-wide state: two native types, then fork handlers, then the exit hook.
 */
#include "pyglue/runtime.hpp"

#include "pyglue/coroutine.hpp"
#include "pyglue/exit_hook.hpp"
#include "pyglue/foreign_method.hpp"
#include "pyglue/fork_child.hpp"

namespace sensor::glue {

void initialize() {
  initialize_coroutine_type();
  initialize_stateful_function_type();
  install_fork_handlers();
  install_exit_hook();
}

}  // namespace sensor::glue
