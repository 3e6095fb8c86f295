#include "pyglue/sdk_log.hpp"

#include "pyglue/exit_safe.hpp"
#include "pyglue/forced_unwind.hpp"
#include "pyglue/imported.hpp"
#include "pyglue/sdk_log_facade.hpp"

#include <pybind11/detail/exception_translation.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <exception>
#include <stdexcept>
#include <string>

namespace sensor::sdklog {

namespace py = pybind11;

namespace {

// The load state of the facade: debug records on, DATA records off.
std::atomic<bool> g_debug_enabled{true};
std::atomic<bool> g_data_enabled{false};
std::atomic<FacadeWriter> g_facade{nullptr};
thread_local WarningCapture* t_capture = nullptr;
constinit glue::Imported g_sys{"sys"};

// The GIL is held.
FacadeWriter facade() {
  FacadeWriter writer = g_facade.load(std::memory_order_acquire);
  if (writer != nullptr) return writer;
  glue::import_module("sensor.ketril");  // a first import runs Python code for a while
  writer = g_facade.load(std::memory_order_acquire);
  if (writer == nullptr) throw std::logic_error("sensor.ketril did not install its record writer");
  return writer;
}

py::str message(std::string_view tag, std::string_view text) {
  std::string joined;
  joined.reserve(tag.size() + text.size() + 3);
  joined.append("[").append(tag).append("] ").append(text);
  PyObject* decoded = PyUnicode_DecodeUTF8(joined.data(), static_cast<Py_ssize_t>(joined.size()), "backslashreplace");
  if (decoded == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

// What exception() attaches; null for nothing. The GIL is held.
py::object handled_exception() {
  if (std::exception_ptr caught = std::current_exception()) {
    try {
      std::rethrow_exception(caught);
    } catch (py::error_already_set& error) {
      return error.value();
    }
    SENSOR_PASS_FORCED_UNWIND catch (...) {
      // The exception as the host would see it, had it crossed into Python.
      py::detail::try_translate_exceptions();
      return py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
    }
  }
  auto handled = py::reinterpret_steal<py::object>(PyErr_GetHandledException());
  if (handled.is_none()) return {};
  return handled;
}

// `text` and a line feed in one write, so that other threads' lines never split it. Best effort, as the host's
// own writes to stderr: a stream that is gone or fails takes no line. Flushed: the process may be ended by force
// right after. The GIL is held.
void write_line_to_stderr(const py::str& text) {
  try {
    const py::object stream = glue::get_attribute(g_sys.get(), "stderr");
    if (stream.is_none()) return;
    PyObject* line = PyUnicode_FromFormat("%U\n", text.ptr());
    if (line == nullptr) throw py::error_already_set();
    glue::call_method(stream, "write", py::reinterpret_steal<py::object>(line));
    glue::call_method(stream, "flush");
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;  // an interrupt goes on
  }
}

void make_record(Record record, std::string_view tag, std::string_view text) {
  if (!PyGILState_Check() && !glue::host_usable()) return;
  glue::HeldGil gil;
  py::str whole = message(tag, text);
  if (record == Record::Notice) write_line_to_stderr(whole);
  const FacadeWriter writer = facade();
  py::object attached = record == Record::Exception ? handled_exception() : py::object();
  writer(record, whole.ptr(), attached.ptr());
}

class FacadeSink final : public core::LogSink {
 public:
  bool enabled(core::LogLevel level) const noexcept override {
    switch (level) {
      case core::LogLevel::Debug: return debug_enabled();
      case core::LogLevel::Data: return data_enabled();
      default: return true;
    }
  }

  void write(core::LogLevel level, std::string_view tag, std::string_view text) override {
    switch (level) {
      case core::LogLevel::Debug: return debug(tag, text);
      case core::LogLevel::Data: return data(tag, text);
      case core::LogLevel::Info: return info(tag, text);
      case core::LogLevel::Warning: return warning(tag, text);
      case core::LogLevel::Error: return error(tag, text);
    }
  }
};

}  // namespace

bool debug_enabled() noexcept { return g_debug_enabled.load(std::memory_order_relaxed); }
bool data_enabled() noexcept { return g_data_enabled.load(std::memory_order_relaxed); }

void debug(std::string_view tag, std::string_view text) {
  if (debug_enabled()) make_record(Record::Debug, tag, text);
}

void data(std::string_view tag, std::string_view text) {
  if (data_enabled()) make_record(Record::Data, tag, text);
}

void info(std::string_view tag, std::string_view text) { make_record(Record::Info, tag, text); }
void warning(std::string_view tag, std::string_view text) {
  if (t_capture != nullptr) t_capture->keep(text);
  make_record(Record::Warning, tag, text);
}
void error(std::string_view tag, std::string_view text) { make_record(Record::Error, tag, text); }
void notice(std::string_view tag, std::string_view text) {
  if (t_capture != nullptr) t_capture->keep(text);
  make_record(Record::Notice, tag, text);
}
void exception(std::string_view tag, std::string_view text) { make_record(Record::Exception, tag, text); }
void controller(std::string_view tag, std::string_view text) { make_record(Record::Controller, tag, text); }

core::LogSink& sink() noexcept {
  static FacadeSink instance;  // holds no Python object: safe to destroy at process exit
  return instance;
}

WarningCapture::WarningCapture() noexcept : outer_(t_capture) { t_capture = this; }
WarningCapture::~WarningCapture() { t_capture = outer_; }

void install_facade(FacadeWriter writer) noexcept { g_facade.store(writer, std::memory_order_release); }
void set_debug_enabled(bool enabled) noexcept { g_debug_enabled.store(enabled, std::memory_order_relaxed); }
void set_data_enabled(bool enabled) noexcept { g_data_enabled.store(enabled, std::memory_order_relaxed); }

}  // namespace sensor::sdklog
