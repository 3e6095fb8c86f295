// The one place where sensor.quillet reaches the SDK's logging facade: every
// line the module writes (its own and those of the core it drives) goes
// through this sink, with the tag "Quillet".
#pragma once

#include "core/log_sink.hpp"

#include <string_view>

namespace sensor::quillet {

inline constexpr std::string_view kTag = "Quillet";

// Safe from any thread, with or without the GIL; never fails.
core::LogSink& facade_log();

}  // namespace sensor::quillet
