#include "pyglue/fork_child.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <vector>

namespace sensor::glue {

namespace {

// Held across fork() by the handlers below, so that the child finds the list
// whole. Nobody waits for the GIL while holding it.
std::mutex g_mutex;
std::vector<std::weak_ptr<ForgottenInChild>> g_owners;  // guarded by g_mutex
bool g_installed = false;                               // the GIL guards it
std::atomic<bool> g_forked{false};

void lock_before_fork() { g_mutex.lock(); }

void unlock_in_parent() { g_mutex.unlock(); }

void forget_in_child() {
  g_forked.store(true);
  // The thread that forked holds the lock, in the child as in the parent.
  g_mutex.unlock();
  for (const std::weak_ptr<ForgottenInChild>& entry : g_owners) {
    if (const auto owner = entry.lock()) owner->forget_in_child();
  }
}

}  // namespace

bool in_forked_child() noexcept { return g_forked.load(); }

void forget_in_forked_child(std::weak_ptr<ForgottenInChild> owner) {
  std::lock_guard lock(g_mutex);
  std::erase_if(g_owners, [](const std::weak_ptr<ForgottenInChild>& entry) { return entry.expired(); });
  g_owners.push_back(std::move(owner));
}

void install_fork_handlers() {
  if (g_installed) return;
  g_installed = true;
  if (int error = pthread_atfork(&lock_before_fork, &unlock_in_parent, &forget_in_child)) {
    throw std::system_error(error, std::generic_category(), "pthread_atfork");
  }
}

}  // namespace sensor::glue
