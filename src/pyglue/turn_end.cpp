#include "pyglue/turn_end.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "pyglue/exit_safe.hpp"
#include "pyglue/fork_child.hpp"
#include "pyglue/imported.hpp"

namespace sensor::glue {

namespace {

namespace py = pybind11;

constinit Imported g_running_loop_or_none{"asyncio", "_get_running_loop"};

// This thread's work for the end of a turn, and the loop whose turn it waits for (its identity only).
struct TurnEnd {
  struct Work {
    const void* key;  // nullptr once it runs: the same key may then wait again
    std::function<void()> run;
  };
  const PyObject* loop = nullptr;
  std::vector<Work> work;
};

thread_local TurnEnd t_turn;

// Runs the work by its place, so that what it registers meanwhile runs too. Each runs whatever the others
// raise; the first failure is raised after all.
void run_all() {
  std::exception_ptr failure;
  for (std::size_t i = 0; i < t_turn.work.size(); ++i) {
    t_turn.work[i].key = nullptr;
    const std::function<void()> work = std::exchange(t_turn.work[i].run, nullptr);
    try {
      work();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  t_turn.work.clear();
  t_turn.loop = nullptr;
  if (failure) std::rethrow_exception(failure);
}

// A child made by fork() does none of its parent's work: the forking thread's is left behind unreleased.
struct ForgetTurnEnd final : ForgottenInChild {
  void forget_in_child() noexcept override {
    t_turn.loop = nullptr;
    std::construct_at(&t_turn.work);  // the parent's entries leak
  }
};

// The loop callback that ends a turn, made at the first registration with the GIL (which orders the first
// uses) and kept for the process, as is the registration that a forked child forgets the work.
PyObject* g_turn_end = nullptr;

py::handle turn_end_callback() {
  if (g_turn_end == nullptr) {
    auto* forget = new std::shared_ptr<ForgetTurnEnd>(std::make_shared<ForgetTurnEnd>());
    forget_in_forked_child(*forget);
    g_turn_end = py::cpp_function(&run_all).release().ptr();
  }
  return g_turn_end;
}

}  // namespace

bool at_turn_end(const void* key, std::function<void()> work) {
  const py::object loop = call(g_running_loop_or_none.get());
  if (loop.is_none()) return false;
  if (t_turn.loop != loop.ptr()) {
    // A turn of another loop that never ended: its work is done now.
    if (t_turn.loop != nullptr) run_all();
    call_method(loop, "call_soon", turn_end_callback());
    t_turn.loop = loop.ptr();
  }
  if (std::ranges::none_of(t_turn.work, [key](const TurnEnd::Work& waiting) { return waiting.key == key; }))
    t_turn.work.push_back({key, std::move(work)});
  return true;
}

}  // namespace sensor::glue
