#include "poll_pause.hpp"

#include "pyglue/exit_safe.hpp"
#include "pyglue/imported.hpp"
#include "pyglue/loop_hub.hpp"

#include <atomic>
#include <cstdint>

namespace sensor::mossun {

namespace {

constinit glue::Imported g_asyncio{"asyncio"};

// The pass timer's callback: the work's completion may have ended the pause already.
void end_pause(py::handle future) {
  if (!glue::call_method(future, "done").cast<bool>()) glue::call_method(future, "set_result", py::none());
}

PyObject* g_end_pause = nullptr;  // made at the first pause, under the GIL; lives as long as the process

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
  py::object loop = glue::call_method(g_asyncio.get(), "get_running_loop");
  if (!wake_) {
    wake_ = std::make_shared<Wake>(glue::LoopHub::of(loop));
    glue::call_method(handle, "add_done_callback",
                      py::cpp_function([wake = wake_](py::handle) { wake->work_completed(); }));
  }
  auto [id, pause] = wake_->hub->create_future();
  wake_->pass.store(id);
  // A completion before the pass was published woke no one: look once more now that it is.
  if (glue::call_method(handle, "done").cast<bool>()) {
    glue::call_method(pause, "set_result", py::none());
  } else {
    if (g_end_pause == nullptr) g_end_pause = py::cpp_function(&end_pause).release().ptr();
    glue::call_method(loop, "call_later", seconds, g_end_pause, pause);
  }
  return pause;
}

}  // namespace sensor::mossun
