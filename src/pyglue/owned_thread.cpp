#include "pyglue/owned_thread.hpp"

#include "pyglue/exit_safe.hpp"
#include "pyglue/forced_unwind.hpp"

#include <atomic>
#include <exception>
#include <thread>

namespace sensor::glue {

struct OwnedThread::State {
  Target target;
  std::stop_source stop;
  std::atomic<bool> finished{false};
  std::atomic<std::thread::id> thread_id{};
};

namespace {

// A target that outlives the exit hook's wait may end, or want the GIL, while the
// interpreter finalises; the host then ends the thread by unwinding it, which
// must not pass through our frames without the GIL: the thread parks instead.
void run_target(OwnedThread::Target& target, std::stop_source& stop, std::atomic<bool>& finished,
                std::atomic<std::thread::id>& thread_id) {
  thread_id.store(std::this_thread::get_id());
  std::exception_ptr error;
  {
    ReleasedGil released;
    try {
      ParkOnHostUnwind park;  // inside the try, so that it runs before the handler
      target(stop.get_token());
      park.returned();
    } catch (...) {
      error = std::current_exception();
    }
    finished.store(true);
  }
  // Back under the GIL: threading's excepthook reports what escaped the target.
  if (error) std::rethrow_exception(error);
}

}  // namespace

OwnedThread::OwnedThread(Options options, std::shared_ptr<State> state)
    : options_(std::move(options)), state_(std::move(state)) {}

std::shared_ptr<OwnedThread> OwnedThread::start(Options options, Target target) {
  auto state = std::make_shared<State>();
  state->target = std::move(target);
  std::shared_ptr<OwnedThread> owner(new OwnedThread(std::move(options), state));

  py::cpp_function body([state]() { run_target(state->target, state->stop, state->finished, state->thread_id); });
  py::dict keywords;
  keywords["target"] = body;
  keywords["name"] = owner->options_.name;
  keywords["daemon"] = owner->options_.daemon;
  // Thread() and start() run Python code, and start() waits for the thread to begin.
  py::object thread = call_with_keywords(import_module("threading").attr("Thread"), py::tuple(), keywords);
  call_method(thread, "start");
  owner->thread_ = thread.release().ptr();
  register_exit_closer(owner);
  forget_in_forked_child(owner);
  return owner;
}

OwnedThread::~OwnedThread() {
  request_stop();
  if (thread_ != nullptr) {
    PyObject* thread = thread_;
    with_gil_if_alive([thread]() { Py_DECREF(thread); });
  }
}

void OwnedThread::request_stop() noexcept { state_->stop.request_stop(); }

bool OwnedThread::finished() const noexcept { return state_->finished.load(); }

void OwnedThread::forget_in_child() noexcept {
  new std::shared_ptr<State>(std::move(state_));  // never released: see the header
  state_ = std::make_shared<State>();
  state_->finished.store(true);
}

bool OwnedThread::close(double timeout_seconds) {
  request_stop();
  if (state_->thread_id.load() == std::this_thread::get_id()) return false;
  if (thread_ == nullptr) return true;
  HeldGil gil;
  py::handle thread(thread_);
  // Thread.join waits with the GIL released; a daemon thread closing an owner at exit parks there.
  if (timeout_seconds < 0) {
    call_method(thread, "join");
  } else {
    call_method(thread, "join", timeout_seconds);
  }
  return !call_method(thread, "is_alive").cast<bool>();
}

void OwnedThread::close_at_exit() { close(options_.exit_timeout_seconds); }

}  // namespace sensor::glue
