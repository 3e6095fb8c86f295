/*
 * Reads commands from the lane on a thread of their own and hands them to the main loop in the
 * order they were read. The reader takes each command with the GIL held only for that take, pushes
 * it onto the bounded `handed_` queue, and posts a task to the loop's hub that pops and delivers
 * whatever is queued. `reading_` turns each read into what comes next: whether reading is done,
 * whether to check the parent, and whether to report a failure. Every event goes through `post`,
 * so `finished` comes after every delivery task posted before it.
 */
#include "command_intake.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include "core/worker/protocol.hpp"
#include "host.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/host_calls.hpp"
#include "pyglue/sdk_log.hpp"
#include "pyglue/texts.hpp"
#include "steps.hpp"

namespace sensor::tarnik {

namespace {

// Only a dict whose "type" value `exact_text` accepts and `command_kind` maps to Terminate counts;
// a non-dict, a missing key or a non-text type is an ordinary command.
bool is_terminate(PyObject* command) {
  if (!PyDict_Check(command)) return false;
  PyObject* type = PyDict_GetItemString(command, "type");  // borrowed; a str key runs no Python code
  if (type == nullptr) return false;
  const std::optional<std::string_view> text = glue::exact_text(type);
  return text && core::worker::command_kind(*text) == core::worker::CommandKind::Terminate;
}

}  // namespace

// The thread's lambda holds only a weak pointer, so if the last owner is gone before the thread
// runs, `read` is never entered; while `read` runs, `self` keeps the intake alive.
std::shared_ptr<CommandIntake> CommandIntake::start(py::handle cmd_lane, py::handle loop, Handlers handlers) {
  std::shared_ptr<CommandIntake> intake(new CommandIntake(cmd_lane, glue::LoopHub::of(loop), std::move(handlers)));
  const std::weak_ptr<CommandIntake> weak = intake;
  intake->reader_ = glue::OwnedThread::start({"Tarnik commands", true, 1.0}, [weak](std::stop_token stop) {
    if (const auto self = weak.lock()) self->read(stop);
  });
  return intake;
}

// The bound methods and the parent are kept as owned references, released from their py::objects,
// and given back in the destructor.
CommandIntake::CommandIntake(py::handle cmd_lane, std::shared_ptr<glue::LoopHub> hub, Handlers handlers)
    : take_(py::object(cmd_lane.attr("take")).release().ptr()),
      holds_frame_(py::object(cmd_lane.attr("holds_frame")).release().ptr()),
      parent_(glue::call(host().parent_process).release().ptr()),
      hub_(std::move(hub)),
      handlers_(std::move(handlers)),
      handed_(core::worker::kHandedCommands),
      unreadable_(core::worker::kUnreadableReportInterval) {
  lane_fd_ = glue::call_method(cmd_lane, "fileno").cast<int>();
  // Without a parent, `parent_fd_` stays -1, so the idle wait watches only the lane.
  if (parent_ != Py_None) parent_fd_ = glue::get_attribute(parent_, "sentinel").cast<int>();
}

CommandIntake::~CommandIntake() {
  // The last owner may be the reader, without the GIL.
  std::vector<PyObject*> left{take_, holds_frame_, parent_};
  while (auto item = handed_.try_pop()) left.push_back(*item);
  glue::with_gil_if_alive([&] {
    for (PyObject* object : left) Py_XDECREF(object);
  });
}

void CommandIntake::close(double seconds) {
  if (reader_) reader_->close(seconds);
}

// With no parent process, the parent counts as alive, so no parent_gone event is ever posted.
bool CommandIntake::parent_alive() {
  if (parent_ == Py_None) return true;
  return glue::thread_alive(parent_);
}

void CommandIntake::read(std::stop_token stop) {
  // Waking `idle_` on a stop ends a sleep at once instead of after up to `kIdleWaitBound`.
  const std::stop_callback wake_on_stop(stop, [this] { idle_.wake(); });
  bool done = false;
  while (!done && !stop.stop_requested()) {
    // Between commands the reader sleeps: nothing wakes it while none come.
    if (!reading_.burst_only() && !held_) idle_.wait({lane_fd_, parent_fd_}, core::worker::kIdleWaitBound);
    if (stop.stop_requested()) break;
    PyObject* command = nullptr;
    {
      glue::HeldGil gil;
      command = read_one(done);
    }
    // The hand-over runs without the GIL, so while it waits for room the loop thread can take the
    // GIL and drain `handed_`.
    if (command != nullptr) hand_over(command, stop);
  }
  // Behind the last command handed over: the hub keeps the order.
  post([](CommandIntake& intake) { intake.handlers_.finished(); });
}

PyObject* CommandIntake::read_one(bool& done) {
  using Read = core::worker::CommandReading::Read;
  const bool burst_only = reading_.burst_only();
  py::object command;
  Read read = Read::Command;
  std::optional<py::error_already_set> failure;
  try {
    command = glue::call(take_);
    if (command.is_none()) {
      command = py::object();
      read = Read::Empty;
    } else if (is_terminate(command.ptr())) {
      read = Read::Terminate;
    }
  } catch (py::error_already_set& error) {
    // EOFError and OSError are both subclasses of Exception, so they must be matched first; a
    // BaseException that is not an Exception, such as KeyboardInterrupt, is rethrown.
    if (error.matches(PyExc_EOFError)) {
      read = Read::Ended;
    } else if (error.matches(PyExc_OSError)) {
      read = Read::PipeGone;
    } else if (error.matches(PyExc_Exception)) {
      read = Read::Unreadable;  // one command that cannot be unpickled here
    } else {
      throw;
    }
    failure = std::move(error);
  }
  // `holds_frame` is asked after every take, including a failed one.
  held_ = glue::truth(glue::call(holds_frame_));
  const core::worker::CommandReading::Next next = reading_.after(read, burst_only);
  done = next.done;
  const bool parent_gone = next.check_parent && !parent_alive();
  if (parent_gone) {
    reading_.parent_gone();
    post([](CommandIntake& intake) { intake.handlers_.parent_gone(); });
  }
  // Once the parent is gone, no failure is reported: the parent_gone event stands for it.
  if (next.report_failure && !parent_gone) {
    std::string text = core::worker::queue_failure_text(
        read == Read::Ended ? "the application's end is closed" : failure_text(*failure).cast<std::string>());
    post([text = std::move(text)](CommandIntake& intake) { intake.handlers_.failed(text); });
  }
  // A warning is written only when `note_drop` returns a positive count, so a run of unreadable
  // commands does not write one warning each.
  if (next.report_unreadable && unreadable_.note_drop(core::DropReport::Clock::now()) > 0) {
    sdklog::warning(kTag, core::worker::command_drop_text(core::worker::CommandDrop::Unreadable,
                                                          failure_text(*failure).cast<std::string>()));
  }
  // This returns a new reference; `deliver_handed` steals it.
  return command ? command.release().ptr() : nullptr;
}

void CommandIntake::hand_over(PyObject* command, std::stop_token stop) {
  // The push is retried in slices of `kHandOverSlice` so that a stop is seen while the queue stays
  // full; on a stop, the command's reference is dropped under the GIL.
  while (!handed_.push_for(command, core::worker::kHandOverSlice)) {
    if (stop.stop_requested()) {
      glue::with_gil_if_alive([command] { Py_DECREF(command); });
      return;
    }
  }
  // There is one task per command, but each task drains the whole queue, so a later task may find
  // it empty.
  post([](CommandIntake& intake) { intake.deliver_handed(); });
}

void CommandIntake::post(std::function<void(CommandIntake&)> event) {
  // A weak reference: a task that the hub drops with a closed loop must not hold the intake.
  const std::weak_ptr<CommandIntake> weak = weak_from_this();
  hub_->post([weak, event = std::move(event)] {
    if (const auto self = weak.lock()) event(*self);
  });
}

void CommandIntake::deliver_handed() {
  while (auto item = handed_.try_pop()) {
    // This takes over the reference that `read_one` returned.
    py::object command = py::reinterpret_steal<py::object>(*item);
    guarded_step([&] { handlers_.deliver(std::move(command)); });
  }
}

}  // namespace sensor::tarnik
