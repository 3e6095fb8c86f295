// Log lines of the decoder, with the module's tag. The DATA switch is read
// once per burst (by whoever builds the Diagnostics) and a DATA line's text is
// built only while it is on.
#pragma once

#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <string_view>

#include "core/decoding/decoder_model.hpp"
#include "core/log_sink.hpp"

namespace sensor::core::decoding {

class Diagnostics {
 public:
  Diagnostics() = default;
  Diagnostics(LogSink* sink, bool data_enabled) : sink_(sink), data_enabled_(data_enabled && sink != nullptr) {}

  bool data_enabled() const { return data_enabled_; }

  template <typename MakeText>
  void data(MakeText&& make_text) const {
    if (data_enabled_) sink_->write(LogLevel::Data, kDecoderLogTag, make_text());
  }
  template <typename MakeText>
  void info(MakeText&& make_text) const {
    log_lazily(sink_, LogLevel::Info, kDecoderLogTag, std::forward<MakeText>(make_text));
  }
  void warning(std::string_view text) const {
    if (sink_ != nullptr && sink_->enabled(LogLevel::Warning)) sink_->write(LogLevel::Warning, kDecoderLogTag, text);
  }
  void error(std::string_view text) const {
    if (sink_ != nullptr && sink_->enabled(LogLevel::Error)) sink_->write(LogLevel::Error, kDecoderLogTag, text);
  }
  // An error line for a failure that was caught: the fixed text first, the
  // failure's details on the following line (where the host would print a trace).
  void exception(std::string_view text, const std::exception& failure) const {
    if (sink_ == nullptr || !sink_->enabled(LogLevel::Error)) return;
    std::string line(text);
    line += '\n';
    line += failure.what();
    sink_->write(LogLevel::Error, kDecoderLogTag, line);
  }

 private:
  LogSink* sink_ = nullptr;
  bool data_enabled_ = false;
};

// Wall-clock seconds since the epoch; injectable so tests control time.
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual double now() const = 0;
};

class SystemWallClock final : public WallClock {
 public:
  double now() const override;
};

// Start of an unresolved package-index irregularity, read by the watchdog on
// another thread. NaN means "not running".
class JumpClock {
 public:
  bool running() const { return !std::isnan(start_.load(std::memory_order_relaxed)); }
  double started_at() const { return start_.load(std::memory_order_relaxed); }
  void start_if_stopped(double now) {
    double current = start_.load(std::memory_order_relaxed);
    if (std::isnan(current)) start_.compare_exchange_strong(current, now, std::memory_order_relaxed);
  }
  void stop() { start_.store(std::numeric_limits<double>::quiet_NaN(), std::memory_order_relaxed); }

 private:
  std::atomic<double> start_{std::numeric_limits<double>::quiet_NaN()};
};

}  // namespace sensor::core::decoding
