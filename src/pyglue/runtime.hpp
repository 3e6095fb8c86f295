// The shared runtime library's process-wide state: every extension module of
// the package calls initialize() from its init function before using the rest
// of the glue.
#pragma once

#include "pyglue/api.hpp"

namespace sensor::glue {

// Idempotent; the GIL is held.
SENSOR_GLUE_API void initialize();

}  // namespace sensor::glue
