// _RecordPipe: the records pipe as a Python object. The proxy keeps one as its
// data queue and hands it to the worker it spawns, which gets the write end
// alone; the intake reads it with take(), a test too.
#include "record_pipe.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "host.hpp"
#include "pipe_ends.hpp"
#include "pipe_surface.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/native_object.hpp"
#include "pyglue/native_type.hpp"

namespace sensor::tarnik {

namespace {

namespace worker = core::worker;
using worker::FrameWrite;

// While nothing of a frame is written, the stop is looked at this often.
constexpr std::chrono::milliseconds kStopLook{100};
// Lower bound of the wait slice in send, so that a zero timeout does not yield a zero slice.
constexpr std::chrono::milliseconds kLeastSlice{1};
// How long closing the write end waits for a writer's turn to end.
constexpr std::chrono::seconds kCloseWait{1};

// A negative timeout counts as zero, so the deadline is never earlier than now.
std::chrono::steady_clock::duration span_of(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::max(seconds, 0.0)));
}

constexpr const char* kPipe = "the records pipe";

// `error` is the errno captured after the write. A value of 0 reports a pipe that ended in the
// middle of a frame.
[[noreturn]] void raise_broken(int error) { pipe_ends::raise_broken(error, kPipe); }

}  // namespace

// An end given as -1 is absent. A child's pipe has no reader, and with no writer out_ stays empty,
// so sends report no room.
RecordPipe::RecordPipe(int reader, int writer) : reader_(reader), writer_(writer) {
  if (writer_ >= 0) out_.emplace(writer_);
}

// Closes whichever ends are still open. close leaves -1 behind, so a second close does nothing.
RecordPipe::~RecordPipe() {
  pipe_ends::close(reader_);
  pipe_ends::close(writer_);
}

// Raises ValueError once the read end is closed; take and fileno both go through this check.
int RecordPipe::reader() const {
  if (reader_ < 0) pipe_ends::raise_closed(kPipe, "read end");
  return reader_;
}

int RecordPipe::writer() const {
  if (writer_ < 0) pipe_ends::raise_closed(kPipe, "write end");
  return writer_;
}

void RecordPipe::close_reader() noexcept { pipe_ends::close(reader_); }

// First tries the lock without giving up the GIL, then waits up to kCloseWait with the GIL
// released so a writing thread can finish its turn. If the lock is still held after that, the
// write end stays open and the call returns quietly.
void RecordPipe::close_writer() {
  const bool taken = writing_.try_lock() || glue::without_gil([&] { return writing_.try_lock_for(kCloseWait); });
  if (!taken) return;
  // adopt_lock takes over the lock just acquired, so it is released on every path.
  const std::lock_guard writing(writing_, std::adopt_lock);
  // out_ is reset before the descriptor is closed, so no later send can find out_ while writer_ is
  // already closed.
  out_.reset();
  pipe_ends::close(writer_);
}

// Never waits: a writer in its turn and a full pipe both read as NoRoom. Begun means part of the
// frame went out, and finish_begun completes the rest.
worker::AtOnce RecordPipe::send_at_once(std::span<const std::uint8_t> frame) {
  std::unique_lock writing(writing_, std::try_to_lock);
  if (!writing.owns_lock() || !out_) return worker::AtOnce::NoRoom;
  switch (out_->write_now(frame)) {
    case FrameWrite::Sent: return worker::AtOnce::Sent;
    case FrameWrite::Begun: return worker::AtOnce::Begun;
    case FrameWrite::NoRoom: return worker::AtOnce::NoRoom;
    case FrameWrite::Broken: break;
  }
  // errno is saved before the unlock and the raise can change it.
  const int error = errno;
  writing.unlock();
  glue::raise_os_error(error, py::handle());
}

// Waits for the writing lock and then for room, with the GIL released throughout. out_->send gets
// two tests: give up waiting for room (at once without `block`, on stop, or past the deadline),
// and stop (the stop request alone).
worker::Put RecordPipe::send(std::span<const std::uint8_t> frame, bool block, double timeout, std::stop_token stop) {
  const auto wait = span_of(timeout);
  const Clock::time_point deadline = Clock::now() + wait;
  int error = 0;
  const FrameWrite written = glue::without_gil([&] {
    std::unique_lock writing(writing_, std::defer_lock);
    // A turn's end holds the pipe only for a moment: that is no want of room, even without `block`.
    if (!writing.try_lock_for(wait) || !out_) return FrameWrite::NoRoom;
    // The slice follows the timeout: 0.02 s gives 20 ms, 5 s is capped at kStopLook (100 ms), and
    // 0 is raised to kLeastSlice (1 ms).
    const auto slice = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(wait), kLeastSlice, kStopLook);
    const FrameWrite sent = out_->send(
        frame, [&] { return !block || stop.stop_requested() || Clock::now() >= deadline; },
        [&] { return stop.stop_requested(); }, slice);
    // errno is captured inside the lambda, right after send, before anything else can change it.
    error = errno;
    return sent;
  });
  if (written == FrameWrite::Broken) raise_broken(error);
  // Every result but Sent, including Begun and NoRoom, is reported to the caller as Full.
  return written == FrameWrite::Sent ? worker::Put::Sent : worker::Put::Full;
}

// Completes a frame that send_at_once began. It polls the lock in kStopLook steps so that a stop
// or the deadline is noticed, and returns false while the frame is still only begun. A write end
// closed in the meantime counts as finished.
bool RecordPipe::finish_begun(std::stop_token stop, Clock::time_point deadline) {
  int error = 0;
  const FrameWrite written = glue::without_gil([&] {
    const auto over = [&] { return stop.stop_requested() || Clock::now() >= deadline; };
    std::unique_lock writing(writing_, std::defer_lock);
    while (!writing.try_lock_for(kStopLook)) {
      if (over()) return FrameWrite::Begun;
    }
    if (!out_) return FrameWrite::Sent;
    const FrameWrite finished = out_->finish(over, kStopLook);
    error = errno;
    return finished;
  });
  if (written == FrameWrite::Broken) raise_broken(error);
  return written == FrameWrite::Sent;
}

// Reads from the pipe at most once per call, and only when no whole frame is buffered yet. It then
// gives the next buffered frame's message, or none.
std::optional<py::object> RecordPipe::take() {
  const int fd = reader();
  if (!in_.holds_frame()) {
    switch (in_.read_from(fd)) {
      case worker::FrameRead::Bytes: break;
      case worker::FrameRead::Nothing: return std::nullopt;
      case worker::FrameRead::Ended: glue::raise_error(PyExc_EOFError, "");
      case worker::FrameRead::Broken: raise_broken(errno);
    }
  }
  // One read may bring only part of a frame, so next can still give none.
  const std::optional<std::span<const std::uint8_t>> body = in_.next();
  if (!body) return std::nullopt;
  return frames_.message_of(*body);
}

namespace {

// The Python object's value: the worker's Outbound shares the pipe.
struct RecordPipeHandle {
  // Shared ownership: the destructor closes the ends only after the last owner lets go.
  std::shared_ptr<RecordPipe> pipe;
};

PyObject* g_record_pipe_type = nullptr;  // made once with the module
PyObject* g_writer_end = nullptr;        // _record_pipe_writer, which a spawned child calls

RecordPipe& value(PyObject* self) { return *glue::value_of<RecordPipeHandle>(self).pipe; }

constexpr glue::Constructor<0> kConstructor{"_RecordPipe",
                                            {},
                                            "The records pipe from the worker to the application: a new pipe, both "
                                            "ends this process's."};

// Makes a new pipe with both ends in this process. A failing pipe2 becomes OSError, and init
// returns -1.
int record_pipe_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return glue::guarded<int>(-1, [&] {
    glue::bind_arguments<0>(kConstructor.signature(), args, kwargs);
    glue::initialise<RecordPipeHandle>(self, [] {
      const auto ends = pipe_ends::make();
      return std::make_unique<RecordPipeHandle>(RecordPipeHandle{std::make_shared<RecordPipe>(ends[0], ends[1])});
    });
    return 0;
  });
}

struct Binding {
  static RecordPipe& of(PyObject* self) { return value(self); }
};
using Surface = PipeSurface<Binding>;

// Only while a child is spawned: the child gets the write end alone.
py::object reduce(PyObject* self) {
  // Pickles as a call to _record_pipe_writer with the DupFd of the write end. for_child raises
  // RuntimeError when no child is being spawned, so the object cannot be pickled at any other
  // time.
  return py::make_tuple(py::handle(g_writer_end), py::make_tuple(pipe_ends::for_child(self, value(self).writer())));
}

py::object writer_end(glue::Arguments<1> arguments) {
  const auto [end] = arguments;
  // in_child detaches the duplicated descriptor and makes it non-blocking and close-on-exec. The
  // rebuilt pipe has no read end.
  const int fd = pipe_ends::in_child(end);
  return glue::make_native(g_record_pipe_type,
                           std::make_unique<RecordPipeHandle>(RecordPipeHandle{std::make_shared<RecordPipe>(-1, fd)}));
}

PyMethodDef kMethods[] = {
    Surface::take_entry(),
    Surface::holds_frame_entry(),
    Surface::fileno_entry(),
    Surface::close_reader_entry(),
    Surface::close_writer_entry(),
    Surface::close_entry(),
    glue::declare_method<&reduce>("__reduce__", "Only for a child being spawned, which gets the write end alone."),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_init, reinterpret_cast<void*>(record_pipe_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(glue::destroy_native<RecordPipeHandle>)},
    {Py_tp_methods, kMethods},
    {Py_tp_members, glue::native_members<RecordPipeHandle>},
    {Py_tp_doc, const_cast<char*>(kConstructor.type_doc())},
    {0, nullptr},
};

// With Py_TPFLAGS_DEFAULT alone, the type cannot be subclassed from Python.
PyType_Spec kSpec = {"sensor.tarnik._RecordPipe", sizeof(glue::NativeObject<RecordPipeHandle>), 0, Py_TPFLAGS_DEFAULT,
                     kSlots};

}  // namespace

// Raises through raise_incorrect_type, naming `name`, unless `object` is a _RecordPipe. Otherwise
// it returns another shared owner of the pipe.
std::shared_ptr<RecordPipe> record_pipe_of(py::handle object, const char* name) {
  if (!PyObject_TypeCheck(object.ptr(), reinterpret_cast<PyTypeObject*>(g_record_pipe_type))) {
    glue::raise_incorrect_type(name, kSpec.name, object);
  }
  return glue::value_of<RecordPipeHandle>(object.ptr()).pipe;
}

void add_record_pipe_type(py::module_& module) {
  // release() keeps one reference to each that nothing gives back: reduce needs g_writer_end, and
  // writer_end needs the type.
  g_record_pipe_type = glue::add_type(module, kSpec, "_RecordPipe").release().ptr();
  g_writer_end = glue::make_function(module, glue::declare_function<&writer_end>(
                                                 "_record_pipe_writer", {"end"},
                                                 "The write end of a records pipe, as a spawned child rebuilds it."))
                     .release()
                     .ptr();
  module.attr("_record_pipe_writer") = py::handle(g_writer_end);
}

}  // namespace sensor::tarnik
