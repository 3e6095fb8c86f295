// What the controller learns from a recording before replaying it: whether it
// carries a configuration and how long it lasts. The header record gives the
// duration without reading further; a header still at its placeholder (the
// writer never closed the file) or missing leaves the DATA timestamps to decide.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "core/recording/byte_source.hpp"

namespace sensor::core::controller {

class RecordingSurvey {
 public:
  // Takes one record. A CONFIG record is offered only while no configuration
  // was accepted: the caller decodes it and reports with accept_config().
  void take_header(std::span<const std::uint8_t> payload);
  void take_data(std::uint64_t ts_ms);
  void accept_config() { has_config_ = true; }

  bool has_config() const { return has_config_; }
  // Reading may stop: both the configuration and the header's duration are known.
  bool complete() const { return has_config_ && header_duration_.has_value(); }
  // Seconds, never negative.
  double duration_seconds() const;

 private:
  bool has_config_ = false;
  std::optional<double> header_duration_;
  std::optional<std::uint64_t> first_data_ts_;
  std::uint64_t last_data_ts_ = 0;
};

// Reads `source` front to back until the survey is complete; a damaged record
// or a failing source ends the pass with what was gathered. `decode_config`
// says whether a CONFIG payload decodes; it is asked until one does.
RecordingSurvey survey_recording(recording::ByteSource& source,
                                 const std::function<bool(std::span<const std::uint8_t>)>& decode_config);

// How long a replay command waits for the worker's answer, in seconds. A given
// time-out below 0 counts as 0; NaN is the caller's to refuse. Without one, a
// real-time replay waits its duration plus 30 s (60 s at least), a faster one
// 600 s. Every wait is cut to `longest`.
double replay_wait_seconds(std::optional<double> given, bool realtime, double duration_seconds, double longest);

}  // namespace sensor::core::controller
