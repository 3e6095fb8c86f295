#include "queue_reader.hpp"

#include <cerrno>
#include <optional>

#include "core/worker/pipe_message.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/forced_unwind.hpp"

namespace sensor::dorvalt {

namespace {

namespace worker = core::worker;

// The bytes a length may take: 4, or 4 and 8 more.
constexpr std::size_t kLongestLength = 12;
// A buffer kept for the next message holds at most this much.
constexpr std::size_t kKeptBuffer = std::size_t{1} << 20;

// Runs `read` with the GIL while the pipe holds `needed` bytes, which the read takes without a wait;
// otherwise without it.
template <typename Read>
decltype(auto) read_holding_gil_if_there(int fd, std::size_t needed, Read&& read) {
  const std::optional<std::size_t> unread = worker::pipe_unread(fd);
  if (unread && *unread >= needed) return read();
  return glue::without_gil(read);
}

[[noreturn]] void raise_read_failure(worker::PipeRead read) {
  if (read == worker::PipeRead::Ended) glue::raise_error(PyExc_EOFError, "");
  if (errno == 0) glue::raise_error(PyExc_OSError, "got end of file during message");
  glue::raise_os_error(errno, py::handle());
}

}  // namespace

QueueReader::QueueReader(py::handle queue)
    : fd_(glue::call_method(glue::get_attribute(queue, "_reader"), "fileno").cast<int>()),
      slot_release_(glue::get_attribute(glue::get_attribute(queue, "_sem"), "release")),
      loads_(glue::get_attribute(glue::import_module("pickle"), "loads")) {
  if (const py::object lock = glue::get_attribute(queue, "_rlock"); !lock.is_none()) {
    lock_acquire_ = glue::get_attribute(lock, "acquire");
    lock_release_ = glue::get_attribute(lock, "release");
  }
}

py::object QueueReader::get() {
  if (lock_acquire_) glue::call(lock_acquire_);
  worker::PipeRead read = worker::PipeRead::Broken;
  try {
    const worker::PipeLength length =
        read_holding_gil_if_there(fd_, kLongestLength, [this] { return worker::read_pipe_length(fd_); });
    read = length.read;
    if (read == worker::PipeRead::Message) {
      read = read_holding_gil_if_there(fd_, length.size,
                                       [&] { return worker::read_pipe_payload(fd_, length.size, payload_); });
    }
  }
  SENSOR_PASS_FORCED_UNWIND catch (...) {
    if (lock_release_) glue::call(lock_release_);
    throw;
  }
  const int read_error = errno;
  if (lock_release_) glue::call(lock_release_);
  if (read != worker::PipeRead::Message) {
    errno = read_error;
    raise_read_failure(read);
  }
  glue::call(slot_release_);
  const py::object bytes = py::reinterpret_steal<py::object>(PyBytes_FromStringAndSize(
      reinterpret_cast<const char*>(payload_.data()), static_cast<Py_ssize_t>(payload_.size())));
  if (!bytes) throw py::error_already_set();
  if (payload_.capacity() > kKeptBuffer) std::vector<std::uint8_t>().swap(payload_);
  return glue::call(loads_, bytes);
}

}  // namespace sensor::dorvalt
