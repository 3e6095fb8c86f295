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
  int bursts;    // start, one pop and one look per item taken, decode, hand on
  int clears;    // begin, take, taken, end: four steps each
};

// One burst takes at most this many items.
constexpr std::size_t kMaxBurst = 2;

class World {
 public:
  explicit World(const Plan& plan) : plan_(plan) {}

  bool enabled(Actor actor) const {
    switch (actor) {
      case kProducer: return next_package_ < plan_.packages;
      case kIntake:
        if (bursts_ >= plan_.bursts) return false;
        // The decode waits for a clear whose take came before to empty the decoder.
        return intake_step_ != kDecode || epoch_.at_decode(taken_ticket_) != ClearEpoch::AtDecode::WaitForClear;
      case kClearer: return clear_step_ / 4 < plan_.clears;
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
      if (overlapped_.count(package) != 0) continue;
      return "package " + std::to_string(package) + " arrived after every clear's take and was never delivered";
    }
    return "";
  }

  // Everything that decides what comes next and what fault() says: two
  // schedules that reach the same state have the same futures.
  std::string state() const {
    std::string text;
    const auto add = [&text](auto value) { text += std::to_string(value) + ","; };
    for (auto value : {next_package_, static_cast<int>(intake_step_), bursts_, clear_step_, last_decoded_, lost_})
      add(value);
    for (auto value : {epoch_.ticket(), taken_ticket_, decoded_ticket_}) add(value);
    const auto add_all = [&](const auto& packages) {
      for (int package : packages) add(package);
      text += "|";
    };
    add_all(queue_);
    add_all(taken_);
    add_all(output_);
    add_all(delivered_);
    add_all(owned_by_clear_);
    add_all(overlapped_);
    return text;
  }

 private:
  enum IntakeStep { kStart, kPop, kLook, kDecode, kHand };

  // A take is one get_nowait after another, each asked for after a look at
  // the epoch: a clear may run between the look and the pop.
  void intake() {
    switch (intake_step_) {
      case kStart:
        taken_ticket_ = epoch_.ticket();
        intake_step_ = kPop;
        break;
      case kPop:
        intake_step_ = kDecode;
        if (queue_.empty()) break;  // get_nowait's Empty ends the take
        // Taken before a running clear's take: it came before that take.
        if (clear_step_ % 4 == 1) owned_by_clear_.insert(queue_.front());
        // Taken after a clear's take and before it says so, or past a clear's
        // step since the look: the take may have come before or after the clear's.
        if (epoch_.ticket() != taken_ticket_ || clear_step_ % 4 == 2) overlapped_.insert(queue_.front());
        taken_.push_back(queue_.front());
        queue_.pop_front();
        intake_step_ = kLook;
        break;
      case kLook: intake_step_ = taken_.size() < kMaxBurst && epoch_.ticket() == taken_ticket_ ? kPop : kDecode; break;
      case kDecode:
        decoded_ticket_ = epoch_.ticket();
        if (epoch_.at_decode(taken_ticket_) == ClearEpoch::AtDecode::Decode) {
          for (int package : taken_) decode(package);
          output_ = taken_;
        }
        taken_.clear();
        intake_step_ = kHand;
        break;
      case kHand:
        if (epoch_.current(decoded_ticket_)) delivered_.insert(delivered_.end(), output_.begin(), output_.end());
        output_.clear();
        ++bursts_;
        intake_step_ = kStart;
        break;
    }
  }

  void decode(int package) {
    if (last_decoded_ >= 0 && package != last_decoded_ + 1) lost_ += package - last_decoded_ - 1;
    last_decoded_ = package;
  }

  void clear() {
    switch (clear_step_++ % 4) {
      case 0:
        epoch_.begin();
        own_what_is_held();
        break;
      case 1:
        // What the intake took since the clear began came before this take.
        own_what_is_held();
        queue_.clear();
        break;
      case 2: epoch_.taken(); break;
      default: last_decoded_ = -1; epoch_.end();
    }
  }

  // Everything queued or on its way through the intake now is the old stream's.
  void own_what_is_held() {
    for (const auto* held : {&queue_, &taken_, &output_}) owned_by_clear_.insert(held->begin(), held->end());
  }

  Plan plan_;
  ClearEpoch epoch_;
  std::deque<int> queue_;
  int next_package_ = 0;
  IntakeStep intake_step_ = kStart;
  int bursts_ = 0;
  int clear_step_ = 0;
  ClearEpoch::Ticket taken_ticket_ = 0;
  ClearEpoch::Ticket decoded_ticket_ = 0;
  std::deque<int> taken_;
  std::deque<int> output_;
  int last_decoded_ = -1;
  int lost_ = 0;
  std::vector<int> delivered_;
  std::set<int> owned_by_clear_;
  // Taken while a clear's step passed: dropped with the clear's, or delivered.
  std::set<int> overlapped_;
};

// Plays every schedule that extends `schedule`, each state once; the first
// fault found, with a schedule that shows it.
std::string explore(const Plan& plan, std::vector<Actor>& schedule, std::set<std::string>& seen) {
  World world(plan);
  for (Actor actor : schedule) world.step(actor);
  if (!seen.insert(world.state()).second) return "";
  bool any = false;
  for (int actor = 0; actor < kActors; ++actor) {
    if (!world.enabled(static_cast<Actor>(actor))) continue;
    any = true;
    schedule.push_back(static_cast<Actor>(actor));
    std::string fault = explore(plan, schedule, seen);
    schedule.pop_back();
    if (!fault.empty()) return fault;
  }
  if (any) return "";
  const std::string fault = world.fault();
  if (fault.empty()) return "";
  std::string steps;
  for (Actor actor : schedule) steps += "PIC"[actor];
  return fault + " in schedule " + steps;
}

TEST(ClearEpoch, NoInterleavingOfClearsAndIntakeLosesOrMisplacesAPackage) {
  const Plan plans[] = {
      {4, 2, 1},  // one clear among two bursts
      {3, 2, 2},  // two clears, the second right behind the first
      {2, 3, 2},
  };
  for (const Plan& plan : plans) {
    std::vector<Actor> schedule;
    std::set<std::string> seen;
    EXPECT_EQ(explore(plan, schedule, seen), "")
        << plan.packages << " packages, " << plan.bursts << " bursts, " << plan.clears << " clears";
    EXPECT_GT(seen.size(), 100u);
  }
}

TEST(ClearEpoch, AskedAtEachStep) {
  using enum ClearEpoch::AtDecode;
  ClearEpoch epoch;
  const ClearEpoch::Ticket before = epoch.ticket();
  EXPECT_EQ(epoch.at_decode(before), Decode);
  EXPECT_TRUE(epoch.current(before));

  epoch.begin();
  const ClearEpoch::Ticket before_its_take = epoch.ticket();
  EXPECT_EQ(epoch.at_decode(before), Drop);
  EXPECT_EQ(epoch.at_decode(before_its_take), Drop);  // the clear's take has not come yet
  EXPECT_FALSE(epoch.current(before));

  epoch.taken();
  const ClearEpoch::Ticket after_its_take = epoch.ticket();
  EXPECT_EQ(epoch.at_decode(before_its_take), Drop);
  EXPECT_EQ(epoch.at_decode(after_its_take), WaitForClear);
  EXPECT_FALSE(epoch.current(after_its_take));

  epoch.end();
  EXPECT_EQ(epoch.at_decode(before), Drop);
  EXPECT_EQ(epoch.at_decode(before_its_take), Drop);
  EXPECT_EQ(epoch.at_decode(after_its_take), Decode);
  EXPECT_TRUE(epoch.current(epoch.ticket()));

  epoch.begin();
  EXPECT_EQ(epoch.at_decode(after_its_take), Drop);  // a later clear owns it
}

}  // namespace
