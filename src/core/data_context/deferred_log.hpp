// A log sink that keeps the lines written while the decoder's lock is held and
// hands them on later, in order, once the lock is gone: a line may need the
// GIL, and the lock is never held while waiting for it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/log_sink.hpp"

namespace sensor::core::data_context {

class DeferredLog final : public LogSink {
 public:
  struct Line {
    LogLevel level;
    std::string tag;
    std::string text;
  };

  // `target` decides which levels are on (its switches are read at each line).
  explicit DeferredLog(const LogSink& target) : target_(target) {}

  bool enabled(LogLevel level) const noexcept override { return target_.enabled(level); }
  void write(LogLevel level, std::string_view tag, std::string_view text) override {
    if (lines_.size() < kMaxLines) lines_.push_back({level, std::string(tag), std::string(text)});
  }

  // Moves the kept lines into `out` (emptied first); called under the same lock as write().
  void take(std::vector<Line>& out) {
    out.clear();
    out.swap(lines_);
  }

 private:
  // One burst writes far fewer; a bound keeps a storm of DATA lines from growing without end.
  static constexpr std::size_t kMaxLines = 4096;
  const LogSink& target_;
  std::vector<Line> lines_;
};

}  // namespace sensor::core::data_context
