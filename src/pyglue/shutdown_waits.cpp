/*
 * Keeps the shutdown's hurry flag for the whole process and, per thread, the outermost
 * ShutdownNotices and the innermost SlowWait, with each SlowWait linked to the one it encloses. A
 * SlowWait pushes itself when built and pops when destroyed, so on a thread they must end in
 * reverse order. Only the innermost SlowWait is ticked. quiet_slow_waits marks every SlowWait of
 * the thread as said. wait_within and join_within wait through retry_in_slices.
 */
#include "pyglue/shutdown_waits.hpp"

#include <atomic>
#include <exception>

#include "pyglue/arguments.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/sdk_log.hpp"

namespace sensor::glue {

namespace py = pybind11;

namespace {

// Atomic because hurry_shutdown may come from a thread other than the one running the shutdown.
std::atomic<bool> g_hurried{false};
thread_local ShutdownNotices* t_notices = nullptr;  // the outermost of this thread
thread_local SlowWait* t_wait = nullptr;            // the innermost of this thread

// On stderr whatever the logging setup; a failure of its log record leaves the line said.
void say(std::string_view tag, const std::string& text) {
  // Only an interrupt goes on to the caller, where Interruptions keeps it; any other failure of
  // the record is dropped.
  try {
    sdklog::notice(tag, text);
  } catch (py::error_already_set& error) {
    if (is_interrupt(error)) throw;
  } catch (const std::exception&) {
  }
}

}  // namespace

void hurry_shutdown() noexcept { g_hurried.store(true); }
bool shutdown_hurried() noexcept { return g_hurried.load(); }
void stop_hurrying() noexcept { g_hurried.store(false); }

void quiet_slow_waits() noexcept {
  if (t_notices != nullptr) t_notices->said_ = true;
  for (SlowWait* wait = t_wait; wait != nullptr; wait = wait->outer_) wait->said_ = true;
}

// A nested ShutdownNotices leaves t_notices to the outer one, so the whole shutdown shares one
// said_ flag.
ShutdownNotices::ShutdownNotices() : outermost_(t_notices == nullptr) {
  if (outermost_) t_notices = this;
}

ShutdownNotices::~ShutdownNotices() {
  if (outermost_) t_notices = nullptr;
}

SlowWait::SlowWait(std::string_view tag, std::chrono::nanoseconds after, std::function<std::string()> describe)
    : tag_(tag),
      after_(after),
      describe_(std::move(describe)),
      began_(std::chrono::steady_clock::now()),
      outer_(std::exchange(t_wait, this)) {}

SlowWait::~SlowWait() { t_wait = outer_; }

void SlowWait::tick() {
  // With a ShutdownNotices, every SlowWait of the shutdown shares its flag, so only the first one
  // due speaks.
  bool& said = t_notices != nullptr ? t_notices->said_ : said_;
  // With after_ at 2 s and began_ 1.5 s ago, it returns and says nothing yet.
  if (said || shutdown_hurried() || std::chrono::steady_clock::now() - began_ < after_) return;
  said = true;
  say(tag_, describe_());
}

void tick_slow_wait() {
  if (t_wait != nullptr) t_wait->tick();
}

void wait_within(double seconds, HurryCuts cuts,
                 const std::function<bool(std::chrono::nanoseconds slice)>& ended_within) {
  // 2.5 seconds becomes 2500000000 ns.
  const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  retry_in_slices(limit, [&](std::chrono::nanoseconds slice) {
    // True ends the wait as if it had ended, at the next slice.
    if (cuts == HurryCuts::Yes && shutdown_hurried()) return true;
    return ended_within(slice);
  });
}

void join_within(const py::object& thread, double seconds, HurryCuts cuts) {
  wait_within(seconds, cuts, [&](std::chrono::nanoseconds slice) {
    // The loop's end is judged by is_alive, since join returns nothing on a timeout.
    call_method(thread, "join", std::chrono::duration<double>(slice).count());
    return !truth(call_method(thread, "is_alive"));
  });
}

}  // namespace sensor::glue
