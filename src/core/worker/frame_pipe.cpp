/*
 * Implements the records pipe's writer and reader over non-blocking descriptors. The writer keeps
 * in rest_ the part of a frame that the pipe did not take: write_now and send always push it out
 * first, and finish drains it with polls. The reader keeps a byte buffer in which the unread part
 * lies between taken_ and filled_, reads in chunks, and cuts frames by their length header.
 */
#include "core/worker/frame_pipe.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/worker/record_frame.hpp"

namespace sensor::core::worker {

// Short writes are retried until the pipe is full (EAGAIN), which returns the partial count; EINTR
// retries, and any other error returns none with errno set.
std::optional<std::size_t> FramePipeWriter::write_some(std::span<const std::uint8_t> bytes) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (written >= 0) {
      done += static_cast<std::size_t>(written);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
  return done;
}

FrameWrite FramePipeWriter::write_now(std::span<const std::uint8_t> frame) {
  // The kept rest goes first so that frames never interleave; if it still is not all taken,
  // nothing of the new frame is written.
  if (!rest_.empty()) {
    const std::optional<std::size_t> took = write_some(rest_);
    if (!took) {
      rest_.clear();
      return FrameWrite::Broken;
    }
    rest_.erase(rest_.begin(), rest_.begin() + static_cast<std::ptrdiff_t>(*took));
    if (!rest_.empty()) return FrameWrite::NoRoom;
  }
  const std::optional<std::size_t> took = write_some(frame);
  if (!took) return FrameWrite::Broken;
  if (*took == frame.size()) return FrameWrite::Sent;
  if (*took == 0) return FrameWrite::NoRoom;
  // For example, a 100-byte frame of which the pipe took 60 keeps the last 40 bytes in rest_ and
  // returns Begun.
  rest_.assign(frame.begin() + static_cast<std::ptrdiff_t>(*took), frame.end());
  return FrameWrite::Begun;
}

FrameWrite FramePipeWriter::finish(const std::function<bool()>& give_up, std::chrono::milliseconds slice) {
  for (;;) {
    if (rest_.empty()) return FrameWrite::Sent;
    const std::optional<std::size_t> took = write_some(rest_);
    if (!took) {
      rest_.clear();
      return FrameWrite::Broken;
    }
    rest_.erase(rest_.begin(), rest_.begin() + static_cast<std::ptrdiff_t>(*took));
    if (rest_.empty()) return FrameWrite::Sent;
    if (wait_for_room(slice)) continue;
    // Here a false return with errno 0 only means the slice passed; any other errno is a failure
    // of the pipe.
    if (errno != 0) {
      rest_.clear();
      return FrameWrite::Broken;
    }
    // Begun leaves rest_ in place, so the next write sends it first.
    if (give_up()) return FrameWrite::Begun;
  }
}

FrameWrite FramePipeWriter::send(std::span<const std::uint8_t> frame, const std::function<bool()>& give_up,
                                 const std::function<bool()>& stop, std::chrono::milliseconds slice) {
  FrameWrite written = finish(stop, slice);
  // The earlier frame's rest was cut off by `stop`, so nothing of this frame has been written: the
  // answer is NoRoom.
  if (written != FrameWrite::Sent) return written == FrameWrite::Begun ? FrameWrite::NoRoom : written;
  for (;;) {
    written = write_now(frame);
    if (written == FrameWrite::Begun) written = finish(stop, slice);
    // Begun after `stop` counts as Sent, because its rest is kept and goes before the next frame;
    // NoRoom loops back to wait.
    if (written != FrameWrite::NoRoom) return written == FrameWrite::Broken ? written : FrameWrite::Sent;
    if (give_up()) return FrameWrite::NoRoom;
    // A slice with no room (errno 0) loops to ask give_up again.
    if (!wait_for_room(slice) && errno != 0) return FrameWrite::Broken;
  }
}

bool FramePipeWriter::wait_for_room(std::chrono::milliseconds slice) const {
  const auto deadline = std::chrono::steady_clock::now() + slice;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd watched{fd_, POLLOUT, 0};
    // The remaining time is computed again on every pass, so EINTR retries end at the deadline; a
    // negative remainder becomes 0, which polls without waiting.
    const int ready = ::poll(&watched, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready == 0) {
      // errno 0 tells callers that the slice ran out, as opposed to a failure.
      errno = 0;
      return false;
    }
    if ((watched.revents & POLLOUT) != 0) return true;
    errno = EPIPE;  // POLLERR: nobody reads any more
    return false;
  }
}

namespace {

// What the bytes kept may hold between frames: a larger buffer goes once its frame is taken.
constexpr std::size_t kKeptFrameCapacity = std::size_t{1} << 20;

}  // namespace

FrameRead FrameReader::read_from(int fd) {
  // This clears errno, so a Broken result for a bad length reports errno 0, as FrameRead says.
  errno = 0;
  if (at_bad_length()) return FrameRead::Broken;
  if (taken_ == filled_) {
    taken_ = filled_ = 0;
    // With everything taken the buffer starts over, and one grown past 1 MiB by a long frame
    // shrinks back to a single chunk.
    if (bytes_.size() > kKeptFrameCapacity) std::vector<std::uint8_t>(kReadChunk).swap(bytes_);
  } else if (taken_ > 0) {
    // The unread bytes move to the front, so that filled_ then counts only them.
    std::memmove(bytes_.data(), bytes_.data() + taken_, filled_ - taken_);
    filled_ -= taken_;
    taken_ = 0;
  }
  // Room for one read more than what is kept: it grows as the bytes of a long frame come.
  if (bytes_.size() < filled_ + kReadChunk) bytes_.resize(filled_ + kReadChunk);
  ssize_t got = -1;
  do {
    got = ::read(fd, bytes_.data() + filled_, kReadChunk);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? FrameRead::Nothing : FrameRead::Broken;
  errno = 0;
  // End of input with unread bytes means that a frame was cut short.
  if (got == 0) return filled_ == 0 ? FrameRead::Ended : FrameRead::Broken;
  filled_ += static_cast<std::size_t>(got);
  // The new bytes may complete a header, so its length is checked at once.
  return at_bad_length() ? FrameRead::Broken : FrameRead::Bytes;
}

bool FrameReader::at_bad_length() const {
  // No writer of ours makes such a length: what follows it cannot be read as frames.
  const std::optional<std::size_t> length = next_length();
  return length && *length > kMaxFrameBody;
}

std::optional<std::size_t> FrameReader::next_length() const {
  if (filled_ - taken_ < kFrameHeader) return std::nullopt;
  std::size_t length = 0;
  // The header is little-endian: byte i supplies bits 8*i and up, so the first byte is the lowest.
  for (std::size_t i = 0; i < kFrameHeader; ++i) length |= std::size_t{bytes_[taken_ + i]} << (8 * i);
  return length;
}

bool FrameReader::holds_frame() const {
  const std::optional<std::size_t> length = next_length();
  // The subtraction cannot wrap, because next_length returned a value only when at least a
  // header's worth of bytes was unread.
  return length && *length <= kMaxFrameBody && *length <= filled_ - taken_ - kFrameHeader;
}

std::optional<std::span<const std::uint8_t>> FrameReader::next() {
  if (!holds_frame()) return std::nullopt;
  const std::size_t length = *next_length();
  const std::size_t from = taken_ + kFrameHeader;
  // The span points into bytes_, which the next read_from may move or resize; that is why it lasts
  // only until the next call.
  taken_ = from + length;
  return std::span<const std::uint8_t>(bytes_.data() + from, length);
}

}  // namespace sensor::core::worker
