#include "core/proxy/worker_end.hpp"

namespace sensor::core::proxy {

std::optional<WorkerEnd::Step> WorkerEnd::next(bool alive) {
  const Stage stage = stage_;
  stage_ = Stage::Done;
  switch (stage) {
    case Stage::First:
      if (!alive) return Step{Action::Reap, 0.0, {}};
      stage_ = Stage::Forced;
      return Step{Action::Terminate, kForcedJoinSeconds,
                  asked_ ? "The worker did not end after terminate: ending it by force"
                         : "The worker could not be asked to terminate: ending it by force"};
    case Stage::Forced:
      if (!alive) return std::nullopt;
      return Step{Action::Kill, kForcedJoinSeconds, "The worker outlived its forced end: killing it"};
    case Stage::Done: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace sensor::core::proxy
