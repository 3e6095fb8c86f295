#include "data_pipe.hpp"

#include <cerrno>
#include <cstdint>
#include <span>

#include "core/worker/pipe_message.hpp"
#include "host.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/exit_safe.hpp"

namespace sensor::tarnik {

namespace {

using Clock = std::chrono::steady_clock;
using core::worker::PipeWrite;

// While nothing of a message is written, the stop is looked at this often.
constexpr std::chrono::milliseconds kStopLook{100};

PyObject* kept(py::object object) { return object.release().ptr(); }

// A call made on the way out of put(), whose failure must not stop that way: it is dropped.
void call_quietly(PyObject* callable) noexcept {
  try {
    glue::call(callable);
  } catch (const std::exception&) {
  }
}

// A bytes-like object's bytes, held while they are written. The GIL is held.
struct HeldBytes {
  explicit HeldBytes(py::handle object) {
    if (PyObject_GetBuffer(object.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  }
  ~HeldBytes() { PyBuffer_Release(&view); }
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;
  std::span<const std::uint8_t> bytes() const {
    return {static_cast<const std::uint8_t*>(view.buf), static_cast<std::size_t>(view.len)};
  }
  Py_buffer view{};
};

}  // namespace

DataPipe::DataPipe(py::handle queue) {
  const py::object semaphore = glue::get_attribute(queue, "_sem");
  const py::object writer = glue::get_attribute(queue, "_writer");
  fd_ = glue::call_method(writer, "fileno").cast<int>();
  acquire_slot_ = kept(glue::get_attribute(semaphore, "acquire"));
  release_slot_ = kept(glue::get_attribute(semaphore, "release"));
  // Bound once, as the semaphore's are: each message takes the lock.
  if (const py::object lock = glue::get_attribute(queue, "_wlock"); !lock.is_none()) {
    lock_acquire_ = kept(glue::get_attribute(lock, "acquire"));
    lock_release_ = kept(glue::get_attribute(lock, "release"));
  }
  dumps_ = kept(host().dumps);
  writer_ = kept(writer);
}

void DataPipe::release() noexcept {
  for (PyObject** part : {&acquire_slot_, &release_slot_, &lock_acquire_, &lock_release_, &dumps_, &writer_})
    Py_CLEAR(*part);
}

namespace {

// The slot of a message: given back unless the message went out.
struct Slot {
  PyObject* release;
  bool sent = false;
  ~Slot() {
    if (!sent) call_quietly(release);
  }
};

}  // namespace

PipeWrite DataPipe::write_pickled(py::handle message, bool wait, const std::function<PipeWrite(Bytes)>& write) {
  const py::object pickled = glue::call(dumps_, message);
  const HeldBytes held(pickled);
  const bool locked = lock_acquire_ != nullptr;
  if (locked && !glue::truth(glue::call(lock_acquire_, wait))) return PipeWrite::NotStarted;
  struct Unlock {
    PyObject* release;
    bool locked;
    ~Unlock() {
      if (locked) call_quietly(release);
    }
  } unlock{lock_release_, locked};
  const PipeWrite written = write(held.bytes());
  if (written == PipeWrite::Broken) glue::raise_os_error(errno, py::handle());  // no file: the data queue's pipe
  return written;
}

bool DataPipe::put(py::handle message, bool block, double timeout, std::stop_token stop) {
  if (!glue::truth(glue::call(acquire_slot_, block, timeout))) return false;
  Slot slot{release_slot_};
  // A publisher's write holds the pipe only for a moment: that is no want of room, even without `block`.
  std::unique_lock writing(writing_, std::try_to_lock);
  if (!writing.owns_lock()) {
    glue::without_gil([&] { writing.try_lock_for(std::chrono::duration<double>(timeout)); });
  }
  if (!writing.owns_lock() || handed_over_) return false;
  slot.sent =
      write_pickled(message, true, [&](Bytes bytes) {
        return glue::without_gil([&] {
          return core::worker::write_pipe_message(fd_, bytes, [&stop] { return stop.stop_requested(); }, kStopLook);
        });
      }) == PipeWrite::Sent;
  return slot.sent;
}

bool DataPipe::put_now(py::handle message, const std::function<bool()>& nothing_ahead) {
  std::unique_lock writing(writing_, std::try_to_lock);
  if (!writing.owns_lock() || handed_over_ || !nothing_ahead()) return false;
  if (!glue::truth(glue::call(acquire_slot_, false))) return false;
  Slot slot{release_slot_};
  try {
    // With the GIL: the write takes no wait.
    slot.sent = write_pickled(message, false, [&](Bytes bytes) {
                  return core::worker::write_pipe_message_now(fd_, bytes);
                }) == PipeWrite::Sent;
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    return false;  // the mover meets the same failure and reports it
  }
  return slot.sent;
}

bool DataPipe::hand_over(Clock::time_point deadline) {
  const bool taken = writing_.try_lock() || glue::without_gil([&] { return writing_.try_lock_until(deadline); });
  if (!taken) return false;
  // Held for good: no message of the mover follows the queue's own.
  handed_over_ = true;
  return true;
}

}  // namespace sensor::tarnik
