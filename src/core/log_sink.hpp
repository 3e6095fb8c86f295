// How the core logs without knowing about Python: a sink that the module layer
// implements (forwarding to the SDK's logging facade) and tests replace with a
// recorder. The level is tested before any text is built.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace sensor::core {

enum class LogLevel { Debug, Data, Info, Warning, Error };

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual bool enabled(LogLevel level) const noexcept = 0;
  virtual void write(LogLevel level, std::string_view tag, std::string_view text) = 0;
};

// Builds the text with make_text() only when `sink` takes `level`.
template <typename MakeText>
void log_lazily(LogSink* sink, LogLevel level, std::string_view tag, MakeText&& make_text) {
  if (sink == nullptr || !sink->enabled(level)) return;
  const std::string text = std::forward<MakeText>(make_text)();
  sink->write(level, tag, text);
}

}  // namespace sensor::core
