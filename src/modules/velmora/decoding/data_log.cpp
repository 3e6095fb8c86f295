/*
 * Runs the per-context CSV data log from Python. setDebugCSV stops any running writer, stores a
 * fresh DataLogQueue as _data_log_queue, and then either switches logging off or resolves the path
 * and starts a DataLogChannel whose OwnedThread drains that queue into the file. The raw and
 * parsed row writers stamp each row with the context clock and push it onto the current queue
 * without blocking, warning about dropped rows at a limited rate. stop_data_log_thread sets the
 * stop event, pushes the end marker and closes the thread; set_debug_csv calls it before it
 * installs the next queue.
 */
#include "modules/velmora/decoding/data_log.hpp"

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "modules/velmora/context.hpp"
#include "modules/velmora/context_fields.hpp"
#include "modules/velmora/decoding/data_log_queue.hpp"
#include "modules/velmora/decoding/intake_settings.hpp"
#include "core/data_log/csv_rows.hpp"
#include "core/decoding/decoder_model.hpp"
#include "core/records/lumet_wire.hpp"
#include "modules/drovik/drovik_api.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/coroutine.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/owned_thread.hpp"
#include "pyglue/sdk_log.hpp"

namespace sensor::velmora {

using core::data_log::RowQueue;

// One writer: its own queue and thread.
class DataLogChannel {
 public:
  // Shared with the writer thread's lambda, which captures its own copy, so the rows outlive
  // whichever holder goes first.
  std::shared_ptr<RowQueue> rows;
  std::shared_ptr<glue::OwnedThread> thread;
};

namespace {

// Seconds that stop_data_log_thread waits in close() for the writer thread to end.
constexpr double kJoinTimeout = 2.0;
// A log that cannot keep up drops rows on every package: one warning, then at most one per this many seconds.
constexpr double kDropWarningInterval = 5.0;

// Looked up at every call rather than cached, so rows always go to the queue that set_debug_csv
// stored last; a field holding anything but a DataLogQueue raises TypeError.
std::shared_ptr<RowQueue> current_rows(PyObject* self) {
  return data_log_rows(field(self, "_data_log_queue"), "_data_log_queue");
}

// --- rows --------------------------------------------------------------------

std::string timestamp_now(ContextState& state) {
  // The clock's seconds are read as seconds since the system clock's epoch and rounded to whole
  // microseconds: 1.5 s becomes 1500000 µs.
  const double now = state.clock.now();
  const auto micros = std::chrono::microseconds(std::llround(now * 1e6));
  return core::data_log::local_timestamp(std::chrono::system_clock::time_point(micros));
}

// A full queue drops the row; only the warning is rate-limited, through the caller's own
// warned_at, so raw and parsed drops are throttled separately.
void queue_row(PyObject* self, std::string row, double& warned_at, const char* warning) {
  ContextState& state = state_of(self);
  if (current_rows(self)->try_push(row)) return;
  const double now = state.clock.now();
  // Silent while fewer than kDropWarningInterval seconds have passed since the last warning,
  // unless the clock went back below warned_at: with warned_at 10.0, drops at 12.0 and 14.0 stay
  // silent, and one at 15.0 warns and sets warned_at to 15.0.
  if (now - warned_at < kDropWarningInterval && now >= warned_at) return;
  warned_at = now;
  sdklog::warning(kTag, warning);
}

// --- the writer --------------------------------------------------------------

// The path as the file system takes it; one with a NUL would name another file.
std::string file_system_path(const py::object& path) {
  // os.fsencode turns str or path-like objects into bytes in the file system's encoding; a NUL is
  // refused because a C-level path would end at it.
  std::string bytes = glue::call(glue::import_module("os").attr("fsencode"), path).cast<std::string>();
  if (bytes.find('\0') != std::string::npos) glue::raise_error(PyExc_ValueError, "embedded null byte");
  return bytes;
}

// The thread captures only the rows, the encoded file name and the printable path, so it needs
// nothing from the context while it runs; a failure the writer returns is logged with the path as
// the caller gave it.
std::shared_ptr<DataLogChannel> start_writer(PyObject* self, const py::object& path, const py::object& queue) {
  auto channel = std::make_shared<DataLogChannel>();
  channel->rows = data_log_rows(queue, "queue");
  const std::string file = file_system_path(path);
  const std::string shown = py::str(path).cast<std::string>();
  channel->thread = glue::OwnedThread::start(
      {.name = "DataLog-" + mac_text(self), .daemon = true}, [rows = channel->rows, file, shown](std::stop_token stop) {
        if (const auto failure = core::data_log::write_data_log(file, *rows, stop)) {
          sdklog::error(kTag, "Data log worker failed: " + shown + " " + *failure);
        }
      });
  return channel;
}

// Matches only a str equal to the ASCII text, so the bool False is not taken for the text "False".
bool is_text(const py::object& value, const char* text) {
  return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

// The old writer is stopped and a fresh queue installed before anything else, even when logging is
// being switched off, so a writer that outlives its stop keeps only its own queue.
glue::Coro set_debug_csv(py::object self_object, py::object path) {
  PyObject* self = self_object.ptr();
  stop_data_log_thread(self);
  py::object queue = new_data_log_queue();
  set_field(self, "_data_log_queue", queue);
  glue::call_method(field(self, "_data_log_stop_event"), "clear");
  // "False", "" and None switch logging off and clear the path; the reply is "OK" all the same.
  if (is_text(path, "False") || path.is_none() || is_text(path, "")) {
    set_data_log_enabled(self, false);
    set_field(self, "_data_log_path", py::none());
    co_return py::str("OK");
  }
  // "True" is replaced by the logging facade's default data-log path before it is stored.
  if (is_text(path, "True")) {
    path = glue::call(glue::import_module("sensor.ketril").attr("Ketril").attr("get_default_data_log_path"));
  }
  set_field(self, "_data_log_path", path);
  set_data_log_enabled(self, true);
  // A Python Exception while making the directory or starting the writer switches logging back off
  // and returns "ERROR: " with its text instead of raising; _data_log_path keeps the new path.
  // Other BaseExceptions propagate.
  try {
    py::object directory = glue::call(glue::import_module("os.path").attr("dirname"), path);
    glue::call_method(self, "_ensure_dir", directory);
    std::shared_ptr<DataLogChannel> channel = start_writer(self, path, queue);
    // Kept in the state so that stop_data_log_thread can reach the writer's queue and thread.
    state_of(self).data_log = channel;
    set_field(self, "_data_log_thread", channel->thread->thread_object());
  } catch (py::error_already_set& failure) {
    if (!failure.matches(PyExc_Exception)) throw;
    set_data_log_enabled(self, false);
    const std::string text = error_text(failure);
    sdklog::exception(kTag, "setDebugCSV failed: " + py::str(path).cast<std::string>() + " " + text);
    co_return py::str("ERROR: " + text);
  }
  co_return py::str("OK");
}

}  // namespace

// Acts only on a set and live thread field: a thread that has already ended leaves both the field
// and state.data_log as they are. A Python error from is_alive or from the event clears only the
// field.
void stop_data_log_thread(PyObject* self) {
  ContextState& state = state_of(self);
  py::object thread = field(self, "_data_log_thread");
  if (!thread.is_none()) {
    try {
      if (glue::call_method(thread, "is_alive").cast<bool>()) {
        glue::call_method(field(self, "_data_log_stop_event"), "set");
        if (state.data_log) {
          std::string marker = core::data_log::kEndMarker;
          state.data_log->rows->try_push(marker);  // a full queue: the stop ends the writer all the same
          state.data_log->thread->close(kJoinTimeout);
        }
        set_field(self, "_data_log_thread", py::none());
        state.data_log.reset();
      }
    } catch (py::error_already_set& failure) {
      if (!failure.matches(PyExc_Exception)) throw;
      set_field(self, "_data_log_thread", py::none());
    }
    glue::release_reference(std::move(thread));  // the last one: threading's weak set runs Python code
  }
  // Fields that an older writer kept; this one keeps its file to itself.
  set_field(self, "_data_log_file", py::none());
  set_field(self, "_data_log_writer", py::none());
}

namespace {

// Runs set_debug_csv as a named coroutine and returns it as a Python object for the caller to
// await.
py::object method_set_debug_csv(PyObject* self, glue::Arguments<1> arguments) {
  const auto [path] = arguments;
  return set_debug_csv(py::reinterpret_borrow<py::object>(self), py::reinterpret_borrow<py::object>(path))
      .named("OmbrelDataCtx.setDebugCSV")
      .to_python();
}

// The type is checked before the switches, so wrong data raises even while the log is off; the
// buffer is held only while the row is built.
py::object method_write_data_log_raw(PyObject* self, glue::Arguments<1> arguments) {
  const auto [data] = arguments;
  if (!PyBytes_Check(data.ptr()) && !PyByteArray_Check(data.ptr())) {
    glue::raise_incorrect_type("data", "bytes", data);
  }
  if (!data_log_on(self)) return py::none();
  Py_buffer view;
  if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) < 0) throw py::error_already_set();
  ContextState& state = state_of(self);
  std::string row = core::data_log::raw_row(
      timestamp_now(state), mac_text(self),
      std::span(static_cast<const std::uint8_t*>(view.buf), static_cast<std::size_t>(view.len)));
  PyBuffer_Release(&view);
  queue_row(self, std::move(row), state.raw_drop_warned_at, "Data log queue full, dropping raw log entry");
  return py::none();
}

// The parsed row of a record, queued while both switches are on.
void queue_parsed_row(PyObject* self, const std::string& record_mac, std::int64_t data_type, double sample_rate,
                      std::int64_t channel_count, std::int64_t lost_count, std::span<const std::size_t> counts,
                      const std::optional<core::records::SampleValue>& first) {
  // An empty record MAC falls back to the context's; the view points into context_mac, which lives
  // until queue_row has copied the row.
  ContextState& state = state_of(self);
  const std::string context_mac = mac_text(self);
  const std::string type_name = core::decoding::data_type_name(data_type);
  core::data_log::ParsedRecordView view;
  view.mac = record_mac.empty() ? std::string_view(context_mac) : std::string_view(record_mac);
  view.data_type = type_name;
  view.sample_rate = sample_rate;
  view.channel_count = channel_count;
  view.lost_count = lost_count;
  view.sample_counts = counts;
  view.first_sample = first;
  queue_row(self, core::data_log::parsed_row(timestamp_now(state), view), state.parsed_drop_warned_at,
            "Data log queue full, dropping parsed log entry");
}

}  // namespace

// Only the exact type qualifies, and only when the instance dict (if any) has no
// _write_data_log_parsed of its own; PyDict_GetItemString yields a borrowed entry or null.
bool writes_own_parsed_rows(PyObject* self) {
  PyObject* dict = context_of(self).dict;
  return Py_TYPE(self) == context_type() && (dict == nullptr || !PyDict_GetItemString(dict, "_write_data_log_parsed"));
}

// One count per channel, and the first sample of the first non-empty channel: channels of 0, 3 and
// 5 samples give counts [0, 3, 5] and the first sample of channel 1.
void write_parsed_row_of(PyObject* self, const core::records::LumetRecord& record) {
  if (!data_log_on(self)) return;
  const auto& channels = record.channel_samples;
  std::vector<std::size_t> counts;
  std::optional<core::records::SampleValue> first;
  for (std::size_t c = 0; c < channels.channel_count(); ++c) {
    const auto samples = channels.channel(c);
    counts.push_back(samples.size());
    if (!first && !samples.empty()) first = samples.front();
  }
  queue_parsed_row(self, record.device_mac, record.data_type, record.sample_rate, record.channel_count,
                   record.lost_package_count, counts, first);
}

namespace {

// The Python-side writer: a null record or channel list means the API has set a Python error.
// Every entry must be a list, but only the first sample of the first non-empty channel is checked
// as a Sample.
py::object method_write_data_log_parsed(PyObject* self, glue::Arguments<1> arguments) {
  const auto [lumet] = arguments;
  if (!data_log_on(self)) return py::none();
  const drovik::DrovikApi& api = drovik::drovik_api();
  const core::records::LumetRecord* record = api.record_of(lumet.ptr());
  if (record == nullptr) throw py::error_already_set();
  const auto channels = py::reinterpret_steal<py::list>(api.channel_samples(lumet.ptr()));
  if (!channels) throw py::error_already_set();

  std::vector<std::size_t> counts;
  std::optional<core::records::SampleValue> first;
  for (py::handle channel : channels) {
    if (!PyList_Check(channel.ptr())) glue::raise_incorrect_type("channelSamples entry", "list", channel);
    const py::list samples = py::reinterpret_borrow<py::list>(channel);
    counts.push_back(samples.size());
    if (first || samples.size() == 0) continue;
    if (!drovik::is_sample(samples[0].ptr(), api)) glue::raise_incorrect_type("sample", "Sample", samples[0]);
    first = drovik::sample_value(samples[0].ptr());
  }
  queue_parsed_row(self, record->device_mac, record->data_type, record->sample_rate, record->channel_count,
                   record->lost_package_count, counts, first);
  return py::none();
}

// exact_str refuses anything but a str before the facade's _ensure_dir sees it.
py::object method_ensure_dir(PyObject*, glue::Arguments<1> arguments) {
  const auto [path] = arguments;
  // The logging facade's own: the same rules for the CSV log as for the log files.
  glue::call(glue::import_module("sensor.ketril").attr("Ketril").attr("_ensure_dir"), glue::exact_str(path, "path"));
  return py::none();
}

py::object method_stop_data_log_thread(PyObject* self, glue::Arguments<0>) {
  stop_data_log_thread(self);
  return py::none();
}

}  // namespace

// Registers the five data-log methods in the context's table; their docstrings are what Python's
// help shows.
void add_data_log_methods(std::vector<PyMethodDef>& table) {
  table.push_back(glue::declare_method<&method_set_debug_csv>(
      "setDebugCSV", {"debugFilePath"},
      "Switches the CSV data log off (\"False\", \"\", None), to the default file (\"True\") or to the given "
      "path."));
  table.push_back(glue::declare_method<&method_write_data_log_raw>(
      "_write_data_log_raw", {"data"}, "Queues the raw row of one payload while both data-log switches are on."));
  table.push_back(glue::declare_method<&method_write_data_log_parsed>(
      "_write_data_log_parsed", {"lumet"},
      "Queues the parsed row of one outgoing record while both data-log switches are on."));
  table.push_back(glue::declare_method<&method_ensure_dir>("_ensure_dir", {"path"},
                                                           "Creates a directory and its parents; errors are ignored."));
  table.push_back(glue::declare_method<&method_stop_data_log_thread>(
      "_stop_data_log_thread", "Lets the writer thread write what is queued and end, waiting at most 2 s for it."));
}

}  // namespace sensor::velmora
