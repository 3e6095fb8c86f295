/*
 * Polls the worker's two pipes and its process sentinel without blocking, so that IntakeTurn's
 * order sees which sources have something to read. An ended source's slot becomes -1, which poll
 * ignores.
 */
#include "core/proxy/intake_turn.hpp"

#include <poll.h>

namespace sensor::core::proxy {

namespace {

// Whether reading it now would find something: data, its end, or an error.
bool ready(const pollfd& watched) { return (watched.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0; }

}  // namespace

std::optional<int> IntakePipes::end(Source source) {
  int& fd = fds_[static_cast<int>(source)];
  if (fd < 0) return std::nullopt;
  const int watched = fd;
  fd = -1;
  return watched;
}

IntakeTurn::Read IntakePipes::what_to_read(bool results_held, bool records_held) const {
  if (results_held) return IntakeTurn::Read::Results;
  pollfd pipes[] = {{fd(Source::Results), POLLIN, 0}, {fd(Source::Records), POLLIN, 0}};  // -1 is skipped
  // When nothing is ready, or the poll fails, only a record already held is read.
  if (::poll(pipes, 2, 0) <= 0) return records_held ? IntakeTurn::Read::Records : IntakeTurn::Read::Nothing;
  return IntakeTurn::what_to_read(ready(pipes[0]), records_held || ready(pipes[1]));
}

bool IntakePipes::worker_ended() const {
  // A forgotten sentinel never reports an end.
  if (fd(Source::Process) < 0) return false;
  pollfd watched{fd(Source::Process), POLLIN, 0};
  return ::poll(&watched, 1, 0) > 0 && ready(watched);
}

}  // namespace sensor::core::proxy
