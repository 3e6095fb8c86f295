#include "core/worker/idle_wait.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <system_error>

namespace sensor::core::worker {

namespace {

constexpr std::size_t kMostSources = 4;

}  // namespace

IdleWait::IdleWait() : wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

IdleWait::~IdleWait() { close(wake_fd_); }

void IdleWait::wake() noexcept {
  const std::uint64_t one = 1;
  // A full counter already wakes the waiter; nothing else can fail here.
  [[maybe_unused]] const ssize_t written = write(wake_fd_, &one, sizeof one);
}

bool IdleWait::wait(std::initializer_list<int> sources, std::chrono::milliseconds bound) {
  if (sources.size() > kMostSources) throw std::invalid_argument("an idle wait watches at most four sources");
  std::array<pollfd, kMostSources + 1> fds{};
  std::size_t count = 0;
  fds[count++] = {wake_fd_, POLLIN, 0};
  for (const int fd : sources) {
    if (fd >= 0) fds[count++] = {fd, POLLIN, 0};
  }
  const int ready = poll(fds.data(), count, static_cast<int>(bound.count()));
  if (ready == 0) return false;
  if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
    std::uint64_t taken = 0;
    [[maybe_unused]] const ssize_t read_bytes = read(wake_fd_, &taken, sizeof taken);  // taken: the next wait sleeps
  }
  return true;  // ready, or interrupted (EINTR): the caller looks again
}

}  // namespace sensor::core::worker
