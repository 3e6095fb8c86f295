#include "core/controller/shutdown.hpp"

namespace sensor::core::controller {

Where where_to_shut_down(Caller caller) {
  switch (caller) {
    case Caller::ProxyThread:
    case Caller::PrivateLoopThread: return Where::OnHelper;
    case Caller::Application:
    case Caller::AdoptedLoopThread: return Where::Here;
  }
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

std::chrono::nanoseconds remaining(std::chrono::steady_clock::time_point start, std::chrono::nanoseconds bound,
                                   std::chrono::steady_clock::time_point now) {
  const auto left = bound - (now - start);
  return left.count() > 0 ? left : std::chrono::nanoseconds::zero();
}

}  // namespace sensor::core::controller
