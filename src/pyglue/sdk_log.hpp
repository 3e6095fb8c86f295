// The SDK's log calls for C++ code. One switch state per process, shared by
// every module; records go to the logging facade sensor.ketril (logger
// "sensor_sdk", the controller channel on "sensor_sdk_controller") with the
// text "[" + tag + "] " + text, exactly as Ketril.d/i/... from Python.
//
//   if (sensor::sdklog::data_enabled()) sensor::sdklog::data(_TAG, describe(packet));
//
// Threads: every call may be made with or without the GIL. debug_enabled() and
// data_enabled() are one atomic load. A record call takes the GIL only when its
// record is made (never for debug/data while switched off); a thread without
// the GIL drops the record once the interpreter is finalising. The facade is
// imported on first use. Texts are UTF-8 (invalid bytes are shown escaped).
// What the host logging facility or a handler raises reaches the caller as
// py::error_already_set, as it reaches Python callers of Ketril.
#pragma once

#include "core/log_sink.hpp"
#include "pyglue/api.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace sensor::sdklog {

// The gates of debug() and data(); test them before building a text.
SENSOR_GLUE_API bool debug_enabled() noexcept;
SENSOR_GLUE_API bool data_enabled() noexcept;

SENSOR_GLUE_API void debug(std::string_view tag, std::string_view text);  // DEBUG, while debug_enabled()
SENSOR_GLUE_API void data(std::string_view tag, std::string_view text);   // DATA (15), while data_enabled()
SENSOR_GLUE_API void info(std::string_view tag, std::string_view text);
SENSOR_GLUE_API void warning(std::string_view tag, std::string_view text);
SENSOR_GLUE_API void error(std::string_view tag, std::string_view text);
// What the shutdown tells the user (a long wait, a forced end): the line
// "[" + tag + "] " + text goes to sys.stderr straight away, whatever handlers
// the loggers have and however full their queues are; the WARNING record then
// goes to the logger's handlers for the log files, never to stderr a second
// time through the host's last resort. A stderr that fails takes no line.
SENSOR_GLUE_API void notice(std::string_view tag, std::string_view text);
// ERROR with the exception being handled attached: inside a C++ catch block the
// caught exception (a py::error_already_set with its traceback, any other as
// the Python exception it translates to), else the Python exception that the
// calling thread is handling, else none.
SENSOR_GLUE_API void exception(std::string_view tag, std::string_view text = {});
// INFO on the controller channel.
SENSOR_GLUE_API void controller(std::string_view tag, std::string_view text);

// For src/core code: Debug and Data follow the switches, the other levels are
// always on; write() forwards to the calls above.
SENSOR_GLUE_API core::LogSink& sink() noexcept;

// While it lives, keeps the text of each warning() that its thread makes, which
// is logged all the same: what a step warned of, for a caller that tells
// another process. An inner capture keeps them from the outer one.
class SENSOR_GLUE_API WarningCapture {
 public:
  WarningCapture() noexcept;
  ~WarningCapture();
  WarningCapture(const WarningCapture&) = delete;
  WarningCapture& operator=(const WarningCapture&) = delete;

  const std::vector<std::string>& texts() const noexcept { return texts_; }
  void keep(std::string_view text) { texts_.emplace_back(text); }

 private:
  WarningCapture* outer_;
  std::vector<std::string> texts_;
};

}  // namespace sensor::sdklog
