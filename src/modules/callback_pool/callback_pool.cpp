#include "modules/callback_pool/callback_pool.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/profile/callback_queue.hpp"
#include "pyglue/exit_hook.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/fork_child.hpp"
#include "pyglue/held_wakes.hpp"
#include "pyglue/owned_thread.hpp"
#include "pyglue/sdk_log.hpp"
#include "pyglue/texts.hpp"

namespace sensor::callbacks {

namespace {

constexpr auto kDropReportInterval = std::chrono::seconds(2);
// A job that waits for room waits no longer once the threads took or finished nothing for this long: they are
// stuck.
constexpr auto kStuckAfter = std::chrono::seconds(3);
constexpr std::size_t kBatch = 64;
constexpr double kExitJoinSeconds = 1.0;

// Owns its callback and its one or two arguments; a default job (no callback) is the end marker.
// Its references go with the GIL, or stay behind once the host is going away.
class Job {
 public:
  Job() = default;
  Job(py::handle callback, py::handle first, py::handle second, std::string_view error_text,
      core::profile::JobTicket ticket)
      : callback_(callback.inc_ref().ptr()),
        first_(first.inc_ref().ptr()),
        second_(second.inc_ref().ptr()),
        error_text_(error_text),
        ticket_(std::move(ticket)) {}
  Job(Job&& other) noexcept { *this = std::move(other); }
  Job& operator=(Job&& other) noexcept {
    std::swap(callback_, other.callback_);
    std::swap(first_, other.first_);
    std::swap(second_, other.second_);
    std::swap(error_text_, other.error_text_);
    std::swap(ticket_, other.ticket_);
    return *this;
  }
  ~Job() {
    ticket_.settle();
    if (callback_ == nullptr) return;
    PyObject* held[] = {callback_, first_, second_};
    glue::with_gil_if_alive([held] {
      for (PyObject* object : held) Py_XDECREF(object);
    });
  }

  bool is_end() const { return callback_ == nullptr; }

  // The GIL is held. The job's references go when it returns. Whether it called its callback.
  bool run(const char* tag, const core::profile::Switches* switches) {
    const py::object callback = py::reinterpret_steal<py::object>(std::exchange(callback_, nullptr));
    const py::object first = py::reinterpret_steal<py::object>(std::exchange(first_, nullptr));
    const py::object second = py::reinterpret_steal<py::object>(std::exchange(second_, nullptr));
    const bool runs = switches == nullptr || ticket_.admit(*switches);
    if (runs) {
      try {
        if (second) {
          glue::call(callback, first, second);
        } else {
          glue::call(callback, first);
        }
      } catch (py::error_already_set& error) {
        sdklog::error(tag, std::string(error_text_) + ": " + glue::error_text(error));
      }
    }
    ticket_.settle();  // now, not once the batch it came in is done
    return runs;
  }

 private:
  PyObject* callback_ = nullptr;
  PyObject* first_ = nullptr;
  PyObject* second_ = nullptr;
  std::string_view error_text_;
  core::profile::JobTicket ticket_;
};

using Queue = core::profile::CallbackQueue<Job>;

}  // namespace

struct CallbackPool::Shared final : glue::ForgottenInChild, core::Wakeable {
  Shared(const char* tag, core::profile::LaneOptions options, std::shared_ptr<const core::profile::Switches> switches)
      : tag(tag), options(std::move(options)), switches(std::move(switches)), queue(make_queue()) {}

  std::unique_ptr<Queue> make_queue() const { return std::make_unique<Queue>(options.capacity, kDropReportInterval); }

  // A forked child starts afresh: the parent's threads may have held the queue's
  // lock, and its jobs hold the parent's objects; both are left behind.
  void forget_in_child() noexcept override {
    static_cast<void>(queue.release());  // left to the parent's threads
    queue = make_queue();
    new std::vector<std::shared_ptr<glue::OwnedThread>>(std::move(threads));
    threads.clear();
  }

  void wake() noexcept override { queue->wake(); }

  const char* tag;
  core::profile::LaneOptions options;
  std::shared_ptr<const core::profile::Switches> switches;  // null: no job belongs to a stream
  std::unique_ptr<Queue> queue;                             // replaced only in a forked child
  std::atomic<std::uint64_t> discarded{0};  // jobs that never reached their callback, other than a full queue's
  std::vector<std::shared_ptr<glue::OwnedThread>> threads;  // the GIL guards it
};

namespace {

void serve(const std::shared_ptr<CallbackPool::Shared>& shared, std::stop_token stop);

}  // namespace

CallbackPool::CallbackPool(const char* tag, core::profile::LaneOptions options,
                           std::shared_ptr<const core::profile::Switches> switches)
    : shared_(std::make_shared<Shared>(tag, std::move(options), std::move(switches))) {
  glue::forget_in_forked_child(shared_);
}

CallbackPool::~CallbackPool() { shutdown(); }

void CallbackPool::submit(py::handle callback, py::handle first, py::handle second, std::string_view error_text,
                          core::profile::JobTicket ticket, WhenFull when_full) {
  if (callback.is_none()) {  // nobody to hand it to: its ticket is settled at once
    shared_->discarded.fetch_add(1);
    return;
  }
  Job job(callback, first, second, error_text, std::move(ticket));
  if (when_full == WhenFull::Wait && shared_->queue->full() && !glue::exit_begun()) {
    glue::without_gil([&] { shared_->queue->wait_for_room(kStuckAfter); });
  }
  // Inside a burst of hand-offs the threads are woken once, when it ends.
  const bool held = glue::WakesHeld::open();
  const Queue::Pushed pushed =
      shared_->queue->push(job, Queue::Clock::now(), held ? Queue::Wake::Later : Queue::Wake::Now);
  if (held && pushed.first && !glue::WakesHeld::hold(shared_)) shared_->wake();
  if (pushed.outcome == Queue::Outcome::Closed) {
    shared_->discarded.fetch_add(1);
    sdklog::error(shared_->tag, core::profile::kLaneClosedLine);
    return;
  }
  if (pushed.report > 0) sdklog::warning(shared_->tag, core::profile::backlog_line(shared_->options, pushed.report));
  // At exit the host makes no threads: the job stays queued, as any job does once the threads have closed.
  if (shared_->threads.empty() && !glue::exit_begun()) {
    for (std::string& name : core::profile::lane_thread_names(shared_->options)) {
      shared_->threads.push_back(glue::OwnedThread::start(
          {std::move(name), true, kExitJoinSeconds}, [weak = std::weak_ptr<Shared>(shared_)](std::stop_token stop) {
            if (const auto shared = weak.lock()) serve(shared, std::move(stop));
          }));
    }
  }
}

void CallbackPool::shutdown() { shared_->queue->close(shared_->threads.size()); }

std::uint64_t CallbackPool::dropped() const { return shared_->queue->dropped() + shared_->discarded.load(); }

namespace {

void serve(const std::shared_ptr<CallbackPool::Shared>& shared, std::stop_token stop) {
  std::vector<Job> batch;
  bool more = true;
  while (more && !stop.stop_requested()) {
    more = shared->queue->pop_batch(batch, kBatch, stop, [](const Job& job) { return job.is_end(); });
    if (batch.empty()) continue;
    if (!glue::host_usable()) return;  // the host is going away: no more callbacks
    glue::HeldGil gil;
    for (Job& job : batch) {
      if (!job.run(shared->tag, shared->switches.get())) shared->discarded.fetch_add(1);
      shared->queue->note_done();
    }
    batch.clear();
    if (const std::uint64_t drops = shared->queue->drops_due(Queue::Clock::now()))
      sdklog::warning(shared->tag, core::profile::backlog_line(shared->options, drops));
  }
}

}  // namespace

}  // namespace sensor::callbacks
