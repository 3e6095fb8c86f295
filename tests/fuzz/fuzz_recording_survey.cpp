// A recording's survey over outside bytes: the duration is finite and never
// negative, and a configuration is accepted at most once.
#include "core/controller/recording_survey.hpp"
#include "core/recording/byte_source.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sensor::core::recording::MemorySource source(std::span<const std::uint8_t>(data, size));
  int accepted = 0;
  const auto survey = sensor::core::controller::survey_recording(source, [&](std::span<const std::uint8_t> payload) {
    const bool decodes = !payload.empty() && payload[0] % 2 == 1;
    accepted += decodes ? 1 : 0;
    return decodes;
  });
  const double duration = survey.duration_seconds();
  if (!std::isfinite(duration) || duration < 0.0 || accepted > 1) std::abort();
  return 0;
}
