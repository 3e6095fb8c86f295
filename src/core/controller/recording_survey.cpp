/*
 * Finds a recording's duration, and whether it has a configuration that decodes, in one forward
 * pass that stops once both are known. The header's timestamps give the duration when they are
 * set; otherwise the first and last DATA timestamps do. replay_wait_seconds turns that duration
 * into a command time-out.
 */
#include "core/controller/recording_survey.hpp"

#include <algorithm>
#include <functional>

#include "core/little_endian.hpp"
#include "core/recording/record_reader.hpp"
#include "core/recording/recording_format.hpp"

namespace sensor::core::controller {

void RecordingSurvey::take_header(std::span<const std::uint8_t> payload) {
  // Only the first full-size header counts.
  if (header_duration_ || payload.size() < recording::kHeaderPayloadSize) return;
  const std::uint64_t first = load_le<std::uint64_t>(payload.data());
  const std::uint64_t last = load_le<std::uint64_t>(payload.data() + 8);
  // A last timestamp of 0, or one before the first, leaves the header unused; first 1000 and last
  // 61000 give 60 s.
  if (last > 0 && last >= first) header_duration_ = static_cast<double>(last - first) / 1000.0;
}

void RecordingSurvey::take_data(std::uint64_t ts_ms) {
  if (!first_data_ts_) first_data_ts_ = ts_ms;
  last_data_ts_ = ts_ms;
}

double RecordingSurvey::duration_seconds() const {
  if (header_duration_) return *header_duration_;
  // A single DATA record, or timestamps that run backwards, give 0.
  if (!first_data_ts_ || last_data_ts_ <= *first_data_ts_) return 0.0;
  return static_cast<double>(last_data_ts_ - *first_data_ts_) / 1000.0;
}

RecordingSurvey survey_recording(recording::ByteSource& source,
                                 const std::function<bool(std::span<const std::uint8_t>)>& decode_config) {
  RecordingSurvey survey;
  recording::RecordReader reader(source);
  recording::Record record;
  while (!survey.complete() && reader.next(record) == recording::ReadStep::Record) {
    switch (record.record_type) {
      case recording::kRecordHeader: survey.take_header(record.payload); break;
      case recording::kRecordConfig:
        if (!survey.has_config() && decode_config(record.payload)) survey.accept_config();
        break;
      case recording::kRecordData: survey.take_data(record.ts_ms); break;
      default: break;
    }
  }
  return survey;
}

double replay_wait_seconds(std::optional<double> given, bool realtime, double duration_seconds, double longest) {
  double wait = 600.0;
  if (given) {
    wait = std::max(*given, 0.0);
  } else if (realtime) {
    // A real-time replay of 100 s waits 130 s, and one of 10 s waits 60 s.
    wait = std::max(duration_seconds + 30.0, 60.0);
  }
  return std::min(wait, longest);
}

}  // namespace sensor::core::controller
