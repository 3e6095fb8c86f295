// The worker's steps whose failure is logged as "Unexpected error", after
// which the work goes on with its next step.
#pragma once

#include "host.hpp"
#include "pyglue/guarded_step.hpp"

namespace sensor::tarnik {

using glue::is_exception;

// A step of background work: an Exception it raises is logged.
inline constexpr glue::StepGuard guarded_step{kTag};
// A step of the shutdown, which must run to its end whatever comes.
inline constexpr glue::StepGuard shutdown_step{kTag, glue::kUnexpectedError, glue::Handled::Everything};

}  // namespace sensor::tarnik
