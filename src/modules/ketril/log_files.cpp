/*
 * Manages the two log files, main and controller, each described by a Channel in the facade. A
 * file is opened as a _LogFileHandler, and a record writer started on the channel's queue drains
 * that queue into it. A _RecordQueueHandler on the channel's logger fills the queue, and the
 * records held since load are replayed once. Every switch takes the facade's file lock, then stops
 * the writer and detaches the queue handler, closes the old handler, and only then opens the new
 * file. Doing it in this order means no record reaches a closed handler. Default paths are built
 * fresh on each call from the home directory and the current second; building one creates nothing.
 */
#include "log_files.hpp"

#include "facade.hpp"
#include "record_writer.hpp"

#include "core/file_name.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/guarded_step.hpp"
#include "pyglue/imported.hpp"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

namespace sensor::ketril {

namespace {

// Each replayed record waits at most this long for room in the queue. A record still refused after
// that ends the replay, and the records behind it are not moved.
constexpr auto kReplayPutTimeout = std::chrono::seconds(1);

// The main format has a level field and the controller format has none; both share kDateFormat as
// the formatter's datefmt.
constexpr const char* kMainFormat = "%(asctime)s [%(levelname)s] [%(name)s] %(message)s";
constexpr const char* kControllerFormat = "%(asctime)s [%(name)s] %(message)s";
constexpr const char* kDateFormat = "%Y-%m-%d %H:%M:%S";

#ifdef _WIN32
// Picks which characters unsafe_in_file_name rejects, so prefixes are sanitised by the rules of
// the platform the module was built for.
constexpr core::PathStyle kPathStyle = core::PathStyle::Windows;
#else
constexpr core::PathStyle kPathStyle = core::PathStyle::Posix;
#endif

constinit glue::Imported g_os{"os"};
constinit glue::Imported g_os_path{"os.path"};
constinit glue::Imported g_path_type{"pathlib", "Path"};
constinit glue::Imported g_time{"time"};

py::handle os_path() { return g_os_path.get(); }

// Serialises the file operations of both channels across threads: a switch
// that waits for a writer to drain releases the GIL, and another switch must
// not stop the same writer twice meanwhile. Re-entrant (enable_file_log calls
// set_log_path); waiting for it releases the GIL.
class FileOperationLock {
 public:
  FileOperationLock() : lock_(facade().file_lock) { glue::call_method(lock_, "acquire"); }
  ~FileOperationLock() {
    // release() of a lock that this thread holds does not fail.
    try {
      // A destructor must not throw, so any failure goes to the host's unraisable hook instead of
      // propagating.
      glue::call_method(lock_, "release");
    } catch (py::error_already_set& failure) {
      failure.discard_as_unraisable(lock_);
    }
  }
  // A copy would release the lock a second time.
  FileOperationLock(const FileOperationLock&) = delete;
  FileOperationLock& operator=(const FileOperationLock&) = delete;

 private:
  py::object lock_;
};

py::str default_log_dir() {
  // Path.home() gives a path object, which is turned into text before joining; the result is
  // <home>/Documents/sensorketril.
  py::object home = glue::call_method(g_path_type.get(), "home");
  // str() of a path runs Python code: through the parking call like any other.
  py::object home_text = glue::call(reinterpret_cast<PyObject*>(&PyUnicode_Type), home);
  return glue::call_method(os_path(), "join", home_text, "Documents", "sensorketril");
}

// The stamp has a resolution of one second, so two default paths built in the same second with the
// same prefix, stem and suffix are equal.
py::str time_stamp() { return glue::call_method(g_time.get(), "strftime", "%Y%m%d_%H%M%S"); }

// The prefix with every character that could steer or corrupt the file name replaced by "_".
py::str safe_prefix(py::str prefix) {
  // This first pass only scans, so a prefix with nothing to replace is returned as the same object
  // with no copy made.
  const Py_ssize_t length = PyUnicode_GET_LENGTH(prefix.ptr());
  bool unsafe = false;
  for (Py_ssize_t i = 0; i < length && !unsafe; ++i) {
    unsafe = core::unsafe_in_file_name(PyUnicode_READ_CHAR(prefix.ptr(), i), kPathStyle);
  }
  if (!unsafe) return prefix;
  // A UCS4 copy lets every character be replaced in place; the length stays the same. For example,
  // a five-character prefix with one unsafe character comes back as five characters with "_" in
  // that spot.
  Py_UCS4* characters = PyUnicode_AsUCS4Copy(prefix.ptr());
  if (characters == nullptr) throw py::error_already_set();
  for (Py_ssize_t i = 0; i < length; ++i) {
    if (core::unsafe_in_file_name(characters[i], kPathStyle)) characters[i] = U'_';
  }
  PyObject* replaced = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, characters, length);
  // The copy is freed before the result is checked, so it is freed on failure too.
  PyMem_Free(characters);
  if (replaced == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(replaced);
}

// <default dir>/<prefix part><stem><time stamp><suffix>; nothing is created.
py::str default_file_path(py::str prefix_part, const char* stem, const char* suffix) {
  // The directory and the stamp are computed at each call, so a later call can give a different
  // name.
  py::str directory = default_log_dir();
  py::str stamp = time_stamp();
  py::str name = py::str("{}{}{}{}").format(prefix_part, stem, stamp, suffix);
  return glue::call_method(os_path(), "join", directory, name);
}

py::str prefixed_default_path(py::handle prefix_argument, const char* stem, const char* suffix) {
  // An absent argument means an empty prefix; anything but an exact str is rejected by exact_str.
  py::str prefix = prefix_argument ? glue::exact_str(prefix_argument, "prefix") : py::str("");
  // An empty prefix adds nothing, and any other prefix is sanitised and gets "_". For example,
  // prefix "run" with stem "log_" gives run_log_<stamp>.txt, while "" gives log_<stamp>.txt.
  py::str part = PyUnicode_GET_LENGTH(prefix.ptr()) > 0 ? py::str(safe_prefix(prefix) + py::str("_")) : prefix;
  return default_file_path(part, stem, suffix);
}

// Looked up on the module at each call, so each call returns a new formatter.
py::object new_formatter(const char* format) {
  return glue::call_method(facade().module, "_LogFormatter", format, kDateFormat);
}

// An absent argument becomes nullopt, which the setters treat as a request for a new default path;
// otherwise str_or_none decides.
std::optional<py::str> path_argument(py::handle argument) {
  if (!argument) return std::nullopt;
  return glue::str_or_none(argument, "path");
}

// The argument must already be a str.
bool is_empty(py::handle text) { return PyUnicode_GET_LENGTH(text.ptr()) == 0; }

void ensure_dir(py::str path) {
  // dirname of a bare file name is "", and that means the current directory, which needs no
  // creating.
  if (is_empty(path)) return;
  // Mode 0777 with exist_ok true; try_step swallows ordinary errors, so a directory that cannot be
  // made shows up later as the open failure.
  glue::try_step([&] { glue::call_method(g_os.get(), "makedirs", path, 0777, true); });
}

void ensure_parent_dir(py::str path) { ensure_dir(glue::call_method(os_path(), "dirname", path)); }

// A log handler's last reference runs the host's weak-reference callback as it goes.
void release_handler(py::object& handler) { glue::release_reference(std::exchange(handler, py::none())); }

// Doing nothing when no file is open makes a second close harmless.
void close_file_handler(Channel& channel) {
  if (channel.file_handler.is_none()) return;
  glue::try_step([&] { glue::call_method(channel.file_handler, "close"); });
  release_handler(channel.file_handler);
}

// Does nothing without a file or with a writer already running, so repeated calls start one
// writer. The queue handler is added only when none is attached, so the logger never gets two.
void start_listener(Channel& channel) {
  if (channel.file_handler.is_none() || !channel.listener.is_none()) return;
  Facade& state = facade();
  channel.listener =
      glue::call(state.record_writer_type, channel.queue_object, channel.file_handler, channel.writer_thread_name);
  glue::call_method(channel.listener, "start");
  if (channel.queue_handler.is_none()) {
    py::object handler = glue::call(state.record_queue_handler_type, channel.queue_object);
    channel.queue_handler = handler;
    glue::call_method(channel.logger, "addHandler", handler);
  }
}

// The writer is stopped before the handler is detached. The queue handler and its queue are kept
// until then, so records logged while the writer drains still reach the queue.
void stop_listener(Channel& channel) {
  if (!channel.listener.is_none()) {
    glue::try_step([&] { glue::call_method(channel.listener, "stop"); });
    channel.listener = py::none();
  }
  if (!channel.queue_handler.is_none()) {
    glue::try_step([&] { glue::call_method(channel.logger, "removeHandler", channel.queue_handler); });
    release_handler(channel.queue_handler);
  }
  // Drops that offer() held back for the report interval are written now, so none are lost when
  // the writer stops.
  channel.queue->report_drops();
}

// Moves the records held since load, oldest first, to the channel's queue: once per process.
void replay_startup_buffer(Channel& channel) {
  if (channel.startup_replayed) return;
  channel.startup_replayed = true;  // first: a replay that fails half-way is never repeated
  py::object handler = channel.startup_handler;
  // Switched off first, so records logged during the replay go only to the queue handler and the
  // buffer being drained does not grow.
  handler.attr("active") = false;
  py::object buffer = handler.attr("buffer");
  // A buffer at its capacity may have lost its oldest records; the overflow notice tells the
  // reader so.
  if (py::len(buffer) >= kStartupBufferCapacity) {
    // Through the logger, so that it enters the queue ahead of the replayed records.
    glue::call_method(channel.logger, "warning", channel.overflow_notice);
  }
  // popleft takes the oldest first, so the file keeps the order of creation.
  while (py::len(buffer) > 0) {
    py::object record = glue::call_method(buffer, "popleft");
    if (!channel.queue->put_within(record, kReplayPutTimeout)) break;
  }
  // Removed even after an early break, so records left in the buffer are never replayed.
  glue::try_step([&] { glue::call_method(channel.logger, "removeHandler", handler); });
}

// Opens `path` as the channel's file and starts writing to it; a failure is
// reported as one warning on the channel's own logger.
void open_channel_file(Channel& channel, py::str path, const char* format) {
  // Holds the message of a failure from either a Python exception or a C++ exception.
  std::optional<py::str> failure;
  // Released below, not by the caught error as its catch block ends: the error's
  // traceback may hold the last reference to what the failed call made (a
  // writer thread that the host refused at exit).
  py::object raised;
  try {
    // The file is opened in append mode with UTF-8 encoding, so reopening the same path keeps its
    // earlier lines.
    py::object handler = glue::call(facade().log_file_handler_type, path, "a", "utf-8");
    glue::call_method(handler, "setFormatter", new_formatter(format));
    // Set before start_listener, which does nothing without a file handler.
    channel.file_handler = handler;
    start_listener(channel);
    replay_startup_buffer(channel);
  } catch (py::error_already_set& error) {
    // Errors that is_exception rejects are rethrown rather than turned into a warning.
    if (!glue::is_exception(error)) throw;
    raised = error.value();
    failure = py::str(raised);
  } catch (const std::exception& error) {
    failure = py::str(error.what());
  }
  if (failure) {
    // The warning reads open_failure, then the path, then ": " and the message.
    glue::call_method(channel.logger, "warning", py::str(channel.open_failure) + path + py::str(": ") + *failure);
  }
  glue::release_reference(std::move(raised));
}

void set_main_log_path(std::optional<py::str> path) {
  // Held across stop, close and open, so no other switch can run between them.
  FileOperationLock lock;
  Facade& state = facade();
  stop_listener(state.main);
  close_file_handler(state.main);
  // An empty path means no file, so the recorded path is cleared; nullopt means a new default
  // path.
  if (path && is_empty(*path)) {
    state.log_path = py::none();
    return;
  }
  py::str chosen = path ? *path : prefixed_default_path(py::handle(), "log_", ".txt");
  state.log_path = chosen;  // kept also when the file cannot be opened
  // The parent is created first, because the file handler does not create directories.
  ensure_parent_dir(chosen);
  open_channel_file(state.main, chosen, kMainFormat);
}

void set_controller_log_path(std::optional<py::str> path) {
  FileOperationLock lock;
  Channel& channel = facade().controller;
  stop_listener(channel);
  close_file_handler(channel);
  // The controller keeps no path of its own; get_controller_log_path reads it from the open
  // handler, so a failed open leaves no controller path.
  if (path && is_empty(*path)) return;
  py::str chosen = path ? *path : default_file_path(py::str(""), "pravenor_log_", ".txt");
  ensure_parent_dir(chosen);
  open_channel_file(channel, chosen, kControllerFormat);
}

// An absent argument counts as enabled.
bool enabled_argument(py::handle argument) { return !argument || glue::truth(argument); }

// Operations without arguments on one channel.
template <void (*action)(Channel&), Channel Facade::* channel>
py::object channel_operation() {
  // Every operation made from this template runs under the file lock.
  FileOperationLock lock;
  action(facade().*channel);
  return py::none();
}

template <const char* const* format>
py::object formatter_operation() {
  return new_formatter(*format);
}

// Named constants whose addresses can serve as template arguments of formatter_operation.
constexpr const char* const kMainFormatRef = kMainFormat;
constexpr const char* const kControllerFormatRef = kControllerFormat;

py::object get_default_log_path(glue::Arguments<1> arguments) {
  const auto [prefix] = arguments;
  return prefixed_default_path(prefix, "log_", ".txt");
}

py::object get_default_data_log_path(glue::Arguments<1> arguments) {
  const auto [prefix] = arguments;
  return prefixed_default_path(prefix, "data_", ".csv");
}

py::object get_log_dir() {
  py::object path = facade().log_path;
  // No path, "" or a bare file name with no directory part all fall back to the default directory.
  if (!path.is_none() && py::len(path) > 0) {
    py::str directory = glue::call_method(os_path(), "dirname", path);
    if (!is_empty(directory)) return directory;
  }
  return default_log_dir();
}

py::object ensure_dir_operation(glue::Arguments<1> arguments) {
  const auto [path] = arguments;
  ensure_dir(glue::exact_str(path, "path"));
  return py::none();
}

py::object set_log_path(glue::Arguments<1> arguments) {
  const auto [path] = arguments;
  set_main_log_path(path_argument(path));
  return py::none();
}

py::object get_log_path() { return facade().log_path; }

py::object enable_file_log(glue::Arguments<1> arguments) {
  const auto [enabled] = arguments;
  const bool on = enabled_argument(enabled);
  // Taken here as well as inside set_main_log_path, which the re-entrant lock allows, so the check
  // and the switch are one step.
  FileOperationLock lock;
  if (!on) {
    set_main_log_path(py::str(""));
  } else if (facade().main.file_handler.is_none()) {
    set_main_log_path(std::nullopt);
  }
  return py::none();
}

py::object get_default_controller_log_path() { return default_file_path(py::str(""), "pravenor_log_", ".txt"); }

py::object set_controller_log_path_operation(glue::Arguments<1> arguments) {
  const auto [path] = arguments;
  set_controller_log_path(path_argument(path));
  return py::none();
}

py::object get_controller_log_path() {
  py::object handler = facade().controller.file_handler;
  if (handler.is_none()) return py::none();
  return handler.attr("baseFilename");
}

py::object enable_controller_log(glue::Arguments<1> arguments) {
  const auto [enabled] = arguments;
  const bool on = enabled_argument(enabled);
  FileOperationLock lock;
  if (!on) {
    set_controller_log_path(py::str(""));
  } else if (facade().controller.file_handler.is_none()) {
    set_controller_log_path(std::nullopt);
  }
  return py::none();
}

// The channel argument is ignored; main is bound only to fit channel_operation, and both writers
// stop under one lock.
void stop_both(Channel&) {
  stop_listener(facade().main);
  stop_listener(facade().controller);
}

}  // namespace

void add_main_file_helpers() {
  add_operation(glue::declare_function<&formatter_operation<&kMainFormatRef>>(
      "_formatter", "A new formatter of the main log file's lines."));
  add_operation(glue::declare_function<&get_default_log_path>(
      "get_default_log_path", {"prefix=''"},
      "The default main log path for this moment: ~/Documents/sensorketril/[prefix_]log_YYYYmmdd_HHMMSS.txt. "
      "Nothing is created."));
  add_operation(glue::declare_function<&get_log_dir>(
      "get_log_dir", "The directory of the current main log path, else the default directory."));
  // A second name bound to the same function object.
  facade().ketril.attr("_get_default_log_path") = facade().ketril.attr("get_default_log_path");
  add_operation(glue::declare_function<&get_default_data_log_path>(
      "get_default_data_log_path", {"prefix=''"},
      "The default CSV data log path for this moment: ~/Documents/sensorketril/[prefix_]data_YYYYmmdd_HHMMSS.csv. "
      "Nothing is created."));
  add_operation(glue::declare_function<&ensure_dir_operation>(
      "_ensure_dir", {"path"}, "Creates a directory and its parents, ignoring every ordinary error."));
  add_operation(glue::declare_function<&channel_operation<&close_file_handler, &Facade::main>>(
      "_remove_file_handler", "Closes and forgets the main log file's handler."));
  add_operation(glue::declare_function<&channel_operation<&start_listener, &Facade::main>>(
      "_start_log_listener", "Starts the main writer and attaches its queue handler."));
  add_operation(glue::declare_function<&channel_operation<&stop_listener, &Facade::main>>(
      "_stop_log_listener",
      "Stops the main writer once it has written what is queued, and detaches the queue handler."));
  add_operation(glue::declare_function<&channel_operation<&replay_startup_buffer, &Facade::main>>(
      "_replay_startup_buffer", "Moves the records held since load to the main queue, once per process."));
}

void add_main_file_operations() {
  add_operation(glue::declare_function<&set_log_path>(
      "set_log_path", {"path=None"}, "Writes the main log to path (None: a new default path; \"\": no file)."));
  add_operation(glue::declare_function<&get_log_path>("get_log_path", "The main log path last set, or None."));
  add_operation(glue::declare_function<&enable_file_log>(
      "enable_file_log", {"enabled=True"},
      "Turns the main log file on (a default path, unless a file is open) or off."));
}

void add_controller_operations() {
  add_operation(glue::declare_function<&formatter_operation<&kControllerFormatRef>>(
      "_controller_formatter", "A new formatter of the controller log's lines."));
  add_operation(glue::declare_function<&get_default_controller_log_path>(
      "_get_default_controller_log_path", "The default controller log path for this moment."));
  add_operation(glue::declare_function<&channel_operation<&start_listener, &Facade::controller>>(
      "_start_controller_log_listener", "Starts the controller writer and attaches its queue handler."));
  add_operation(glue::declare_function<&channel_operation<&stop_listener, &Facade::controller>>(
      "_stop_controller_log_listener",
      "Stops the controller writer once it has written what is queued, and detaches its queue handler."));
  add_operation(glue::declare_function<&channel_operation<&replay_startup_buffer, &Facade::controller>>(
      "_replay_controller_startup_buffer",
      "Moves the controller records held since load to the controller queue, once per process."));
  add_operation(glue::declare_function<&set_controller_log_path_operation>(
      "set_controller_log_path", {"path=None"},
      "Writes the controller log to path (None: a new default path; \"\": no file)."));
  add_operation(glue::declare_function<&get_controller_log_path>(
      "get_controller_log_path", "The absolute path of the open controller log file, or None."));
  add_operation(glue::declare_function<&enable_controller_log>(
      "enable_controller_log", {"enabled=True"},
      "Turns the controller log file on (a default path, unless a file is open) or off."));
}

void add_stop() {
  add_operation(glue::declare_function<&channel_operation<&stop_both, &Facade::main>>(
      "stop", "Stops both writers once they have written what is queued; closes no file."));
}

}  // namespace sensor::ketril
