/*
 * Holds the parts of the shutdown that need no controller: the thread it runs on for each kind of
 * caller, and a step runner that lets one failing step not stop the rest. It also holds a polling
 * wait on the once-flag and the time budget that the release of the connected sensors shares.
 * ReleaseBudget counts each sensor it cannot give time to, and reports that count in one line.
 */
#include "core/controller/shutdown.hpp"

#include <algorithm>
#include <thread>

namespace sensor::core::controller {

Where where_to_shut_down(Caller caller) {
  switch (caller) {
    case Caller::ProxyThread:
    // The shutdown's own steps join these threads, so it must run on a helper instead.
    case Caller::PrivateLoopThread: return Where::OnHelper;
    case Caller::Application:
    case Caller::AdoptedLoopThread: return Where::Here;
  }
  // Reached only for a value outside the enumerators.
  return Where::OnHelper;
}

void run_steps(const std::vector<ShutdownStep>& steps, const std::function<void(const std::string& name)>& on_failure) {
  for (const ShutdownStep& step : steps) {
    try {
      step.run();
    } catch (const std::exception&) {
      on_failure(step.name);
    }
  }
}

bool ShutdownOnce::wait_finished_for(std::chrono::nanoseconds timeout) const {
  constexpr std::chrono::milliseconds kLook{5};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!finished()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return false;
    // Sleeps at most 5 ms between looks, and never past the deadline, so the wait ends within one
    // look of the bound.
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, kLook));
  }
  return true;
}

std::chrono::nanoseconds remaining(std::chrono::steady_clock::time_point start, std::chrono::nanoseconds bound,
                                   std::chrono::steady_clock::time_point now) {
  const auto left = bound - (now - start);
  return left.count() > 0 ? left : std::chrono::nanoseconds::zero();
}

std::span<const std::string_view> release_commands(bool streaming) {
  static constexpr std::string_view kCommands[] = {"stop_notification", "disconnect"};
  // Not streaming skips the first command, so only "disconnect" is sent.
  return streaming ? std::span(kCommands) : std::span(kCommands).subspan(1);
}

double ReleaseBudget::left_seconds(Clock::time_point now) const {
  return std::chrono::duration<double>(remaining(start_, bound_, now)).count();
}

std::optional<double> ReleaseBudget::command_seconds(Clock::time_point now) {
  if (remaining(start_, bound_, now) <= std::chrono::nanoseconds::zero()) {
    ++not_released_;
    return std::nullopt;
  }
  // With a 25 s bound and 4 s left, the commands get 4 s; with 18 s left, they get the 10 s cap.
  return std::min(kCommandSeconds, left_seconds(now));
}

std::optional<std::string> ReleaseBudget::report() const {
  if (not_released_ == 0) return std::nullopt;
  return std::to_string(not_released_) + " sensor(s) not released within " +
         std::to_string(static_cast<int>(std::chrono::duration<double>(bound_).count())) + " s";
}

}  // namespace sensor::core::controller
