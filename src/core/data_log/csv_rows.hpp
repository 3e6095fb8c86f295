// The rows of a sensor's CSV data log, formatted whole on the producer's
// thread: fields separated by ",", quoted only when they hold a comma, a
// quote, CR or LF (inner quotes doubled), every line ended by CR LF.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/records/lumet_record.hpp"

namespace sensor::core::data_log {

inline constexpr std::string_view kCsvHeader =
    "timestamp,mac,type,raw_hex,data_type,sample_rate,channel_count,lost_count,samples_info,first_sample\r\n";

// Local time as YYYY-MM-DDTHH:MM:SS[.ffffff]; the fraction only when its microseconds are not 0.
std::string local_timestamp(std::chrono::system_clock::time_point time);

// One field appended to a line, with a "," before it unless it is the first.
void append_field(std::string& line, std::string_view field, bool first = false);

std::string raw_row(std::string_view timestamp, std::string_view mac, std::span<const std::uint8_t> payload);

// What a parsed row shows of an outgoing record.
struct ParsedRecordView {
  std::string_view mac;        // the record's, or the context's when the record has none
  std::string_view data_type;  // the DataType's name, or its number as text
  double sample_rate = 0.0;
  std::int64_t channel_count = 0;
  std::int64_t lost_count = 0;
  std::span<const std::size_t> sample_counts;        // per channel list, in channel order
  std::optional<records::SampleValue> first_sample;  // of the first channel list that holds one
};

std::string parsed_row(std::string_view timestamp, const ParsedRecordView& record);

}  // namespace sensor::core::data_log
