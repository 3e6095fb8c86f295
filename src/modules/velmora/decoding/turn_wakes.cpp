#include "modules/velmora/decoding/turn_wakes.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "modules/velmora/asyncio_handles.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/fork_child.hpp"

namespace sensor::velmora {

namespace {

namespace py = pybind11;
using Wakes = std::vector<std::weak_ptr<core::OneShotWake>>;

// The wakes this thread defers, and the loop whose turn they wait for (its identity only).
struct TurnWakes {
  const PyObject* loop = nullptr;
  Wakes wakes;
};

thread_local TurnWakes t_turn;

void fire_all(Wakes wakes) {
  for (const auto& weak : wakes) {
    if (const auto wake = weak.lock()) wake->fire();
  }
}

// At the turn's end a waiter's stand-in may do its work here, with no other thread woken.
void fire_deferred() {
  t_turn.loop = nullptr;
  for (const auto& weak : std::exchange(t_turn.wakes, {})) {
    if (const auto wake = weak.lock()) wake->stand_in_or_fire();
  }
}

// A child made by fork() gives none of its parent's wakes: the forking thread's are left behind unreleased.
struct ForgetTurnWakes final : glue::ForgottenInChild {
  void forget_in_child() noexcept override {
    t_turn.loop = nullptr;
    std::construct_at(&t_turn.wakes);  // the parent's entries leak
  }
};

// The loop callback that ends a turn's wait, made at the first deferred wake with the GIL (which orders the
// first uses) and kept for the process, as is the registration that a forked child forgets the wakes.
PyObject* g_turn_end = nullptr;

py::handle turn_end_callback() {
  if (g_turn_end == nullptr) {
    auto* forget = new std::shared_ptr<ForgetTurnWakes>(std::make_shared<ForgetTurnWakes>());
    glue::forget_in_forked_child(*forget);
    g_turn_end = py::cpp_function(&fire_deferred).release().ptr();
  }
  return g_turn_end;
}

}  // namespace

void wake_at_turn_end(const std::shared_ptr<core::OneShotWake>& wake) {
  const py::object loop = running_loop_or_none();
  if (loop.is_none()) {
    wake->fire();
    return;
  }
  if (t_turn.loop != loop.ptr()) {
    // A turn of another loop that never ended: its wakes go now.
    fire_all(std::exchange(t_turn.wakes, {}));
    glue::call_method(loop, "call_soon", turn_end_callback());
    t_turn.loop = loop.ptr();
  }
  const bool waiting = std::ranges::any_of(t_turn.wakes, [&](const auto& weak) { return weak.lock() == wake; });
  if (!waiting) t_turn.wakes.push_back(wake);
}

}  // namespace sensor::velmora
