// Numbers as Python's str() writes them, for files that Python tools read back
// and compare: the shortest digits that round-trip, ".0" on whole floats,
// exponent form below 1e-4 and from 1e16 on, "True"/"False".
#pragma once

#include <cstdint>
#include <string>

namespace sensor::core::data_log {

std::string python_float_text(double value);
std::string python_int_text(std::int64_t value);
inline std::string python_bool_text(bool value) { return value ? "True" : "False"; }

}  // namespace sensor::core::data_log
