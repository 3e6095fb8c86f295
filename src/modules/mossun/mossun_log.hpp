// This module's log records: error records with the tag "mossun".
#pragma once

#include <string_view>

namespace sensor::mossun {

inline constexpr const char* kTag = "mossun";

// An error record. The GIL is held.
void log_error(std::string_view text);
// An error record with the trace of the exception being handled. The GIL is held.
void log_exception(std::string_view text);

}  // namespace sensor::mossun
