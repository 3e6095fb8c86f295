// A decoder with a recording log, a settable clock and a recording output,
// for tests below the whole-stream level.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/decoding/decoder_core.hpp"
#include "stream_generator.hpp"

namespace sensor::testing {

class RecordingLog final : public core::LogSink {
 public:
  struct Line {
    core::LogLevel level;
    std::string text;
  };
  bool enabled(core::LogLevel) const noexcept override { return true; }
  void write(core::LogLevel level, std::string_view, std::string_view text) override {
    lines.push_back({level, std::string(text)});
  }
  std::vector<std::string> texts(core::LogLevel level) const {
    std::vector<std::string> out;
    for (const auto& line : lines) {
      if (line.level == level) out.push_back(line.text);
    }
    return out;
  }
  std::vector<Line> lines;
};

class FakeClock final : public core::decoding::WallClock {
 public:
  double now() const override { return time; }
  double time = 1000.0;
};

using Bytes = std::vector<std::uint8_t>;

// The shape most tables use: one 8-bit channel, one sample a package, one a record.
inline core::records::LumetRecord one_channel_template(std::int64_t type, std::int64_t index_length = 2,
                                                       double rate = 500) {
  return template_record("AA", {.type = type, .rate = rate, .index_length = index_length});
}

struct DecoderHarness {
  RecordingLog log;
  FakeClock clock;
  core::decoding::DecoderCore core{&log, &clock};
  RecordingOutput output;
  core::decoding::BurstSettings settings;

  DecoderHarness() {
    core.transferring() = true;
    settings.data_log_enabled = true;
  }
  core::decoding::DecodeEnv env() { return core.lock()->environment(settings, output); }
  core::decoding::TemplateState& slot(core::decoding::LumetType type) { return core.lock()->slot(type); }
  // Configures a slot (its record cleared, as a start of streaming leaves it).
  core::decoding::TemplateState& configure(core::decoding::LumetType type, const core::records::LumetRecord& config) {
    auto state = std::make_shared<core::decoding::TemplateState>(config);
    state->clear();
    core.lock()->replace_slot(type, state);
    return *state;
  }
  std::size_t records(core::decoding::LumetType type) const {
    return output.records[static_cast<std::size_t>(type)].size();
  }
  const ExpectedRecord& record(core::decoding::LumetType type, std::size_t i) const {
    return output.records[static_cast<std::size_t>(type)].at(i);
  }
};

}  // namespace sensor::testing
