#include "poll_pause.hpp"

#include "pyglue/loop_hub.hpp"

#include <atomic>
#include <cstdint>

namespace sensor::mossun {

namespace {

// The pass timer's callback: the work's completion may have ended the pause already.
py::handle end_pause() {
  static PyObject* callback = py::cpp_function([](py::handle future) {
                                if (!future.attr("done")().cast<bool>()) future.attr("set_result")(py::none());
                              })
                                  .release()
                                  .ptr();  // lives as long as the process
  return callback;
}

}  // namespace

struct PollPause::Wake {
  explicit Wake(std::shared_ptr<glue::LoopHub> caller_hub) : hub(std::move(caller_hub)) {}

  // Any thread, with the GIL: ends the pause of the pass in progress, if any.
  void work_completed() {
    const std::uint64_t id = pass.load();
    if (id != 0) hub->complete(id, [] { return py::none(); });  // refused once the caller's loop is closed
  }

  const std::shared_ptr<glue::LoopHub> hub;
  std::atomic<std::uint64_t> pass{0};  // the hub future of the pass in progress
};

py::object PollPause::next(py::handle handle, double seconds) {
  py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
  if (!wake_) {
    wake_ = std::make_shared<Wake>(glue::LoopHub::of(loop));
    handle.attr("add_done_callback")(py::cpp_function([wake = wake_](py::handle) { wake->work_completed(); }));
  }
  auto [id, pause] = wake_->hub->create_future();
  wake_->pass.store(id);
  // A completion before the pass was published woke no one: look once more now that it is.
  if (handle.attr("done")().cast<bool>()) {
    pause.attr("set_result")(py::none());
  } else {
    loop.attr("call_later")(seconds, end_pause(), pause);
  }
  return pause;
}

}  // namespace sensor::mossun
