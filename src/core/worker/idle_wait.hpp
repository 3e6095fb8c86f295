// An idle reader's sleep: until one of its sources is readable, another
// thread wakes it, or a bound passes. It wakes for nothing else, so a reader
// that waits here between commands costs nothing while none come.
#pragma once

#include <chrono>
#include <initializer_list>

namespace sensor::core::worker {

class IdleWait {
 public:
  IdleWait();  // throws std::system_error when the wake's descriptor cannot be made
  ~IdleWait();
  IdleWait(const IdleWait&) = delete;
  IdleWait& operator=(const IdleWait&) = delete;

  // Any thread: ends the wait under way, or the next one at once.
  void wake() noexcept;

  // Sleeps until a source (negative ones are none) is readable or has ended, wake() was called, or `bound` has
  // passed. False when only the bound passed.
  bool wait(std::initializer_list<int> sources, std::chrono::milliseconds bound);

 private:
  int wake_fd_ = -1;
};

}  // namespace sensor::core::worker
