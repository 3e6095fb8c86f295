// Where in a sensor's stream of notifications each new decoding configuration
// takes effect, so that the live decoder and a replay of its recording switch
// at the same notification. A configuration is committed while notifications
// wait in the raw queue: they came before it (the recording holds them before
// its CONFIG record) and are decoded as before; it takes effect once they have
// all been taken. Positions count the items taken from the raw queue by anyone
// (the intake, a clear, a purge).
//
// Commits with no item between them take effect together: the newer stands for
// both, merged into it. So there are never more changes waiting than items
// queued, plus one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

namespace sensor::core::data_context {

template <typename Change>
class ConfigPositions {
 public:
  // `count` items left the raw queue.
  void taken(std::size_t count) { taken_ += count; }

  // `change` takes effect once the `waiting` items queued now are taken. An
  // older change due at the same point goes into it: merge(newer, std::move(older)).
  template <typename Merge>
  void commit(Change change, std::size_t waiting, Merge&& merge) {
    std::uint64_t at = taken_ + waiting;
    if (!changes_.empty()) {
      // An item taken past the count (through the queue's own methods) never moves a change before an older one.
      at = std::max(at, changes_.back().at);
      if (changes_.back().at == at) {
        merge(change, std::move(changes_.back().change));
        changes_.pop_back();
      }
    }
    changes_.push_back({at, std::move(change)});
  }

  bool pending() const { return !changes_.empty(); }
  bool due() const { return !changes_.empty() && changes_.front().at <= taken_; }

  // How many items may be taken before the next change is due: at most `most`.
  std::size_t room(std::size_t most) const {
    if (changes_.empty()) return most;
    const std::uint64_t left = changes_.front().at > taken_ ? changes_.front().at - taken_ : 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(left, most));
  }

  // Hands each change that is due to `apply`, oldest first, and forgets it.
  template <typename Apply>
  void take_due(Apply&& apply) {
    while (due()) {
      Change change = std::move(changes_.front().change);
      changes_.pop_front();
      apply(std::move(change));
    }
  }

  template <typename Visit>
  void for_each(Visit&& visit) {
    for (Entry& entry : changes_) visit(entry.change);
  }

  // Hands every change to `drop` and forgets it.
  template <typename Drop>
  void drop_all(Drop&& drop) {
    while (!changes_.empty()) {
      Change change = std::move(changes_.front().change);
      changes_.pop_front();
      drop(std::move(change));
    }
  }

 private:
  struct Entry {
    std::uint64_t at;  // the count of items taken at which it is due
    Change change;
  };
  std::uint64_t taken_ = 0;
  std::deque<Entry> changes_;
};

}  // namespace sensor::core::data_context
