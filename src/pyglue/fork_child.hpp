// What a child made by fork() forgets of its parent. Only the thread that
// forked runs on in the child: the parent's other threads are gone, and what
// they held stays as they left it (a lock taken, a wait whose stop callback
// lives on a stack that no longer runs). An owner registered here lets go of
// such state in the child, inside fork() itself, before any Python code runs
// there: the child's calls and its exit then act only on what the child starts.
#pragma once

#include "pyglue/api.hpp"

#include <memory>

namespace sensor::glue {

class SENSOR_GLUE_API ForgottenInChild {
 public:
  virtual ~ForgottenInChild() = default;
  // In the child, inside fork(): no Python, and no lock that a thread of the
  // parent may have held. What the parent's threads may still reference is
  // leaked, never released.
  virtual void forget_in_child() noexcept = 0;
};

// The registry keeps a weak reference: an owner that is gone has nothing to forget.
SENSOR_GLUE_API void forget_in_forked_child(std::weak_ptr<ForgottenInChild> owner);

// True in a child made by fork() once the SDK was loaded: its parent's worker and
// sensors are not the child's to use.
SENSOR_GLUE_API bool in_forked_child() noexcept;

// Registers the fork handlers with the C library (once) - part of initialize().
void install_fork_handlers();

}  // namespace sensor::glue
