#include "core/worker/pipe_message.hpp"

#include <poll.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

namespace sensor::core::worker {

namespace {

constexpr std::size_t kHeaderSize = 4;

// The parts of the framed message from `done` on, as at most two pieces.
int pieces_from(std::size_t done, const std::array<std::uint8_t, kHeaderSize>& header,
                std::span<const std::uint8_t> payload, std::array<iovec, 2>& pieces) {
  int count = 0;
  if (done < kHeaderSize) {
    pieces[count++] = {const_cast<std::uint8_t*>(header.data() + done), kHeaderSize - done};
    done = kHeaderSize;
  }
  const std::size_t from = done - kHeaderSize;
  if (from < payload.size())
    pieces[count++] = {const_cast<std::uint8_t*>(payload.data() + from), payload.size() - from};
  return count;
}

std::array<std::uint8_t, kHeaderSize> header_of(std::span<const std::uint8_t> payload) {
  const auto size = static_cast<std::uint32_t>(payload.size());
  return {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
          static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
}

// Keeps at most `most` bytes of the pieces.
void trim(std::array<iovec, 2>& pieces, int& count, std::size_t most) {
  for (int i = 0; i < count; ++i) {
    if (pieces[i].iov_len >= most) {
      pieces[i].iov_len = most;
      count = i + 1;
      return;
    }
    most -= pieces[i].iov_len;
  }
}

// Waits until the pipe has room for PIPE_BUF bytes, which a write then takes
// whole without blocking (the writer is alone). False: `give_up` said so, or
// the pipe failed (errno set).
bool wait_for_room(int fd, const std::function<bool()>& give_up, std::chrono::milliseconds slice) {
  for (;;) {
    pollfd watched{fd, POLLOUT, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(slice.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (ready > 0) {
      if ((watched.revents & POLLOUT) != 0) return true;
      errno = EPIPE;  // POLLERR or POLLHUP: nobody reads any more
      return false;
    }
    if (give_up()) {
      errno = 0;
      return false;
    }
  }
}

}  // namespace

PipeWrite write_pipe_message(int fd, std::span<const std::uint8_t> payload, const std::function<bool()>& give_up,
                             std::chrono::milliseconds slice) {
  if (payload.size() > kMaxPipeMessage) {
    errno = EMSGSIZE;
    return PipeWrite::Broken;
  }
  const std::array<std::uint8_t, kHeaderSize> header = header_of(payload);
  if (!wait_for_room(fd, give_up, slice)) return errno == 0 ? PipeWrite::NotStarted : PipeWrite::Broken;
  const std::size_t total = kHeaderSize + payload.size();
  std::size_t done = 0;
  while (done < total) {
    std::array<iovec, 2> pieces{};
    int count = pieces_from(done, header, payload, pieces);
    // The first write fits the room the wait found; the rest may block until the reader makes room.
    if (done == 0) trim(pieces, count, PIPE_BUF);
    const ssize_t written = ::writev(fd, pieces.data(), count);
    if (written < 0) {
      if (errno == EINTR) continue;
      // A pipe set to non-blocking by someone else: wait for room as a blocking write would.
      if (errno == EAGAIN) {
        if (done == 0 && !wait_for_room(fd, give_up, slice))
          return errno == 0 ? PipeWrite::NotStarted : PipeWrite::Broken;
        if (done > 0 && !wait_for_room(fd, [] { return false; }, slice)) return PipeWrite::Broken;
        continue;
      }
      return PipeWrite::Broken;
    }
    done += static_cast<std::size_t>(written);
  }
  return PipeWrite::Sent;
}

PipeWrite write_pipe_message_now(int fd, std::span<const std::uint8_t> payload) {
  errno = 0;
  if (payload.size() > PIPE_BUF - kHeaderSize) return PipeWrite::NotStarted;
  pollfd watched{fd, POLLOUT, 0};
  if (::poll(&watched, 1, 0) <= 0) return PipeWrite::NotStarted;
  if ((watched.revents & POLLOUT) == 0) {
    errno = EPIPE;  // POLLERR or POLLHUP: nobody reads any more
    return PipeWrite::Broken;
  }
  const std::array<std::uint8_t, kHeaderSize> header = header_of(payload);
  std::array<iovec, 2> pieces{};
  const int count = pieces_from(0, header, payload, pieces);
  // Within PIPE_BUF, with room, from the pipe's only writer: one write takes it whole, at once.
  for (;;) {
    const ssize_t written = ::writev(fd, pieces.data(), count);
    if (written >= 0) return PipeWrite::Sent;
    if (errno == EINTR) continue;
    return errno == EAGAIN ? PipeWrite::NotStarted : PipeWrite::Broken;
  }
}

}  // namespace sensor::core::worker
