/*
 * Builds each CSV row as one string: local_timestamp formats the time, append_field joins and
 * quotes fields, and raw_row and parsed_row each lay out the ten columns of kCsvHeader, leaving
 * the columns a row does not use empty. Numbers go through the Python-style text helpers.
 */
#include "csv_rows.hpp"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "python_number_text.hpp"

namespace sensor::core::data_log {

namespace {

// Only these four characters force quoting; leading or trailing spaces do not.
bool needs_quotes(std::string_view field) { return field.find_first_of(",\"\r\n") != std::string_view::npos; }

std::string first_sample_text(const records::SampleValue& sample) {
  // Keys in fixed order, e.g. data=1.5|raw=3|...|lost=False.
  return "data=" + python_float_text(sample.data) + "|raw=" + python_int_text(sample.raw_data) +
         "|imp=" + python_float_text(sample.impedance) + "|sat=" + python_float_text(sample.saturation) +
         "|idx=" + python_int_text(sample.sample_index) + "|ts=" + python_int_text(sample.time_stamp_ms) +
         "|ch=" + python_int_text(sample.channel_index) + "|lost=" + python_bool_text(sample.is_lost);
}

std::string counts_text(std::span<const std::size_t> counts) {
  // Counts {3, 0, 5} give "[3, 0, 5]", none give "[]"; with two or more the comma makes
  // append_field quote the field.
  std::string text = "[";
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(counts[i]);
  }
  return text + "]";
}

}  // namespace

std::string local_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<microseconds>(time.time_since_epoch());
  // Truncation toward zero: -0.25 s gives 0 s and -250000 µs, which the step below turns into -1 s
  // and 750000 µs.
  auto seconds = duration_cast<std::chrono::seconds>(since_epoch);
  auto micros = since_epoch - seconds;
  if (micros.count() < 0) {  // before 1970: the fraction counts up from the second below
    seconds -= std::chrono::seconds(1);
    micros += std::chrono::seconds(1);
  }
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  // The local time of one second, kept: rows come many to the second, and the
  // zone lookup costs more than the rest of a row.
  thread_local std::time_t cached_second = -1;
  thread_local char cached_text[32];
  thread_local std::size_t cached_length = 0;
  // A zero length also covers an strftime that failed, so that second is formatted again rather
  // than reused empty.
  if (whole != cached_second || cached_length == 0) {
    std::tm local{};
    localtime_r(&whole, &local);
    cached_length = std::strftime(cached_text, sizeof cached_text, "%Y-%m-%dT%H:%M:%S", &local);
    cached_second = whole;
  }
  // At most 31 cached characters plus the 7 of ".ffffff" fit in 48.
  char text[48];
  std::memcpy(text, cached_text, cached_length);
  std::size_t length = cached_length;
  // A whole second ends at the seconds; 500 µs adds ".000500".
  if (micros.count() != 0) {
    length += static_cast<std::size_t>(
        std::snprintf(text + length, sizeof text - length, ".%06lld", static_cast<long long>(micros.count())));
  }
  return std::string(text, length);
}

void append_field(std::string& line, std::string_view field, bool first) {
  if (!first) line += ',';
  if (!needs_quotes(field)) {
    line += field;
    return;
  }
  line += '"';
  for (const char c : field) {
    // Each quote is doubled: a"b becomes "a""b".
    if (c == '"') line += '"';
    line += c;
  }
  line += '"';
}

std::string raw_row(std::string_view timestamp, std::string_view mac, std::span<const std::uint8_t> payload) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Two lowercase hex digits per byte, high nibble first: 0x3A becomes "3a".
  hex.reserve(payload.size() * 2);
  for (const std::uint8_t byte : payload) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 15];
  }
  std::string line;
  line.reserve(timestamp.size() + mac.size() + hex.size() + 24);
  append_field(line, timestamp, true);
  append_field(line, mac);
  append_field(line, "raw");
  append_field(line, hex);
  // Six empty fields fill the columns that only parsed rows use.
  line += ",,,,,,\r\n";
  return line;
}

std::string parsed_row(std::string_view timestamp, const ParsedRecordView& record) {
  std::string line;
  append_field(line, timestamp, true);
  append_field(line, record.mac);
  append_field(line, "parsed");
  // The raw_hex column stays empty in parsed rows.
  append_field(line, "");
  append_field(line, record.data_type);
  append_field(line, python_float_text(record.sample_rate));
  append_field(line, python_int_text(record.channel_count));
  append_field(line, python_int_text(record.lost_count));
  append_field(line, counts_text(record.sample_counts));
  // No first sample leaves the last column empty.
  append_field(line, record.first_sample ? first_sample_text(*record.first_sample) : std::string());
  line += "\r\n";
  return line;
}

}  // namespace sensor::core::data_log
