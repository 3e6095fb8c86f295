/*
 * Takes one message per take() off a worker queue's pipe. The PipeReader is filled, under the
 * queue's reader lock, only when it holds no whole message. Each whole message then frees one slot
 * of the queue's semaphore. It then becomes a record batch or, failing that, the result of
 * pickle.loads.
 */
#include "queue_reader.hpp"

#include <cerrno>

#include "pyglue/arguments.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/forced_unwind.hpp"

namespace sensor::dorvalt {

namespace {

namespace worker = core::worker;

[[noreturn]] void raise_read_failure(worker::PipeRead read) {
  // Ended means the writer is gone with no partial message. Otherwise errno 0 marks an end in the
  // middle of a message, and any other errno is the pipe's own failure.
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

std::optional<py::object> QueueReader::take() {
  if (!pipe_.holds_message()) {
    if (lock_acquire_) glue::call(lock_acquire_);
    // The loop found the pipe readable: the read takes what is there without a wait, so the GIL stays.
    const worker::PipeRead read = pipe_.read_from(fd_);
    // Calling the lock's release runs Python code that may change errno, so errno is kept here and
    // put back before the failure is raised.
    const int read_error = errno;
    if (lock_release_) glue::call(lock_release_);
    if (read != worker::PipeRead::Message) {
      errno = read_error;
      raise_read_failure(read);
    }
  }
  const std::optional<std::span<const std::uint8_t>> message = pipe_.next();
  if (!message) return std::nullopt;
  glue::call(slot_release_);
  if (std::optional<py::object> batch = record_batches_.message_of(*message)) return batch;
  const py::object bytes = py::reinterpret_steal<py::object>(PyBytes_FromStringAndSize(
      reinterpret_cast<const char*>(message->data()), static_cast<Py_ssize_t>(message->size())));
  if (!bytes) throw py::error_already_set();
  return glue::call(loads_, bytes);
}

}  // namespace sensor::dorvalt
