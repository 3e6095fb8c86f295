// Work deferred to the end of the current turn of the event loop that runs on
// this thread: everything deferred during a turn is done by one callback that
// the loop runs soon, after the callbacks it had ready, so that a turn's many
// events cost one call_soon and their work is done together. An item is
// deferred once per turn however often it is asked for, and is held weakly:
// one that is gone by the turn's end is skipped. The work of a turn whose end
// never came (its loop stopped) is done, by `Stale`, when the thread next
// defers for another loop. A child made by fork() does none of its parent's.
// What is deferred while the end of a turn of the same loop is being done on
// this thread (work that makes more work) is done before that end is over, in
// the same callback, rather than in a turn of its own.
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

namespace detail {

// The end of a turn being done on this thread: its loop, and the ends of other kinds of work deferred meanwhile.
struct TurnEndPass {
  const PyObject* loop;
  std::vector<void (*)()> after;
};

// This thread's pass, or nullptr; one for every module, as a loop's callbacks come from any of them.
SENSOR_GLUE_API TurnEndPass*& turn_end_pass();

}  // namespace detail

template <typename T, void (*AtEnd)(T&), void (*Stale)(T&)>
class TurnEnd {
 public:
  // Defers `item` to the end of `loop`'s turn; false when `loop` is None (no loop runs on this thread). The GIL
  // is held.
  static bool defer(const std::shared_ptr<T>& item, py::handle loop) {
    if (loop.is_none()) return false;
    detail::TurnEndPass* const pass = detail::turn_end_pass();
    if (pass != nullptr && pass->loop == loop.ptr()) {
      if (!turn_.in_pass) {
        pass->after.push_back(&at_end_of_pass);
        turn_.in_pass = true;
      }
    } else if (turn_.loop != loop.ptr()) {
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
    bool in_pass = false;  // to be done at the end of the pass that runs now
  };

  struct ForgetTurn final : ForgottenInChild {
    void forget_in_child() noexcept override {
      turn_.loop = nullptr;
      turn_.in_pass = false;
      std::construct_at(&turn_.items);  // the parent's entries leak
    }
  };

  // The pass as this thread's while it runs, whatever ends it.
  struct Passing {
    detail::TurnEndPass pass;
    detail::TurnEndPass* outer;
    explicit Passing(const PyObject* loop) : pass{loop, {}}, outer(std::exchange(detail::turn_end_pass(), &pass)) {}
    ~Passing() { detail::turn_end_pass() = outer; }
  };

  static void do_all(std::vector<std::weak_ptr<T>> items, void (*work)(T&)) {
    for (const auto& weak : items) {
      if (const auto item = weak.lock()) work(*item);
    }
  }

  static void at_end() {
    Passing passing(turn_.loop);
    turn_.loop = nullptr;
    do_all(std::exchange(turn_.items, {}), AtEnd);
    for (std::size_t i = 0; i < passing.pass.after.size(); ++i) passing.pass.after[i]();  // it may grow
  }

  static void at_end_of_pass() {
    turn_.in_pass = false;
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
