// The worker's reading of its command lane (a _MessageLane): a thread of its
// own takes each command as it arrives and hands it, in its order, to the main
// loop through the loop's hub, so its commands start in their order. After
// "terminate" (or once told to stop), the reader takes only what is already
// queued, and then tells the loop that it has ended. Between commands it
// sleeps until the lane's pipe or the parent's sentinel is readable, or it is
// told to stop; at the parent's end it stops.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "core/bounded_queue.hpp"
#include "core/drop_report.hpp"
#include "core/worker/command_reading.hpp"
#include "core/worker/idle_wait.hpp"
#include "pyglue/loop_hub.hpp"
#include "pyglue/owned_thread.hpp"

namespace sensor::tarnik {

namespace py = pybind11;

class CommandIntake : public std::enable_shared_from_this<CommandIntake> {
 public:
  // Called on the loop's thread with the GIL; they must not keep Python objects of their own.
  struct Handlers {
    std::function<void(py::object command)> deliver;
    std::function<void()> parent_gone;
    std::function<void(std::string failure)> failed;  // the lane cannot be read any more
    std::function<void()> finished;                   // the reader has ended: every command read was delivered
  };

  // Starts reading `cmd_lane`, through its fileno, take and holds_frame. The GIL is held.
  static std::shared_ptr<CommandIntake> start(py::handle cmd_lane, py::handle loop, Handlers handlers);
  ~CommandIntake();
  CommandIntake(const CommandIntake&) = delete;
  CommandIntake& operator=(const CommandIntake&) = delete;

  // The reader takes what is queued now and ends. Any thread.
  void stop_after_burst() {
    reading_.stop_after_burst();
    idle_.wake();
  }
  // Stops the reader and waits for it up to `seconds`. The GIL is held.
  void close(double seconds);

 private:
  CommandIntake(py::handle cmd_lane, std::shared_ptr<glue::LoopHub> hub, Handlers handlers);
  void read(std::stop_token stop);
  // One read; the command read (a new reference), or null. The GIL is held.
  PyObject* read_one(bool& done);
  void hand_over(PyObject* command, std::stop_token stop);
  void deliver_handed();  // on the loop
  void post(std::function<void(CommandIntake&)> event);
  bool parent_alive();

  PyObject* take_ = nullptr;         // cmd_lane.take
  PyObject* holds_frame_ = nullptr;  // cmd_lane.holds_frame
  PyObject* parent_ = nullptr;       // multiprocessing.parent_process(), or None
  int lane_fd_ = -1;                 // the lane's pipe
  bool held_ = false;                // a command was read already: no wait before the next take (the reader's)
  int parent_fd_ = -1;               // the parent's sentinel, readable once it has ended; -1: none
  core::worker::IdleWait idle_;
  std::shared_ptr<glue::LoopHub> hub_;
  Handlers handlers_;
  core::BoundedQueue<PyObject*> handed_;  // read, not yet delivered
  core::worker::CommandReading reading_;
  core::DropReport unreadable_;  // the reader's own
  std::shared_ptr<glue::OwnedThread> reader_;
};

}  // namespace sensor::tarnik
