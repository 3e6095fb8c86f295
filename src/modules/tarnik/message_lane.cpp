/*
 * Implements the _MessageLane Python type. A MessageLane owns the four ends of two pipes: a data
 * pipe that carries framed pickles, and a returns pipe. Its LaneWriter is made only when both ends
 * of the writing side are present, and its LaneReader only when both ends of the reading side are.
 * put pickles and frames the item, then writes under writing_ with the GIL given up, retrying in
 * slices until its limit. get polls the data end between calls to take. A lane made in this
 * process holds all four ends; __reduce__ passes a child only its side's two, and
 * _message_lane_end rebuilds a lane from those.
 */
#include "message_lane.hpp"

#include <poll.h>

#include <cerrno>
#include <utility>

#include "core/worker/record_frame.hpp"
#include "host.hpp"
#include "pipe_ends.hpp"
#include "pipe_surface.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/native_object.hpp"
#include "pyglue/native_type.hpp"
#include "pyglue/queue_waits.hpp"

namespace sensor::tarnik {

namespace {

namespace worker = core::worker;
using Start = worker::LaneWriter::Start;
using Finish = worker::LaneWriter::Finish;

// Names the lane in the ValueError and OSError texts raised when an end is closed or broken.
constexpr const char* kLane = "the message lane";

// Rounds the time left up to whole milliseconds, with anything negative counted as zero. For
// example, 1 ns gives 1 ms, so a wait is never zero while time remains, and -5 ms gives 0, which
// tells the caller the slice is over.
std::chrono::milliseconds in_millis(std::chrono::nanoseconds span) {
  return std::chrono::ceil<std::chrono::milliseconds>(std::max(span, std::chrono::nanoseconds(0)));
}

// A view into the buffer of the bytes object, valid only while that object lives; put keeps
// `pickle` alive for the whole call.
std::span<const std::uint8_t> bytes_of(const py::object& bytes) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) != 0) throw py::error_already_set();
  return {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)};
}

}  // namespace

// The reading side and the writing side each need both of their ends. A child's lane holds the
// ends of one side only, so it gets only a reader or only a writer.
MessageLane::MessageLane(std::size_t bound, bool child_writes, Ends ends)
    : bound_(bound), child_writes_(child_writes), ends_(ends) {
  if (ends_.data_write >= 0 && ends_.returns_read >= 0) {
    out_ = std::make_shared<Writer>(ends_.data_write, ends_.returns_read, bound_);
  }
  if (ends_.data_read >= 0 && ends_.returns_write >= 0) in_.emplace(ends_.data_read, ends_.returns_write);
}

// Closes whatever ends the lane still holds, including those of a side that never had a reader or
// writer.
MessageLane::~MessageLane() {
  for (int* end : {&ends_.data_read, &ends_.data_write, &ends_.returns_read, &ends_.returns_write}) {
    pipe_ends::close(*end);
  }
}

// The item is pickled and framed once, before any wait, so a message that is too long is refused
// with ValueError before a byte is written.
void MessageLane::put(py::handle item, std::optional<std::chrono::nanoseconds> limit) {
  const py::object pickle = glue::call(host().dumps, item);
  worker::RecordFrameWriter framer;
  const std::optional<std::span<const std::uint8_t>> frame = framer.pickled(bytes_of(pickle));
  if (!frame) glue::raise_error(PyExc_ValueError, "a message too long for the message lane");
  // `id` ties a frame that the pipe took only in part to the finish call that sends the rest.
  std::uint64_t id = 0;
  Start started = Start::NoRoom;
  int error = 0;
  bool closed = false;
  // Each attempt writes under the writers' turn and waits outside it, for what held the message back.
  const bool went = glue::retry_in_slices(limit, [&](std::chrono::nanoseconds slice) {
    return glue::without_gil([&] {
      const auto deadline = std::chrono::steady_clock::now() + slice;
      for (;;) {
        // Each attempt copies out_ under the lock. If close_writer resets out_ meanwhile, this
        // writer keeps waiting on its own reference and finds out_ empty at its next attempt.
        std::shared_ptr<Writer> writing;
        {
          const std::lock_guard turn(writing_);
          writing = out_;
          closed = !writing;
          if (closed) return true;
          started = writing->start(*frame, id);
          // errno is saved while the lock is held, before any later call can change it.
          error = errno;
        }
        // Any outcome but NoPlace or NoRoom ends the attempts: Begun, Broken, or a frame written
        // whole. NoPlace waits for a place among the lane's messages, and NoRoom waits for room in
        // the pipe.
        if (started != Start::NoPlace && started != Start::NoRoom) return true;
        const std::chrono::milliseconds left = in_millis(deadline - std::chrono::steady_clock::now());
        // When the slice is used up, returning false lets retry_in_slices start another slice;
        // once the limit is spent, `went` is false.
        if (left.count() == 0) return false;
        if (started == Start::NoPlace) {
          writing->wait_for_place(left);
        } else {
          writing->wait_for_room(left);
        }
      }
    });
  });
  if (!went) glue::raise_queue_error("Full");
  if (closed) pipe_ends::raise_closed(kLane, "write end");
  if (started == Start::Broken) glue::raise_os_error(error, py::handle());
  // Only Begun leaves bytes of the frame unsent; every other outcome that gets this far wrote the
  // whole frame.
  if (started != Start::Begun) return;
  // Begun: the message is on its way, its rest goes before any other. Ctrl-C, or the lane's close, leaves the
  // rest to whoever writes next.
  Finish finished = Finish::Left;
  // There is no limit here: the rest of a begun frame goes however long it takes, a slice at a
  // time, until it is finished or the writer is closed.
  glue::retry_in_slices(std::nullopt, [&](std::chrono::nanoseconds slice) {
    return glue::without_gil([&] {
      std::shared_ptr<Writer> writing;
      {
        const std::lock_guard turn(writing_);
        writing = out_;
        // A writer closed by close_writer ends the wait with `finished` still Left, and no error
        // is raised for it.
        if (!writing) return true;
        finished = writing->finish(id);
        error = errno;
      }
      if (finished != Finish::Left) return true;
      writing->wait_for_room(in_millis(slice));
      return false;
    });
  });
  if (finished == Finish::Broken) glue::raise_os_error(error, py::handle());
}

// A frame held whole from an earlier read is returned without reading the pipe again.
std::optional<py::object> MessageLane::take() {
  if (!in_) pipe_ends::raise_closed(kLane, "read end");
  if (!in_->holds_frame()) {
    switch (in_->read()) {
      case worker::FrameRead::Bytes: break;
      case worker::FrameRead::Nothing: return std::nullopt;
      // The writer is gone: EOFError with an empty message.
      case worker::FrameRead::Ended: glue::raise_error(PyExc_EOFError, "");
      case worker::FrameRead::Broken: pipe_ends::raise_broken(errno, kLane);
    }
  }
  const std::optional<std::span<const std::uint8_t>> body = in_->next();
  // The read may have brought only part of a frame, which stays buffered until the next call.
  if (!body) return std::nullopt;
  if (worker::frame_kind(*body) != worker::FrameKind::Pickled) {
    glue::raise_error(PyExc_ValueError, "a frame of the message lane that is no message");
  }
  const std::span<const std::uint8_t> pickle = worker::pickle_of(*body);
  // Copies the pickle into a new bytes object, because the span points into the reader's own
  // buffer.
  PyObject* bytes =
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(pickle.data()), static_cast<Py_ssize_t>(pickle.size()));
  if (bytes == nullptr) throw py::error_already_set();
  return glue::call(host().loads, py::reinterpret_steal<py::object>(bytes));
}

// Each slice calls take, then polls the read end for up to the slice with the GIL given up, then
// calls take again. The result of poll is ignored, since take decides; data that is only part of a
// frame yields nothing, and the next slice tries again.
py::object MessageLane::get(std::optional<std::chrono::nanoseconds> limit) {
  std::optional<py::object> message;
  glue::retry_in_slices(limit, [&](std::chrono::nanoseconds slice) {
    message = take();
    if (message) return true;
    const int fd = reader();
    glue::without_gil([&] {
      pollfd readable{fd, POLLIN, 0};
      ::poll(&readable, 1, static_cast<int>(in_millis(slice).count()));
    });
    message = take();
    return message.has_value();
  });
  if (!message) glue::raise_queue_error("Empty");
  return std::move(*message);
}

// Only the writing side keeps this count, so a lane that holds only the reader raises ValueError
// here.
std::size_t MessageLane::in_flight() {
  const std::optional<std::size_t> count = glue::without_gil([&]() -> std::optional<std::size_t> {
    const std::lock_guard turn(writing_);
    if (!out_) return std::nullopt;
    return out_->in_flight();
  });
  if (!count) pipe_ends::raise_closed(kLane, "write end");
  return *count;
}

int MessageLane::reader() const {
  if (ends_.data_read < 0) pipe_ends::raise_closed(kLane, "read end");
  return ends_.data_read;
}

// For example, the result lane has child_writes set, so its child gets data_write and
// returns_read; the command lane's child gets data_read and returns_write.
std::pair<int, int> MessageLane::child_ends() const {
  const auto ends =
      child_writes_ ? std::pair(ends_.data_write, ends_.returns_read) : std::pair(ends_.data_read, ends_.returns_write);
  if (ends.first < 0 || ends.second < 0) pipe_ends::raise_closed(kLane, child_writes_ ? "write end" : "read end");
  return ends;
}

// Takes no lock, because the reader is a single thread.
void MessageLane::close_reader() noexcept {
  in_.reset();
  pipe_ends::close(ends_.data_read);
  pipe_ends::close(ends_.returns_write);
}

// Holding writing_ makes this wait for a writer that is in the middle of a write. A writer waiting
// outside the lock finds out_ empty at its next attempt.
void MessageLane::close_writer() {
  glue::without_gil([&] {
    const std::lock_guard turn(writing_);
    out_.reset();
    pipe_ends::close(ends_.data_write);
    pipe_ends::close(ends_.returns_read);
  });
}

namespace {

PyObject* g_lane_type = nullptr;  // made once with the module
PyObject* g_lane_end = nullptr;   // _message_lane_end, which a spawned child calls

MessageLane& value(PyObject* self) { return glue::value_of<MessageLane>(self); }

// For example, maxsize 10 gives 10, while -1 or 0 gives 0.
std::size_t bound_argument(py::handle maxsize) {
  const auto bound = glue::host_int64(maxsize, "maxsize");
  return bound > 0 ? static_cast<std::size_t>(bound) : 0;  // as queue.Queue: none
}

constexpr glue::Constructor<2> kConstructor{
    "_MessageLane",
    {"maxsize", "child_writes"},
    "A lane of messages between this process and a child it spawns, holding at most maxsize (0: any number) "
    "sent and not yet taken, with queue.Queue's put and get: new pipes, every end this process's. A child "
    "being spawned gets the ends of its side alone: the writer's when child_writes, else the reader's."};

// Makes both pipes, sizing the data pipe by lane_pipe_bytes(bound). If the returns pipe cannot be
// made, the data ends are closed before the error goes on, so no descriptor is left open;
// glue::guarded turns any error into -1.
int lane_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return glue::guarded<int>(-1, [&] {
    const auto [maxsize, child_writes] = glue::bind_arguments<2>(kConstructor.signature(), args, kwargs);
    const std::size_t bound = bound_argument(maxsize);
    const bool writes = glue::truth(child_writes);
    glue::initialise<MessageLane>(self, [&] {
      MessageLane::Ends ends;
      const auto data = pipe_ends::make(worker::lane_pipe_bytes(bound));
      ends.data_read = data[0];
      ends.data_write = data[1];
      try {
        const auto returns = pipe_ends::make();
        ends.returns_read = returns[0];
        ends.returns_write = returns[1];
      } catch (...) {
        pipe_ends::close(ends.data_read);
        pipe_ends::close(ends.data_write);
        throw;
      }
      return std::make_unique<MessageLane>(bound, writes, ends);
    });
    return 0;
  });
}

py::object put(PyObject* self, glue::Arguments<3> arguments) {
  const auto [item, block, timeout] = arguments;
  value(self).put(item, glue::queue_wait_limit(block, timeout));
  return py::none();
}

py::object put_nowait(PyObject* self, glue::Arguments<1> arguments) {
  const auto [item] = arguments;
  // A zero limit allows a single attempt, which raises queue.Full when the lane or the pipe has no
  // room.
  value(self).put(item, std::chrono::nanoseconds(0));
  return py::none();
}

py::object get(PyObject* self, glue::Arguments<2> arguments) {
  const auto [block, timeout] = arguments;
  return value(self).get(glue::queue_wait_limit(block, timeout));
}

py::object get_nowait(PyObject* self) { return value(self).get(std::chrono::nanoseconds(0)); }

struct Binding {
  static MessageLane& of(PyObject* self) { return value(self); }
};
using Surface = PipeSurface<Binding>;

// Nothing that is not read: no message read already, no byte in the pipe.
py::object empty(PyObject* self) {
  MessageLane& lane = value(self);
  // A frame held whole means a message is waiting. Otherwise, a zero-timeout poll tells whether
  // any byte is readable; a poll failure returning -1 also counts as not empty.
  if (lane.holds_frame()) return py::bool_(false);
  pollfd readable{lane.reader(), POLLIN, 0};
  return py::bool_(::poll(&readable, 1, 0) == 0);
}

py::object qsize(PyObject* self) { return py::int_(value(self).in_flight()); }

// Only while a child is spawned: it gets its side's ends.
py::object reduce(PyObject* self) {
  // Unpickling the returned pair calls _message_lane_end(bound, child_writes, data_end,
  // returns_end) in the child.
  MessageLane& lane = value(self);
  const auto [data, returns] = lane.child_ends();
  py::object data_end = pipe_ends::for_child(self, data);
  py::object returns_end = pipe_ends::for_child(self, returns);
  return py::make_tuple(py::handle(g_lane_end),
                        py::make_tuple(lane.bound(), lane.child_writes(), data_end, returns_end));
}

// Only the two ends of the child's side are filled in, and the others stay -1, so the rebuilt lane
// has either a writer or a reader.
py::object lane_end(glue::Arguments<4> arguments) {
  const auto [maxsize, child_writes, data_end, returns_end] = arguments;
  MessageLane::Ends ends;
  const bool writes = glue::truth(child_writes);
  (writes ? ends.data_write : ends.data_read) = pipe_ends::in_child(data_end);
  (writes ? ends.returns_read : ends.returns_write) = pipe_ends::in_child(returns_end);
  return glue::make_native(g_lane_type, std::make_unique<MessageLane>(bound_argument(maxsize), writes, ends));
}

PyMethodDef kMethods[] = {
    glue::declare_method<&put>("put", {"item", "block=True", "timeout=None"},
                               "Sends item, waiting for a place in the lane and room in its pipe as "
                               "queue.Queue.put waits; queue.Full when none came."),
    glue::declare_method<&put_nowait>("put_nowait", {"item"}, "put(item, False)."),
    glue::declare_method<&get>("get", {"block=True", "timeout=None"},
                               "The next message, waiting for one as queue.Queue.get waits; queue.Empty when none "
                               "came, EOFError once the writer is gone."),
    glue::declare_method<&get_nowait>("get_nowait", "get(False)."),
    Surface::take_entry(),
    Surface::holds_frame_entry(),
    glue::declare_method<&empty>("empty", "Whether nothing has come that is not taken: no message, no byte."),
    glue::declare_method<&qsize>("qsize", "The messages sent and not yet taken, as their writer counts them."),
    Surface::fileno_entry(),
    Surface::close_reader_entry(),
    Surface::close_writer_entry(),
    Surface::close_entry(),
    glue::declare_method<&reduce>("__reduce__", "Only for a child being spawned, which gets its side's ends."),
    {nullptr, nullptr, 0, nullptr},
};

// The dealloc slot destroys the MessageLane, whose destructor closes the ends it still holds.
PyType_Slot kSlots[] = {
    {Py_tp_init, reinterpret_cast<void*>(lane_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(glue::destroy_native<MessageLane>)},
    {Py_tp_methods, kMethods},
    {Py_tp_members, glue::native_members<MessageLane>},
    {Py_tp_doc, const_cast<char*>(kConstructor.type_doc())},
    {0, nullptr},
};

PyType_Spec kSpec = {"sensor.tarnik._MessageLane", sizeof(glue::NativeObject<MessageLane>), 0, Py_TPFLAGS_DEFAULT,
                     kSlots};

}  // namespace

// Both handles are released into globals that live as long as the process, so __reduce__ can name
// _message_lane_end. The function is also set as a module attribute so that pickle can find it by
// its name.
void add_message_lane_type(py::module_& module) {
  g_lane_type = glue::add_type(module, kSpec, "_MessageLane").release().ptr();
  g_lane_end =
      glue::make_function(module, glue::declare_function<&lane_end>(
                                      "_message_lane_end", {"maxsize", "child_writes", "data_end", "returns_end"},
                                      "A child's side of a message lane, as a spawned child rebuilds it."))
          .release()
          .ptr();
  module.attr("_message_lane_end") = py::handle(g_lane_end);
}

}  // namespace sensor::tarnik
