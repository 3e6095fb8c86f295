// Work deferred to the end of the current turn of the event loop that runs on
// this thread: everything deferred during a turn is done by one callback that
// the loop runs soon, after the callbacks it had ready, so that a turn's many
// events cost one call_soon and their work is done together. An item is
// deferred once per turn however often it is asked for, and is held weakly:
// one that is gone by the turn's end is skipped. The work of a turn whose end
// never came (its loop stopped) is done, by `Stale`, when the thread next
// defers for another loop. A child made by fork() does none of its parent's.
//
//   using Wakes = glue::TurnEnd<Wake, &at_turn_end, &at_once>;
//   if (!Wakes::defer(wake, running_loop_or_none())) at_once(*wake);
#pragma once

#include "pyglue/exit_safe.hpp"
#include "pyglue/fork_child.hpp"
#include "pyglue/name.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace sensor::glue {

namespace py = pybind11;

template <typename T, void (*AtEnd)(T&), void (*Stale)(T&)>
class TurnEnd {
 public:
  // Defers `item` to the end of `loop`'s turn; false when `loop` is None (no loop runs on this thread). The GIL
  // is held.
  static bool defer(const std::shared_ptr<T>& item, py::handle loop) {
    if (loop.is_none()) return false;
    if (turn_.loop != loop.ptr()) {
      do_all(std::exchange(turn_.items, {}), Stale);
      call_method(loop, call_soon_.get(), end_callback());
      turn_.loop = loop.ptr();
    }
    if (std::ranges::none_of(turn_.items, [&](const auto& weak) { return weak.lock() == item; })) {
      turn_.items.push_back(item);
    }
    return true;
  }

 private:
  // What this thread defers, and the loop whose turn it waits for (its identity only).
  struct Turn {
    const PyObject* loop = nullptr;
    std::vector<std::weak_ptr<T>> items;
  };

  struct ForgetTurn final : ForgottenInChild {
    void forget_in_child() noexcept override {
      turn_.loop = nullptr;
      std::construct_at(&turn_.items);  // the parent's entries leak
    }
  };

  static void do_all(std::vector<std::weak_ptr<T>> items, void (*work)(T&)) {
    for (const auto& weak : items) {
      if (const auto item = weak.lock()) work(*item);
    }
  }

  static void at_end() {
    turn_.loop = nullptr;
    do_all(std::exchange(turn_.items, {}), AtEnd);
  }

  // The loop callback that ends a turn, made at the first deferral with the GIL (which orders the first uses) and
  // kept for the process, as is the registration that a forked child forgets the turn.
  static py::handle end_callback() {
    if (end_callback_ == nullptr) {
      auto* forget = new std::shared_ptr<ForgetTurn>(std::make_shared<ForgetTurn>());
      forget_in_forked_child(*forget);
      end_callback_ = py::cpp_function(&at_end).release().ptr();
    }
    return end_callback_;
  }

  static inline thread_local Turn turn_;
  static inline PyObject* end_callback_ = nullptr;
  static inline constinit Name call_soon_{"call_soon"};
};

}  // namespace sensor::glue
