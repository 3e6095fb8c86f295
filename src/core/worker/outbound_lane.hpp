// One lane of the worker's outbound messages: a FIFO from the threads that
// publish to the one thread that moves its messages to an inter-process queue.
// Its bound is soft: the caller reads it afresh at each offer, and publishers
// that test it at the same moment may together pass it.
//
// Over the bound (more than `bound` messages queued):
//  - a droppable message of the results lane is refused;
//  - an important message takes the place of the oldest droppable message
//    still queued, or else is simply added: an important message is never
//    dropped, moved or overtaken by the lane;
//  - a record producer waits (wait_for_room, in slices) until the lane is back
//    within the bound or exit is requested, or it gives up, and then adds its
//    record in any case.
//
// The lane never destroys an item (an item of Python's is released with the
// GIL only): every item leaves through a return value or take_all().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace sensor::core::worker {

struct LaneCounters {
  std::uint64_t refused = 0;  // droppable messages refused over the bound
  std::uint64_t evicted = 0;  // droppable messages that gave their place to an important one
};

template <typename Item>
class OutboundLane {
 public:
  struct Message {
    Item item;
    bool droppable;
  };

  enum class Offer { Queued, Evicted, Refused };

  struct Outcome {
    Offer offer;
    std::optional<Item> out;  // the refused item, or the one evicted
  };

  OutboundLane() = default;
  OutboundLane(const OutboundLane&) = delete;
  OutboundLane& operator=(const OutboundLane&) = delete;

  // The rule of the results lane.
  Outcome offer(Item item, bool droppable, std::size_t bound) {
    Outcome outcome{Offer::Queued, std::nullopt};
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      if (items_.size() > bound) {
        if (droppable) {
          ++counters_.refused;
          return {Offer::Refused, std::move(item)};
        }
        if (droppable_count_ > 0) {
          outcome = {Offer::Evicted, remove_oldest_droppable()};
          ++counters_.evicted;
        }
      }
      first = items_.empty();
      push_locked(std::move(item), droppable);
    }
    if (first) arrival_.notify_all();
    return outcome;
  }

  // Adds without a look at the bound; `wake` false leaves the mover asleep (its publisher sees to the message).
  void append(Item item, bool droppable, bool wake = true) {
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      first = items_.empty();
      push_locked(std::move(item), droppable);
    }
    if (first && wake) arrival_.notify_all();
  }

  // Wakes the mover, whether or not a message is queued (wait_for_work).
  void nudge() {
    {
      std::lock_guard lock(mutex_);
      nudged_ = true;
    }
    arrival_.notify_all();
  }

  // The mover's wait, for a mover that takes its messages itself (take_queued): until a message is queued, a
  // nudge or exit. False once `stop` is requested, or exit with nothing queued and no nudge since the last wait.
  bool wait_for_work(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    arrival_.wait(lock, stop, [&] { return !items_.empty() || nudged_ || exit_; });
    if (stop.stop_requested()) return false;
    const bool work = !items_.empty() || nudged_;
    nudged_ = false;
    return work;
  }

  // A record producer's wait, of at most `slice`: while more than `bound`
  // messages are queued and exit is not requested. True once it need wait no
  // longer; false when the slice ran out first.
  bool wait_for_room(std::size_t bound, std::chrono::steady_clock::duration slice) {
    std::unique_lock lock(mutex_);
    if (items_.size() <= bound || exit_) return true;
    ++waiting_producers_;
    const bool room = room_.wait_for(lock, slice, [&] { return items_.size() <= bound || exit_; });
    --waiting_producers_;
    return room;
  }

  // The mover's wait: until a message is queued, exit is requested with the
  // lane empty, or `stop` is requested; then it moves up to `max` messages,
  // oldest first, to `out`. False when it took nothing.
  bool take(std::vector<Message>& out, std::size_t max, std::stop_token stop) {
    std::size_t taken = 0;
    {
      std::unique_lock lock(mutex_);
      arrival_.wait(lock, stop, [&] { return !items_.empty() || exit_; });
      if (stop.stop_requested()) return false;
      while (taken < max && !items_.empty()) {
        out.push_back(pop_locked());
        ++taken;
      }
    }
    if (taken > 0) room_.notify_all();
    return taken > 0;
  }

  // Without waiting: moves up to `max` queued messages, oldest first, to `out`; how many.
  std::size_t take_queued(std::vector<Message>& out, std::size_t max) {
    std::size_t taken = 0;
    {
      std::lock_guard lock(mutex_);
      while (taken < max && !items_.empty()) {
        out.push_back(pop_locked());
        ++taken;
      }
    }
    if (taken > 0) room_.notify_all();
    return taken;
  }

  std::optional<Message> try_take() {
    std::optional<Message> message;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) return message;
      message.emplace(pop_locked());
    }
    room_.notify_all();
    return message;
  }

  // Puts back the messages from `from` on, taken and not sent, at the head in their order.
  void give_back(std::vector<Message>& messages, std::size_t from) {
    if (from >= messages.size()) return;
    std::lock_guard lock(mutex_);
    for (std::size_t i = messages.size(); i-- > from;) {
      if (messages[i].droppable) ++droppable_count_;
      items_.push_front(std::move(messages[i]));
    }
    messages.resize(from);
  }

  // The oldest droppable message still queued, taken out.
  std::optional<Item> take_oldest_droppable() {
    std::optional<Item> item;
    {
      std::lock_guard lock(mutex_);
      if (droppable_count_ == 0) return item;
      item = remove_oldest_droppable();
    }
    room_.notify_all();
    return item;
  }

  // Everything still queued, oldest first.
  std::vector<Message> take_all() {
    std::vector<Message> all;
    {
      std::lock_guard lock(mutex_);
      all.assign(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
      items_.clear();
      droppable_count_ = 0;
    }
    room_.notify_all();
    return all;
  }

  // Producers stop waiting for room, and a mover that finds the lane empty ends.
  void request_exit() {
    {
      std::lock_guard lock(mutex_);
      exit_ = true;
    }
    room_.notify_all();
    arrival_.notify_all();
  }

  bool exit_requested() const {
    std::lock_guard lock(mutex_);
    return exit_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  std::size_t waiting_producers() const {
    std::lock_guard lock(mutex_);
    return waiting_producers_;
  }

  LaneCounters counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
  }

 private:
  void push_locked(Item&& item, bool droppable) {
    if (droppable) ++droppable_count_;
    items_.push_back({std::move(item), droppable});
  }

  Message pop_locked() {
    Message message = std::move(items_.front());
    items_.pop_front();
    if (message.droppable) --droppable_count_;
    return message;
  }

  // droppable_count_ > 0.
  Item remove_oldest_droppable() {
    auto it = items_.begin();
    while (!it->droppable) ++it;
    Item item = std::move(it->item);
    items_.erase(it);
    --droppable_count_;
    return item;
  }

  mutable std::mutex mutex_;
  std::condition_variable room_;         // producers waiting for the lane to shrink
  std::condition_variable_any arrival_;  // the mover waiting for a message
  std::deque<Message> items_;            // guarded by mutex_, as everything below
  std::size_t droppable_count_ = 0;
  std::size_t waiting_producers_ = 0;
  bool nudged_ = false;
  bool exit_ = false;
  LaneCounters counters_;
};

}  // namespace sensor::core::worker
