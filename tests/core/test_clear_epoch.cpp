// Every interleaving of clears with an intake and a producer, played step by
// step on a model of the raw queue and the decoder's package numbering.

#include "core/data_context/clear_epoch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <set>
#include <string>
#include <vector>

namespace {

using sensor::core::data_context::ClearEpoch;

enum Actor { kProducer, kIntake, kClearer, kActors };

struct Plan {
  int packages;  // the producer puts 0, 1, ... one a step
  int bursts;    // take, decode, hand on: three steps each
  int clears;    // begin with the take, end with the decoder emptied: two steps each
};

class World {
 public:
  explicit World(const Plan& plan) : plan_(plan) {}

  bool enabled(Actor actor) const {
    switch (actor) {
      case kProducer: return next_package_ < plan_.packages;
      case kIntake:
        if (intake_step_ / 3 >= plan_.bursts) return false;
        // The decode waits for a running clear to empty the decoder.
        return intake_step_ % 3 != 1 || epoch_.at_decode(taken_ticket_) != ClearEpoch::AtDecode::WaitForClear;
      case kClearer: return clear_step_ / 2 < plan_.clears;
      default: return false;
    }
  }

  void step(Actor actor) {
    if (actor == kProducer) queue_.push_back(next_package_++);
    if (actor == kIntake) intake();
    if (actor == kClearer) clear();
  }

  // What must hold once everything ran; empty when it does.
  std::string fault() const {
    if (lost_ != 0) return "a package counted lost";
    std::set<int> seen;
    for (std::size_t i = 0; i < delivered_.size(); ++i) {
      if (!seen.insert(delivered_[i]).second) return "package " + std::to_string(delivered_[i]) + " delivered twice";
      if (i > 0 && delivered_[i] < delivered_[i - 1]) return "deliveries out of order";
      if (owned_by_clear_.count(delivered_[i]) != 0)
        return "package " + std::to_string(delivered_[i]) + " held at a clear and delivered after it";
    }
    for (int package = 0; package < next_package_; ++package) {
      const bool still_queued = std::find(queue_.begin(), queue_.end(), package) != queue_.end();
      if (still_queued || seen.count(package) != 0 || owned_by_clear_.count(package) != 0) continue;
      return "package " + std::to_string(package) + " arrived after every clear's take and was never delivered";
    }
    return "";
  }

 private:
  void intake() {
    switch (intake_step_++ % 3) {
      case 0:
        taken_ticket_ = epoch_.ticket();
        taken_.assign(queue_.begin(), queue_.end());
        queue_.clear();
        break;
      case 1:
        decoded_ticket_ = epoch_.ticket();
        if (epoch_.at_decode(taken_ticket_) == ClearEpoch::AtDecode::Decode) {
          for (int package : taken_) decode(package);
          output_ = taken_;
        }
        taken_.clear();
        break;
      default:
        if (epoch_.current(decoded_ticket_)) delivered_.insert(delivered_.end(), output_.begin(), output_.end());
        output_.clear();
    }
  }

  void decode(int package) {
    if (last_decoded_ >= 0 && package != last_decoded_ + 1) lost_ += package - last_decoded_ - 1;
    last_decoded_ = package;
  }

  void clear() {
    if (clear_step_++ % 2 == 0) {
      epoch_.begin();
      // Everything queued or on its way through the intake now is the old stream's.
      for (const auto* held : {&queue_, &taken_, &output_}) owned_by_clear_.insert(held->begin(), held->end());
      queue_.clear();
    } else {
      last_decoded_ = -1;
      epoch_.end();
    }
  }

  Plan plan_;
  ClearEpoch epoch_;
  std::deque<int> queue_;
  int next_package_ = 0;
  int intake_step_ = 0;
  int clear_step_ = 0;
  ClearEpoch::Ticket taken_ticket_ = 0;
  ClearEpoch::Ticket decoded_ticket_ = 0;
  std::deque<int> taken_;
  std::deque<int> output_;
  int last_decoded_ = -1;
  int lost_ = 0;
  std::vector<int> delivered_;
  std::set<int> owned_by_clear_;
};

// Plays every schedule that extends `schedule`; the first fault found, with its schedule.
std::string explore(const Plan& plan, std::vector<Actor>& schedule, std::size_t& played) {
  World world(plan);
  for (Actor actor : schedule) world.step(actor);
  bool any = false;
  for (int actor = 0; actor < kActors; ++actor) {
    if (!world.enabled(static_cast<Actor>(actor))) continue;
    any = true;
    schedule.push_back(static_cast<Actor>(actor));
    std::string fault = explore(plan, schedule, played);
    schedule.pop_back();
    if (!fault.empty()) return fault;
  }
  if (any) return "";
  ++played;
  const std::string fault = world.fault();
  if (fault.empty()) return "";
  std::string steps;
  for (Actor actor : schedule) steps += "PIC"[actor];
  return fault + " in schedule " + steps;
}

TEST(ClearEpoch, NoInterleavingOfClearsAndIntakeLosesOrMisplacesAPackage) {
  const Plan plans[] = {
      {4, 2, 1},  // one clear among two bursts
      {3, 3, 2},  // two clears, the second right behind the first
      {4, 2, 2},
  };
  for (const Plan& plan : plans) {
    std::vector<Actor> schedule;
    std::size_t played = 0;
    EXPECT_EQ(explore(plan, schedule, played), "")
        << plan.packages << " packages, " << plan.bursts << " bursts, " << plan.clears << " clears";
    EXPECT_GT(played, 100u);
  }
}

TEST(ClearEpoch, AskedAtEachStep) {
  ClearEpoch epoch;
  const ClearEpoch::Ticket before = epoch.ticket();
  EXPECT_EQ(epoch.at_decode(before), ClearEpoch::AtDecode::Decode);
  EXPECT_TRUE(epoch.current(before));

  epoch.begin();
  const ClearEpoch::Ticket during = epoch.ticket();
  EXPECT_EQ(epoch.at_decode(before), ClearEpoch::AtDecode::Drop);
  EXPECT_EQ(epoch.at_decode(during), ClearEpoch::AtDecode::WaitForClear);
  EXPECT_FALSE(epoch.current(before));
  EXPECT_FALSE(epoch.current(during));

  epoch.end();
  EXPECT_EQ(epoch.at_decode(before), ClearEpoch::AtDecode::Drop);
  EXPECT_EQ(epoch.at_decode(during), ClearEpoch::AtDecode::Decode);  // taken after that clear's take

  epoch.begin();
  epoch.end();
  EXPECT_EQ(epoch.at_decode(during), ClearEpoch::AtDecode::Drop);  // a later clear owns it
}

}  // namespace
