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

py::object DataPipe::pickle(py::handle message) const { return glue::call(dumps_, message); }

std::span<const std::uint8_t> DataPipe::bytes_of(py::handle pickled) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(pickled.ptr(), &data, &size) != 0) throw py::error_already_set();
  return {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)};
}

PipeWrite DataPipe::write_locked(Bytes pickled, bool wait, const std::function<PipeWrite(Bytes)>& write) {
  if (lock_acquire_ != nullptr && !glue::truth(glue::call(lock_acquire_, wait))) return PipeWrite::NotStarted;
  // A begun message keeps the queue's lock until its rest is written.
  struct Unlock {
    DataPipe& pipe;
    ~Unlock() {
      if (pipe.rest_.empty()) pipe.unlock_queue();
    }
  } unlock{*this};
  const PipeWrite written = write(pickled);
  if (written == PipeWrite::Broken) {
    const int error = errno;
    rest_.clear();
    glue::raise_os_error(error, py::handle());  // no file: the data queue's pipe
  }
  return written;
}

void DataPipe::unlock_queue() noexcept {
  if (lock_release_ != nullptr) call_quietly(lock_release_);
}

bool DataPipe::write_rest_at_once() {
  if (rest_.empty()) return true;
  const PipeWrite written = core::worker::write_pipe_rest(fd_, rest_, [] { return true; }, kStopLook);
  if (written == PipeWrite::Begun) return false;
  const int error = errno;
  rest_.clear();
  unlock_queue();
  if (written == PipeWrite::Broken) glue::raise_os_error(error, py::handle());
  return true;
}

bool DataPipe::put(Bytes pickled, bool block, double timeout, std::stop_token stop) {
  if (!glue::truth(glue::call(acquire_slot_, block, timeout))) return false;
  Slot slot{release_slot_};
  // A turn's write holds the pipe only for a moment: that is no want of room, even without `block`.
  std::unique_lock writing(writing_, std::try_to_lock);
  if (!writing.owns_lock()) {
    glue::without_gil([&] { writing.try_lock_for(std::chrono::duration<double>(timeout)); });
  }
  if (!writing.owns_lock() || handed_over_) return false;
  finish_begun_locked();
  slot.sent =
      write_locked(pickled, true, [&](Bytes bytes) {
        return glue::without_gil([&] {
          return core::worker::write_pipe_message(fd_, bytes, [&stop] { return stop.stop_requested(); }, kStopLook);
        });
      }) == PipeWrite::Sent;
  return slot.sent;
}

core::worker::AtOnce DataPipe::put_at_once(const std::function<Bytes()>& pickle) {
  using core::worker::AtOnce;
  std::unique_lock writing(writing_, std::try_to_lock);
  if (!writing.owns_lock() || handed_over_ || !write_rest_at_once()) return AtOnce::NoRoom;
  if (!glue::truth(glue::call(acquire_slot_, false))) return AtOnce::NoRoom;
  Slot slot{release_slot_};
  // With the GIL: nothing here waits. What the pipe does not take now is kept, pickled and framed, for the mover.
  const PipeWrite written = write_locked(
      pickle(), false, [&](Bytes bytes) { return core::worker::write_pipe_message_part(fd_, bytes, rest_); });
  if (rest_.empty() && written != PipeWrite::Sent) return AtOnce::NoRoom;  // the queue's lock was taken
  slot.sent = true;
  return rest_.empty() ? AtOnce::Sent : AtOnce::Begun;
}

void DataPipe::finish_begun() {
  // Only the hand-over holds the pipe past a moment, and it sees to the rest itself.
  const std::unique_lock writing(writing_, std::try_to_lock);
  if (writing.owns_lock()) finish_begun_locked();
}

void DataPipe::finish_begun_locked() {
  if (rest_.empty() || handed_over_) return;
  // Begun, a message is finished however long the reader takes: half of it would leave the reader waiting.
  const PipeWrite written =
      glue::without_gil([&] { return core::worker::write_pipe_rest(fd_, rest_, [] { return false; }, kStopLook); });
  const int error = errno;
  rest_.clear();
  unlock_queue();
  if (written == PipeWrite::Broken) glue::raise_os_error(error, py::handle());
}

bool DataPipe::hand_over(Clock::time_point deadline) {
  const bool taken = writing_.try_lock() || glue::without_gil([&] { return writing_.try_lock_until(deadline); });
  if (!taken) return false;
  std::unique_lock writing(writing_, std::adopt_lock);
  if (!rest_.empty()) {
    const PipeWrite written = glue::without_gil(
        [&] { return core::worker::write_pipe_rest(fd_, rest_, [&] { return Clock::now() >= deadline; }, kStopLook); });
    if (written == PipeWrite::Begun) return false;  // half a message in the pipe: the queue's put must not follow
    rest_.clear();
    unlock_queue();
    if (written == PipeWrite::Broken) return false;
  }
  // Held for good: no message of this pipe follows the queue's own.
  writing.release();
  handed_over_ = true;
  return true;
}

}  // namespace sensor::tarnik
