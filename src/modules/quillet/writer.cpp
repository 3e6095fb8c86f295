/*
 * Defines the Python type BinRecordWriter, a native object that wraps a core RecordWriter
 * appending framed records to one file. writer_init parses path and flush_interval, then opens the
 * file through FileSink with the GIL released. An opening failure becomes BlockingIOError or an OS
 * error. The free functions below route each method and getter to the BinRecordWriter held in the
 * object. Bad payloads and out-of-range frame fields are handed to the core writer's refuse, and
 * the call returns None; config encoding errors propagate.
 */
#include "writer.hpp"

#include "config_codec.hpp"
#include "core/recording/record_writer.hpp"
#include "core/recording/recording_format.hpp"
#include "core/wall_clock.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/fastcall.hpp"
#include "pyglue/native_object.hpp"
#include "pyglue/native_type.hpp"
#include "pyglue/sdk_log.hpp"
#include "python_bytes.hpp"

#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace sensor::quillet {

namespace py = pybind11;

namespace {

using core::recording::FileSink;
using core::recording::RecordWriter;

// When flush_interval is absent, writer_init uses kDefaultFlushInterval, which the module also
// exports as _DEFAULT_FLUSH_INTERVAL.
constexpr glue::Constructor<2> kConstructor{
    "BinRecordWriter",
    {"path", "flush_interval=64"},
    "Thread-safe writer of one .bin recording; write failures disable it with one error line."};

std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

std::string repr_of(py::handle value) { return py::repr(value).cast<std::string>(); }

// Busy becomes BlockingIOError(errno, message, path). A failed Directory step names the directory
// the sink reports, decoded with the file-system encoding. Every other step names the path
// argument as the error's filename.
[[noreturn]] void raise_open_failure(const FileSink::Opened& opened, py::handle path) {
  if (opened.failed_step == FileSink::Step::Busy) {
    glue::raise_error(PyExc_BlockingIOError,
                      py::make_tuple(opened.error, "recording is already open for writing", path));
  }
  py::object filename = py::reinterpret_borrow<py::object>(path);
  if (opened.failed_step == FileSink::Step::Directory) {
    filename = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefaultAndSize(
        opened.failed_path.data(), static_cast<Py_ssize_t>(opened.failed_path.size())));
    // Decoding can fail and leave a Python error set; that error is raised as it is.
    if (!filename) throw py::error_already_set();
  }
  glue::raise_os_error(opened.error, filename);
}

// The state of one BinRecordWriter object.
class BinRecordWriter {
 public:
  // Both forms of the path call into Python, so they are computed with the GIL held; only the open
  // itself runs without it.
  BinRecordWriter(py::str path, std::int64_t flush_interval) : path_(std::move(path)) {
    const std::string file_path = file_system_path(path_);
    const std::string log_path = path_text(path_);
    FileSink::Opened opened;
    {
      glue::ReleasedGil released;
      opened = FileSink::open(file_path);
    }
    if (!opened.sink) raise_open_failure(opened, path_);
    const std::uint64_t header_ts = core::record_time_ms();
    // This release lasts until the constructor returns, so RecordWriter is built without the GIL;
    // no line after this one may touch Python objects.
    glue::ReleasedGil released;
    writer_ =
        std::make_unique<RecordWriter>(std::move(opened.sink), log_path, flush_interval, &sdklog::sink(), header_ts);
  }

  ~BinRecordWriter() {
    // Handing buffered bytes to the file may block; while the interpreter
    // finalises no other thread may take the GIL, so it is kept then.
    if (!glue::host_usable()) {
      writer_.reset();
      return;
    }
    glue::ReleasedGil released;
    writer_.reset();
  }

  BinRecordWriter(const BinRecordWriter&) = delete;
  BinRecordWriter& operator=(const BinRecordWriter&) = delete;

  // A missing or None ts_ms stamps the record now. For example, record_type 300 fails the 0..255
  // check: it is refused with "record type 300 is outside 0..255", nothing is written and None is
  // returned.
  py::object write_record(py::handle record_type, py::handle payload, py::handle ts_ms) {
    std::uint8_t type = 0;
    if (!integer_in_range<std::uint8_t>(record_type, 255, type, "record type")) return py::none();
    std::uint64_t ts = 0;
    if (!ts_ms || ts_ms.is_none()) {
      ts = core::record_time_ms();
    } else if (!integer_in_range<std::uint64_t>(ts_ms, std::numeric_limits<std::uint64_t>::max(), ts, "timestamp")) {
      return py::none();
    }
    return write(type, ts, payload);
  }

  py::object write_data(py::handle data) { return write(core::recording::kRecordData, core::record_time_ms(), data); }

  py::object write_config(py::handle config) {
    // Encoding errors reach the caller and leave the writer as it was.
    const py::bytes payload = encode_config_map(config);
    return write(core::recording::kRecordConfig, core::record_time_ms(), payload);
  }

  void flush() {
    glue::ReleasedGil released;
    writer_->flush();
  }

  void close() {
    glue::ReleasedGil released;
    writer_->close();
  }

  const py::str& path() const { return path_; }
  bool failed() const { return writer_->failed(); }
  std::uint64_t flush_interval() const { return writer_->flush_interval(); }

  // Each getter below calls state() on its own, so _count and _offset read one after the other can
  // come from different moments.
  core::recording::WriterState state() const {
    glue::ReleasedGil released;
    return writer_->state();
  }

 private:
  // Every write goes through here. The payload's buffer stays held, so a bytearray cannot be
  // resized, while the core reads it without the GIL. Returns the frame offset from the core, or
  // None when the core wrote nothing.
  py::object write(std::uint8_t record_type, std::uint64_t ts_ms, py::handle payload) {
    const std::optional<ByteView> view = ByteView::of(payload);
    if (!view) {
      refuse("payload must be a bytes-like object, not " + type_name(payload));
      return py::none();
    }
    std::optional<std::uint64_t> offset;
    {
      glue::ReleasedGil released;
      offset = writer_->write_record(record_type, ts_ms, view->bytes());
    }
    return offset ? py::object(py::int_(*offset)) : py::object(py::none());
  }

  // A frame field's value: an integer from 0 to `max`; otherwise the call is refused.
  template <typename T>
  bool integer_in_range(py::handle value, T max, T& out, const char* what) {
    // PyIndex_Check accepts int and objects with __index__ but not float, so 1.0 is refused here
    // rather than truncated.
    if (!PyIndex_Check(value.ptr())) {
      refuse(std::string(what) + " must be an integer, not " + type_name(value));
      return false;
    }
    // PyNumber_Index can still raise from a user-defined __index__; that error reaches the caller
    // instead of being refused.
    const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    const unsigned long long number = PyLong_AsUnsignedLongLong(index.ptr());
    // A result of -1 with an error set means the value was negative or above 2**64-1. The error is
    // dropped, and the value is refused below just like one above max.
    if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
    } else if (number <= max) {
      out = static_cast<T>(number);
      return true;
    }
    // For example, a timestamp of -5 gives "timestamp -5 is outside 0..18446744073709551615".
    refuse(std::string(what) + " " + repr_of(index) + " is outside 0.." + std::to_string(max));
    return false;
  }

  // The reason goes to the core writer, with the GIL released for that call.
  void refuse(const std::string& reason) {
    glue::ReleasedGil released;
    writer_->refuse(reason);
  }

  py::str path_;
  std::unique_ptr<RecordWriter> writer_;
};

BinRecordWriter& writer_of(PyObject* self) { return glue::value_of<BinRecordWriter>(self); }

py::object optional_int(const std::optional<std::uint64_t>& value) {
  return value ? py::object(py::int_(*value)) : py::object(py::none());
}

// The -1 handed to glue::guarded is the failure value of tp_init.
int writer_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return glue::guarded<int>(-1, [&] {
    const auto [path, flush_interval] = glue::bind_arguments<2>(kConstructor.signature(), args, kwargs);
    // Values outside int64 are clamped: 10**30 becomes INT64_MAX and -10**30 becomes 1. Values
    // within int64, including zero and negatives, pass to RecordWriter unchanged.
    std::int64_t interval = static_cast<std::int64_t>(core::recording::kDefaultFlushInterval);
    if (flush_interval) {
      const py::int_ number = glue::host_int(flush_interval, "flush_interval");
      int overflow = 0;
      interval = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
      if (overflow != 0) interval = overflow > 0 ? std::numeric_limits<std::int64_t>::max() : 1;
    }
    // The path is checked after flush_interval, so when both are wrong the interval's error is the
    // one reported.
    const py::str text = glue::exact_str(path, "path");
    glue::initialise<BinRecordWriter>(self, [&] { return std::make_unique<BinRecordWriter>(text, interval); });
    return 0;
  });
}

py::object write_record(PyObject* self, glue::Arguments<3> arguments) {
  const auto [record_type, payload, ts_ms] = arguments;
  return writer_of(self).write_record(record_type, payload, ts_ms);
}

py::object write_data(PyObject* self, glue::Arguments<1> arguments) {
  const auto [data] = arguments;
  return writer_of(self).write_data(data);
}

py::object write_config(PyObject* self, glue::Arguments<1> arguments) {
  const auto [config] = arguments;
  return writer_of(self).write_config(config);
}

py::object flush_records(PyObject* self, glue::Arguments<0>) {
  writer_of(self).flush();
  return py::none();
}

py::object close_file(PyObject* self, glue::Arguments<0>) {
  writer_of(self).close();
  return py::none();
}

py::object path(PyObject* self) { return writer_of(self).path(); }
py::object failed(PyObject* self) { return py::bool_(writer_of(self).failed()); }
py::object flush_interval(PyObject* self) { return py::int_(writer_of(self).flush_interval()); }
py::object count(PyObject* self) { return py::int_(writer_of(self).state().count); }
py::object offset(PyObject* self) { return py::int_(writer_of(self).state().offset); }
py::object first_data_ts(PyObject* self) { return optional_int(writer_of(self).state().first_data_ts); }
py::object last_data_ts(PyObject* self) { return optional_int(writer_of(self).state().last_data_ts); }

PyMethodDef kMethods[] = {
    glue::declare_method<&write_record>(
        "write_record", {"record_type", "payload", "ts_ms=None"},
        "Appends one record; the offset of its frame, or None when nothing was written."),
    glue::declare_method<&write_data>("write_data", {"data"},
                                      "Appends one DATA record stamped now; its offset or None."),
    glue::declare_method<&write_config>("write_config", {"config"},
                                        "Appends the configuration record of a replay-configuration map."),
    glue::declare_method<&flush_records>("flush", "Hands buffered records to the operating system."),
    glue::declare_method<&close_file>(
        "close", "Back-fills the header with the first and last DATA timestamps and closes the file."),
    glue::kRefusePickling,
    {nullptr, nullptr, 0, nullptr},
};

// path and failed appear twice, under public and underscore names, with the same getter behind
// each pair; the other fields have underscore names only.
PyGetSetDef kAttributes[] = {
    glue::getter<&path>("path"),
    glue::getter<&failed>("failed"),
    glue::getter<&path>("_path"),
    glue::getter<&failed>("_failed"),
    glue::getter<&flush_interval>("_flush_interval"),
    glue::getter<&count>("_count"),
    glue::getter<&offset>("_offset"),
    glue::getter<&first_data_ts>("_first_data_ts"),
    glue::getter<&last_data_ts>("_last_data_ts"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_init, reinterpret_cast<void*>(writer_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(glue::destroy_native<BinRecordWriter>)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kAttributes},
    {Py_tp_members, glue::native_members<BinRecordWriter>},
    {Py_tp_doc, const_cast<char*>(kConstructor.type_doc())},
    {0, nullptr},
};

// Holds a str only: no reference cycle can pass through it, so it stays out of the collector.
PyType_Spec kSpec = {"sensor.quillet.BinRecordWriter", sizeof(glue::NativeObject<BinRecordWriter>), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, kSlots};

}  // namespace

// Unlike the reader's iterator type, this type is not kept in a global, and Python code may
// instantiate it directly.
void add_writer(py::module_& module) { glue::add_type(module, kSpec, "BinRecordWriter"); }

}  // namespace sensor::quillet
