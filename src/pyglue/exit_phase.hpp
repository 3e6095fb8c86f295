// Which phase of the package's exit hook (exit_hook.hpp) has begun: read by
// the hook's steps and by whatever asks whether the host may still be used.
#pragma once

#include "pyglue/api.hpp"

namespace sensor::glue {

enum class ExitPhase { CloseThreads, StopLoops, FlushLogs };

// Records that the hook entered `phase`; a phase never goes back.
void enter_exit_phase(ExitPhase phase) noexcept;

// True once the hook has entered `phase` (or a later one).
SENSOR_GLUE_API bool exit_phase_begun(ExitPhase phase) noexcept;
// True once the hook has begun at all.
SENSOR_GLUE_API bool exit_begun() noexcept;

}  // namespace sensor::glue
