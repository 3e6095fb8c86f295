// The shared runtime library's process-wide state: every extension module of
// the package calls initialize() from its init function before using the rest
// of the glue.
#pragma once

#include "pyglue/api.hpp"

#include <pybind11/pybind11.h>

#include <functional>

namespace sensor::glue {

namespace py = pybind11;

// Idempotent; the GIL is held.
SENSOR_GLUE_API void initialize();

// True once the interpreter is finalising or the exit hook has begun; from
// then on no thread may start taking the GIL.
SENSOR_GLUE_API bool shutting_down() noexcept;

// Runs `work` with the GIL when that is still safe from the calling thread,
// otherwise not at all (used to release Python references from destructors
// that may run on any thread).
SENSOR_GLUE_API void with_gil_if_alive(const std::function<void()>& work) noexcept;

}  // namespace sensor::glue
