// Shared by the recording tests: building record bytes by hand and capturing log lines.
#pragma once

#include "core/recording/byte_source.hpp"
#include "core/log_sink.hpp"
#include "core/recording/record_reader.hpp"

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace recording_test {

// One record as the format describes it: u8 kind, u64 ts, u32 length (little-endian), payload.
inline void append_record(std::vector<std::uint8_t>& out, std::uint8_t type, std::uint64_t ts,
                          const std::vector<std::uint8_t>& payload, std::uint64_t length_field = UINT64_MAX) {
  // UINT64_MAX as length_field means the payload's own size; any other value is written as given,
  // so a test can build a length field that disagrees with its payload. Only its low four bytes
  // reach the output.
  const std::uint64_t length = length_field == UINT64_MAX ? payload.size() : length_field;
  out.push_back(type);
  // Least significant byte first: ts 0x0102 is written as 02 01 followed by six zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(ts >> (8 * i)));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  out.insert(out.end(), payload.begin(), payload.end());
}

struct ParsedRecord {
  std::uint8_t type;
  std::uint64_t ts;
  std::vector<std::uint8_t> payload;
  bool operator==(const ParsedRecord&) const = default;
};

// Runs the bytes through the real RecordReader over an in-memory source and keeps records until
// the first step that is not ReadStep::Record, so a bad or cut-off tail just ends the list.
inline std::vector<ParsedRecord> parse_records(std::span<const std::uint8_t> bytes) {
  using namespace sensor::core::recording;
  sensor::core::recording::MemorySource source(bytes);
  RecordReader reader(source);
  std::vector<ParsedRecord> records;
  Record record;
  while (reader.next(record) == ReadStep::Record) {
    records.push_back({record.record_type, record.ts_ms, {record.payload.begin(), record.payload.end()}});
  }
  return records;
}

struct LogLine {
  sensor::core::LogLevel level;
  std::string tag;
  std::string text;
};

class CapturedLog final : public sensor::core::LogSink {
 public:
  bool enabled(sensor::core::LogLevel) const noexcept override { return true; }
  void write(sensor::core::LogLevel level, std::string_view tag, std::string_view text) override {
    // The mutex lets write be called from several threads; lines() hands back a copy taken under
    // the same lock.
    std::lock_guard lock(mutex_);
    lines_.push_back({level, std::string(tag), std::string(text)});
  }
  std::vector<LogLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

}  // namespace recording_test
