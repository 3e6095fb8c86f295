#include "readers.hpp"

#include "config_codec.hpp"
#include "core/recording/byte_source.hpp"
#include "core/recording/record_reader.hpp"
#include "core/recording/recording_format.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/fastcall.hpp"
#include "pyglue/native_object.hpp"
#include "pyglue/native_type.hpp"
#include "pyglue/unlocked_fd_source.hpp"
#include "python_bytes.hpp"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace sensor::quillet {

namespace py = pybind11;

namespace {

using core::recording::Frame;
using core::recording::kFrameSize;
using core::recording::kMaxRecordLength;
using core::recording::ReadStep;
using core::recording::Record;
using core::recording::RecordReader;
using glue::Signature;

// Opens a recording for reading. Non-blocking, so that a FIFO or a device
// cannot hang the caller: such a file without data ends or fails at once.
int open_recording(const std::string& file_path, py::handle path) {
  int fd = -1;
  int error = 0;
  {
    glue::ReleasedGil released;
    fd = ::open(file_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat status{};
    if (fd < 0) {
      error = errno;
    } else if (::fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
      error = S_ISDIR(status.st_mode) ? EISDIR : errno;
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) glue::raise_os_error(error, path);
  return fd;
}

py::tuple record_tuple(std::uint8_t record_type, std::uint64_t ts_ms, py::object payload) {
  return py::make_tuple(py::int_(record_type), py::int_(ts_ms), std::move(payload));
}

py::bytes bytes_of(std::span<const std::uint8_t> payload) {
  return py::bytes(reinterpret_cast<const char*>(payload.data()), payload.size());
}

// The lazy sequence of iter_bin_records: opens its file at the first request
// and closes it at the end, on an error, on close() and when discarded.
class BinRecordIterator {
 public:
  explicit BinRecordIterator(py::str path) : path_(std::move(path)) {}
  BinRecordIterator(const BinRecordIterator&) = delete;
  BinRecordIterator& operator=(const BinRecordIterator&) = delete;
  ~BinRecordIterator() { close_file(); }

  // The next record; nothing at the end. Errors of opening or reading are raised.
  std::optional<py::tuple> advance() {
    if (state_ == State::Ended) return std::nullopt;
    const Busy busy(*this);
    if (state_ == State::Created) {
      state_ = State::Ended;  // an opening error ends the sequence too
      // A path the system cannot take (an embedded NUL) fails here, like any opening.
      fd_ = open_recording(file_system_path(path_), path_);
      source_ = std::make_unique<glue::UnlockedFdSource>(fd_);
      reader_ = std::make_unique<RecordReader>(*source_);
      state_ = State::Reading;
    }
    Record record;
    switch (reader_->next(record)) {
      case ReadStep::Record: return record_tuple(record.record_type, record.ts_ms, bytes_of(record.payload));
      case ReadStep::End: close_file(); return std::nullopt;
      case ReadStep::Error: {
        const int error = reader_->error();
        close_file();
        glue::raise_os_error(error, path_);
      }
    }
    return std::nullopt;
  }

  void close() {
    if (busy_) glue::raise_error(PyExc_ValueError, "generator already executing");
    close_file();
  }

 private:
  enum class State { Created, Reading, Ended };

  // The GIL is released during reads: a second thread must not enter meanwhile.
  class Busy {
   public:
    explicit Busy(BinRecordIterator& owner) : owner_(owner) {
      if (owner_.busy_) glue::raise_error(PyExc_ValueError, "generator already executing");
      owner_.busy_ = true;
    }
    ~Busy() { owner_.busy_ = false; }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    BinRecordIterator& owner_;
  };

  void close_file() noexcept {
    reader_.reset();
    source_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    state_ = State::Ended;
  }

  py::str path_;
  State state_ = State::Created;
  bool busy_ = false;
  int fd_ = -1;
  std::unique_ptr<glue::UnlockedFdSource> source_;
  std::unique_ptr<RecordReader> reader_;
};

PyObject* g_iterator_type = nullptr;  // BinRecordIterator, made once with the module

py::object iter_bin_records(glue::Arguments<1> arguments) {
  const auto [path] = arguments;
  return glue::make_native(g_iterator_type, std::make_unique<BinRecordIterator>(glue::exact_str(path, "path")));
}

BinRecordIterator& iterator_of(PyObject* self) { return glue::value_of<BinRecordIterator>(self); }

// tp_iternext: null without an error at the end.
PyObject* next_record(PyObject* self) {
  return glue::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    std::optional<py::tuple> record = iterator_of(self).advance();
    return record ? record->release().ptr() : nullptr;
  });
}

py::object close_records(PyObject* self) {
  iterator_of(self).close();
  return py::none();
}

py::object enter_records(PyObject* self) { return py::reinterpret_borrow<py::object>(self); }

py::object exit_records(PyObject* self, glue::Arguments<3>) {
  iterator_of(self).close();
  return py::bool_(false);
}

PyMethodDef kIteratorMethods[] = {
    glue::declare_method<&close_records>("close", "Closes the file; the sequence ends."),
    glue::declare_method<&enter_records>("__enter__", ""),
    glue::declare_method<&exit_records>("__exit__", {"exc_type=None", "exc=None", "tb=None"}, "Closes the file."),
    glue::kRefusePickling,
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kIteratorSlots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(next_record)},
    {Py_tp_dealloc, reinterpret_cast<void*>(glue::destroy_native<BinRecordIterator>)},
    {Py_tp_methods, kIteratorMethods},
    {Py_tp_members, glue::native_members<BinRecordIterator>},
    {Py_tp_doc, const_cast<char*>("The records of a recording as (record_type, ts_ms, payload), read lazily.")},
    {0, nullptr},
};

// Made by iter_bin_records only. Holds a str and a file: it stays out of the collector.
PyType_Spec kIteratorSpec = {"sensor.quillet.BinRecordIterator", sizeof(glue::NativeObject<BinRecordIterator>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                             kIteratorSlots};

// Ordinary errors become None; interrupts and exits pass.
py::object none_on_error() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  PyErr_Clear();
  return py::none();
}

// f.read(count) when it gives exactly `count` bytes as a bytes object.
std::optional<py::bytes> read_exactly(py::handle f, std::uint64_t count) {
  py::object data = glue::call_method(f, "read", py::int_(count));
  if (!PyBytes_Check(data.ptr()) || static_cast<std::uint64_t>(PyBytes_GET_SIZE(data.ptr())) != count) {
    return std::nullopt;
  }
  return py::reinterpret_steal<py::bytes>(data.release());
}

py::object read_record_at(py::handle f, py::handle offset) {
  glue::call_method(f, "seek", offset);
  const std::optional<py::bytes> frame_bytes = read_exactly(f, kFrameSize);
  if (!frame_bytes) return py::none();
  const auto* raw = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(frame_bytes->ptr()));
  const Frame frame = core::recording::decode_frame(std::span<const std::uint8_t, kFrameSize>(raw, kFrameSize));
  if (frame.length > kMaxRecordLength) return py::none();
  std::optional<py::bytes> payload = read_exactly(f, frame.length);
  if (!payload) return py::none();
  return record_tuple(frame.record_type, frame.ts_ms, std::move(*payload));
}

py::object read_bin_record_at(glue::Arguments<2> arguments) {
  const auto [f, offset] = arguments;
  py::int_ position;
  try {
    // A value that is no number is the one failure that reaches the caller.
    position = glue::host_int(offset, "offset");
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_OverflowError)) throw;
    return py::none();  // NaN or an infinity: a number, but no offset
  }
  try {
    return read_record_at(f, position);
  } catch (py::error_already_set& error) {
    error.restore();
    return none_on_error();
  }
}

py::object read_bin_config(glue::Arguments<1> arguments) {
  const auto [path] = arguments;
  const py::str text = glue::exact_str(path, "path");
  try {
    BinRecordIterator records(text);
    while (std::optional<py::tuple> record = records.advance()) {
      if ((*record)[0].cast<int>() == core::recording::kRecordConfig) return decode_config_payload((*record)[2]);
    }
    return py::none();
  } catch (py::error_already_set& error) {
    error.restore();
    return none_on_error();
  }
}

}  // namespace

void add_readers(py::module_& module) {
  g_iterator_type = glue::add_type(module, kIteratorSpec, "BinRecordIterator").release().ptr();  // kept for the process
  glue::def_function<&iter_bin_records>(module, "iter_bin_records", {"path"},
                                        "The records of a recording, in file order, as (record_type, ts_ms, payload).");
  glue::def_function<&read_bin_record_at>(module, "read_bin_record_at", {"f", "offset"},
                                          "The record whose frame starts at offset of the open file f, or None.");
  glue::def_function<&read_bin_config>(module, "read_bin_config", {"path"},
                                       "The decoded first configuration record of a recording, or None.");
}

}  // namespace sensor::quillet
