// One run of the worker in its process: what the run keeps beside the worker
// object's own attributes (the main loop, the stop future, the command tasks,
// the reader of the command queue, the shutdown's clock).
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "command_intake.hpp"
#include "core/drop_report.hpp"
#include "core/worker/shutdown_budget.hpp"
#include "outbound.hpp"

namespace sensor::tarnik {

namespace py = pybind11;

struct WorkerRun : std::enable_shared_from_this<WorkerRun> {
  explicit WorkerRun(py::object worker) : worker(std::move(worker)) {}

  // Sets the stop flag, once: the shutdown's clock starts, record producers and
  // the movers are told, the reader takes only what is queued, and the main
  // coroutine goes on to the device cleanups. The GIL is held, on the main thread.
  void request_exit();
  // Ends the main coroutine with a RuntimeError of `text`. On the main loop.
  void fail(const std::string& text);
  // How long `step` may take now, at most the module's `cap_setting` seconds.
  double allowance(core::worker::ShutdownStep step, const char* cap_setting) const;

  // A command from the queue: a task of its own on the main loop. On the main loop.
  void dispatch(py::object command);
  // Keeps `future` (a task, or a submission to another loop) until it is done.
  void hold(py::handle future);

  py::object worker;  // the Tarnik
  std::shared_ptr<Outbound> outbound;
  py::object main_loop = py::none();
  py::object stop_future = py::none();  // on the main loop: done once the stop flag is set
  py::object read_all = py::none();     // on the main loop: done once the reader has delivered its last command
  py::set held;                         // command tasks
  std::shared_ptr<CommandIntake> intake;
  std::optional<core::worker::ShutdownBudget> budget;
  core::DropReport not_maps{std::chrono::seconds(2)};  // items on the command queue that are no maps
};

// The main loop's coroutine: starts the movers and the reader, serves commands
// until the stop flag, then cleans up the connected sensors.
py::object main_coroutine(const std::shared_ptr<WorkerRun>& run);
// The dispatcher of one command.
py::object handle_command(const std::shared_ptr<WorkerRun>& run, py::object command);
// The connected sensors' cleanups, together, within the cleanup allowance.
py::object cleanup_all_devices(const std::shared_ptr<WorkerRun>& run);
// Everything after the main loop has closed, each step guarded.
void tear_down(WorkerRun& run);

}  // namespace sensor::tarnik
