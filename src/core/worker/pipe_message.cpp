#include "core/worker/pipe_message.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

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

namespace {

// Writes `pieces` from `done` on as far as the pipe takes them without a wait, a write of at most PIPE_BUF
// bytes while poll finds room for one (a free buffer of the pipe, which takes it whole); how far it got, or
// nothing with errno set when the pipe broke.
std::optional<std::size_t> write_without_wait(int fd, std::span<const iovec> pieces, std::size_t done) {
  std::size_t total = 0;
  for (const iovec& piece : pieces) total += piece.iov_len;
  while (done < total) {
    pollfd watched{fd, POLLOUT, 0};
    const int ready = ::poll(&watched, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::nullopt;
    if (ready == 0) break;
    if ((watched.revents & POLLOUT) == 0) {
      errno = EPIPE;  // POLLERR or POLLHUP: nobody reads any more
      return std::nullopt;
    }
    // The pieces from `done` on, at most PIPE_BUF bytes of them.
    std::array<iovec, 2> from{};
    int count = 0;
    std::size_t skip = done, most = PIPE_BUF;
    for (const iovec& piece : pieces) {
      if (skip >= piece.iov_len) {
        skip -= piece.iov_len;
        continue;
      }
      const std::size_t length = std::min(piece.iov_len - skip, most);
      from[count++] = {static_cast<std::uint8_t*>(piece.iov_base) + skip, length};
      skip = 0;
      most -= length;
      if (most == 0 || count == static_cast<int>(from.size())) break;
    }
    const ssize_t written = ::writev(fd, from.data(), count);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno == EAGAIN) break;  // a pipe set to non-blocking by someone else
    if (written < 0) return std::nullopt;
    done += static_cast<std::size_t>(written);
  }
  return done;
}

// An empty pipe has every buffer free (the reader only frees them, and the writer is alone), so a message that
// its capacity holds goes in one write, which the reader then finds whole: in pieces of PIPE_BUF it would wake the
// reader for each. How much was written that way (0: the pipe held something, or too little).
std::size_t empty_pipe_write(int fd, const std::array<iovec, 2>& pieces, int count, std::size_t total) {
  if (total <= PIPE_BUF) return 0;  // one piece anyway
  int unread = 0;
  if (::ioctl(fd, FIONREAD, &unread) != 0 || unread != 0) return 0;
  const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
  if (capacity < 0 || total > static_cast<std::size_t>(capacity)) return 0;
  for (;;) {
    const ssize_t written = ::writev(fd, pieces.data(), count);
    if (written >= 0) return static_cast<std::size_t>(written);
    if (errno != EINTR) return 0;  // the piecewise write finds out what is wrong
  }
}

}  // namespace

PipeWrite write_pipe_message_part(int fd, std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& rest) {
  rest.clear();
  if (payload.size() > kMaxPipeMessage) {
    errno = EMSGSIZE;
    return PipeWrite::Broken;
  }
  const std::array<std::uint8_t, kHeaderSize> header = header_of(payload);
  std::array<iovec, 2> pieces{};
  const int count = pieces_from(0, header, payload, pieces);
  const std::size_t total = kHeaderSize + payload.size();
  const std::optional<std::size_t> done =
      write_without_wait(fd, std::span(pieces.data(), count), empty_pipe_write(fd, pieces, count, total));
  if (!done) return PipeWrite::Broken;
  if (*done == total) return PipeWrite::Sent;
  if (*done < kHeaderSize) rest.assign(header.begin() + static_cast<std::ptrdiff_t>(*done), header.end());
  const std::size_t from = *done > kHeaderSize ? *done - kHeaderSize : 0;
  rest.insert(rest.end(), payload.begin() + static_cast<std::ptrdiff_t>(from), payload.end());
  return *done == 0 ? PipeWrite::NotStarted : PipeWrite::Begun;
}

PipeWrite write_pipe_rest(int fd, std::vector<std::uint8_t>& rest, const std::function<bool()>& give_up,
                          std::chrono::milliseconds slice) {
  std::size_t done = 0;
  const auto keep_left = [&](PipeWrite how) {
    rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(done));
    return how;
  };
  for (;;) {
    const iovec piece{rest.data() + done, rest.size() - done};
    const std::optional<std::size_t> now = write_without_wait(fd, std::span(&piece, 1), 0);
    if (!now) return keep_left(PipeWrite::Broken);
    done += *now;
    if (done == rest.size()) {
      rest.clear();
      return PipeWrite::Sent;
    }
    if (give_up()) return keep_left(PipeWrite::Begun);
    if (!wait_for_room(fd, give_up, slice)) return keep_left(errno == 0 ? PipeWrite::Begun : PipeWrite::Broken);
  }
}

namespace {

std::uint64_t big_endian(const std::uint8_t* bytes, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value = (value << 8) | bytes[i];
  return value;
}

constexpr std::size_t kLongLengthSize = 8;
// What the bytes kept may hold between messages: a larger buffer goes once its message is taken.
constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;

}  // namespace

PipeRead PipeReader::read_from(int fd) {
  if (taken_ == filled_) {
    taken_ = filled_ = 0;
    if (bytes_.size() > kKeptCapacity) std::vector<std::uint8_t>(kReadChunk).swap(bytes_);
  } else if (taken_ > 0) {
    std::memmove(bytes_.data(), bytes_.data() + taken_, filled_ - taken_);
    filled_ -= taken_;
    taken_ = 0;
  }
  // Room for one read more than what is kept: it grows as the bytes of a long message come.
  if (bytes_.size() < filled_ + kReadChunk) bytes_.resize(filled_ + kReadChunk);
  ssize_t got = -1;
  do {
    got = ::read(fd, bytes_.data() + filled_, kReadChunk);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    filled_ += static_cast<std::size_t>(got);
    return PipeRead::Message;
  }
  if (got < 0) return PipeRead::Broken;
  errno = 0;
  return filled_ == 0 ? PipeRead::Ended : PipeRead::Broken;
}

std::optional<std::pair<std::size_t, std::uint64_t>> PipeReader::next_payload() const {
  const std::size_t left = filled_ - taken_;
  if (left < kHeaderSize) return std::nullopt;
  const std::uint8_t* at = bytes_.data() + taken_;
  const std::uint64_t size = big_endian(at, kHeaderSize);
  if (size != 0xffffffffu) return std::pair{taken_ + kHeaderSize, size};
  if (left < kHeaderSize + kLongLengthSize) return std::nullopt;
  return std::pair{taken_ + kHeaderSize + kLongLengthSize, big_endian(at + kHeaderSize, kLongLengthSize)};
}

bool PipeReader::holds_message() const {
  const auto payload = next_payload();
  return payload && payload->second <= filled_ - payload->first;
}

std::optional<std::span<const std::uint8_t>> PipeReader::next() {
  const auto payload = next_payload();
  if (!payload || payload->second > filled_ - payload->first) return std::nullopt;
  const auto [from, size] = *payload;
  taken_ = from + static_cast<std::size_t>(size);
  return std::span<const std::uint8_t>(bytes_.data() + from, static_cast<std::size_t>(size));
}

}  // namespace sensor::core::worker
