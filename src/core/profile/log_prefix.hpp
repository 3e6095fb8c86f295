// File-name prefixes made from what a sensor advertises over the radio: the
// name may hold "/", "..", "\" or NUL, and the log folder must keep every file.
#pragma once

#include <string>
#include <string_view>

namespace sensor::core::profile {

// Only [A-Za-z0-9._-] survive, every other byte becomes "_", and leading dots
// go, so the result names a plain file inside its folder (or is empty).
std::string safe_file_part(std::string_view name);

// A sensor's CSV data log: its safe name and its MAC without separators, so
// two sensors of one name never share a file.
std::string data_log_prefix(std::string_view name, std::string_view mac);

}  // namespace sensor::core::profile
