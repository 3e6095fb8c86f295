// Threads that race on one transition, round after round: every round they
// are released together, and the test looks at the outcome once all are done.
// The threads live for all rounds, so a round costs two barrier passes.
#pragma once

#include <barrier>
#include <thread>
#include <vector>

namespace sensor::testing {

// prepare() runs alone before each round, body(thread) on every thread at
// once, check() alone after it.
template <typename Prepare, typename Body, typename Check>
void race_rounds(int threads, int rounds, Prepare prepare, Body body, Check check) {
  std::barrier sync(threads + 1);
  std::vector<std::jthread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      for (int round = 0; round < rounds; ++round) {
        sync.arrive_and_wait();
        body(t);
        sync.arrive_and_wait();
      }
    });
  }
  for (int round = 0; round < rounds; ++round) {
    prepare();
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    check();
  }
}

}  // namespace sensor::testing
