// The tag of this module's log records.
#pragma once

namespace sensor::mossun {

inline constexpr const char* kTag = "mossun";

}  // namespace sensor::mossun
