// Seconds as log lines show them.
#pragma once

#include <string>

namespace sensor::core {

// One digit after the point, as printf's "%.1f" writes it ("5.1", "-0.5", "inf").
std::string seconds_text(double seconds);

// At most six significant digits without trailing zeros, as printf's "%g"
// writes it ("5", "0.25", "1e+06"): a limit as the caller gave it.
std::string seconds_short_text(double seconds);

}  // namespace sensor::core
