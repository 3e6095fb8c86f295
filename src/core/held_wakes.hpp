// Wakes of waiting consumers that a producer holds back while it hands a burst
// on: each consumer that the burst fed is woken once, when the burst ends,
// instead of at its first item while the producer is still busy with the rest.
#pragma once

#include <memory>
#include <utility>
#include <vector>

namespace sensor::core {

class Wakeable {
 public:
  virtual ~Wakeable() = default;
  virtual void wake() noexcept = 0;
};

// One thread's held wakes. Bursts nest: the outermost one's end makes them.
class HeldWakes {
 public:
  void open() noexcept { ++depth_; }
  bool is_open() const noexcept { return depth_ > 0; }

  // Keeps `target`'s wake for the end of the burst, once however often it is
  // held (a burst feeds a few consumers: a scan finds a repeat). False,
  // keeping nothing, when no burst is open.
  bool hold(std::shared_ptr<Wakeable> target) {
    if (depth_ == 0) return false;
    for (const std::shared_ptr<Wakeable>& held : targets_) {
      if (held == target) return true;
    }
    targets_.push_back(std::move(target));
    return true;
  }

  // Ends a burst; the outermost wakes every target it held.
  void close() {
    if (depth_ == 0 || --depth_ > 0) return;
    wake_held();
  }

  // Wakes every target held so far; the burst goes on.
  void wake_held() {
    // Taken out first: letting a target go may end its owner, which may hand on again.
    std::vector<std::shared_ptr<Wakeable>> targets;
    targets.swap(targets_);
    for (const std::shared_ptr<Wakeable>& target : targets) target->wake();
    targets.clear();
    if (targets_.empty()) targets_.swap(targets);  // its capacity serves the next burst
  }

 private:
  int depth_ = 0;
  std::vector<std::shared_ptr<Wakeable>> targets_;
};

}  // namespace sensor::core
