// One hook, run at interpreter exit before threads are joined and before the
// interpreter finalises, closes every registered owner that is still open. A thread that enters
// Python during finalisation aborts the process, so every owner of a thread
// that can call Python registers here.
#pragma once

#include "pyglue/api.hpp"

#include <memory>

namespace sensor::glue {

class SENSOR_GLUE_API ExitCloser {
 public:
  virtual ~ExitCloser() = default;
  // Called with the GIL held, newest registration first.
  virtual void close_at_exit() = 0;
};

// The registry keeps a weak reference: an owner that is gone needs no closing.
SENSOR_GLUE_API void register_exit_closer(std::weak_ptr<ExitCloser> closer);

// Registers the hook with the interpreter (once) - part of initialize().
void install_exit_hook();
// True once the hook has started.
bool exit_hook_started() noexcept;

}  // namespace sensor::glue
