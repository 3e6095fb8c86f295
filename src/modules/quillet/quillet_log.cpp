#include "quillet_log.hpp"

#include "pyglue/runtime.hpp"

#include <pybind11/pybind11.h>

#include <string>

namespace sensor::quillet {

namespace py = pybind11;

namespace {

// Until the facade's C++ entry points exist, lines go straight to the
// facade's main logger, "sensor_sdk", as "[tag] text" with the facade's
// levels; info, warnings and errors are always on.
class MainLoggerSink final : public core::LogSink {
 public:
  bool enabled(core::LogLevel level) const noexcept override { return level >= core::LogLevel::Info; }

  void write(core::LogLevel level, std::string_view tag, std::string_view text) override {
    std::string message;
    message.reserve(tag.size() + text.size() + 3);
    message.append("[").append(tag).append("] ").append(text);
    glue::with_gil_if_alive([&] {
      py::module_::import("logging").attr("getLogger")("sensor_sdk").attr("log")(python_level(level), message);
    });
  }

 private:
  static int python_level(core::LogLevel level) {
    switch (level) {
      case core::LogLevel::Debug: return 10;
      case core::LogLevel::Data: return 15;
      case core::LogLevel::Info: return 20;
      case core::LogLevel::Warning: return 30;
      case core::LogLevel::Error: return 40;
    }
    return 40;
  }
};

}  // namespace

core::LogSink& facade_log() {
  static MainLoggerSink sink;
  return sink;
}

}  // namespace sensor::quillet
