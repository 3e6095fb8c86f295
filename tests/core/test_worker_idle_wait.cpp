#include "core/worker/idle_wait.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

using sensor::core::worker::IdleWait;
using namespace std::chrono_literals;

constexpr auto kLong = 60s;  // a wait that only what the case makes ends

struct Pipe {
  Pipe() { EXPECT_EQ(pipe(fds.data()), 0); }
  ~Pipe() {
    for (const int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  void close_writer() {
    close(fds[1]);
    fds[1] = -1;
  }
  std::array<int, 2> fds{-1, -1};
};

TEST(IdleWait, EndsForAReadableSourceAnEndedOneOrAWake) {
  IdleWait idle;
  Pipe quiet, written, ended;
  ASSERT_EQ(write(written.fds[1], "x", 1), 1);
  EXPECT_TRUE(idle.wait({quiet.fds[0], -1, written.fds[0]}, kLong));  // -1: no source
  ended.close_writer();
  EXPECT_TRUE(idle.wait({quiet.fds[0], ended.fds[0]}, kLong));
  idle.wake();  // before the wait: it ends at once, and takes the wake with it
  idle.wake();
  EXPECT_TRUE(idle.wait({quiet.fds[0]}, kLong));
  EXPECT_FALSE(idle.wait({quiet.fds[0]}, 1ms));
}

TEST(IdleWait, AnotherThreadEndsAWaitUnderWay) {
  IdleWait idle;
  Pipe quiet;
  std::jthread waker([&] {
    std::this_thread::sleep_for(20ms);  // most likely once the wait has begun; either way it ends it
    idle.wake();
  });
  EXPECT_TRUE(idle.wait({quiet.fds[0]}, kLong));
}

TEST(IdleWait, RefusesMoreSourcesThanItWatches) {
  IdleWait idle;
  EXPECT_THROW(idle.wait({0, 0, 0, 0, 0}, 1ms), std::invalid_argument);
}

}  // namespace
