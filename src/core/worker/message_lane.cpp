/*
 * Implements the lane's flow control: the writer takes a place before each frame and frees it when
 * the pipe took none of it, while the reader writes one byte back per whole frame. The writer sees
 * returned places only when it drains the returns pipe, from take_place and in_flight.
 */
#include "core/worker/message_lane.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

namespace sensor::core::worker {

namespace {

constexpr std::size_t kTypicalMessageBytes = 512;
constexpr std::size_t kDefaultPipeBytes = std::size_t{1} << 16;
constexpr std::size_t kMostPipeBytes = std::size_t{1} << 20;  // what an unprivileged process may ask for

}  // namespace

std::size_t lane_pipe_bytes(std::size_t bound) {
  // Bound 0 or over 2048 (1 MiB / 512) asks for 1 MiB; bound 200 asks for 102,400 bytes, and
  // anything up to 128 messages fits the 64 KiB default.
  if (bound == 0 || bound > kMostPipeBytes / kTypicalMessageBytes) return kMostPipeBytes;
  const std::size_t wanted = bound * kTypicalMessageBytes;
  return wanted <= kDefaultPipeBytes ? 0 : wanted;
}

LaneWriter::LaneWriter(int data_fd, int returns_fd, std::size_t bound)
    : out_(data_fd), returns_fd_(returns_fd), bound_(bound == 0 ? std::numeric_limits<std::size_t>::max() : bound) {}

LaneWriter::Start LaneWriter::start(std::span<const std::uint8_t> frame, std::uint64_t& id) {
  // An earlier rest goes first: if it is still unwritten, nothing of this frame is written.
  if (begun_ != 0 && finish(begun_) != Finish::Done) return out_.begun() ? Start::NoRoom : Start::Broken;
  if (!take_place()) return Start::NoPlace;
  switch (out_.write_now(frame)) {
    case FrameWrite::Sent: return Start::Sent;
    // Pre-increment makes the first id 1, so begun_ 0 keeps meaning none.
    case FrameWrite::Begun: begun_ = id = ++last_id_; return Start::Begun;
    case FrameWrite::NoRoom: --in_flight_; return Start::NoRoom;  // not sent: its place is free again
    case FrameWrite::Broken: break;
  }
  // A broken write gives its place back too.
  --in_flight_;
  return Start::Broken;
}

LaneWriter::Finish LaneWriter::finish(std::uint64_t id) {
  if (begun_ != id || !out_.begun()) return Finish::Done;
  switch (out_.finish([] { return true; }, std::chrono::milliseconds(0))) {
    case FrameWrite::Sent: begun_ = 0; return Finish::Done;
    case FrameWrite::Broken: begun_ = 0; return Finish::Broken;
    case FrameWrite::Begun:
    case FrameWrite::NoRoom: break;
  }
  return Finish::Left;
}

void LaneWriter::wait_for_place(std::chrono::milliseconds slice) const {
  pollfd returns{returns_fd_, POLLIN, 0};
  // Once nothing can come back, the wait is only a wait.
  ::poll(&returns, returns_ended_.load() ? 0 : 1, static_cast<int>(slice.count()));
}

void LaneWriter::wait_for_room(std::chrono::milliseconds slice) const { out_.wait_for_room(slice); }

std::size_t LaneWriter::in_flight() {
  collect_returns();
  return in_flight_;
}

bool LaneWriter::take_place() {
  collect_returns();
  if (in_flight_ >= bound_) return false;
  ++in_flight_;
  return true;
}

void LaneWriter::collect_returns() {
  if (returns_ended_) return;
  std::array<std::uint8_t, 4096> bytes;
  for (;;) {
    const ssize_t got = ::read(returns_fd_, bytes.data(), bytes.size());
    if (got > 0) {
      // Each byte is one message back; the min keeps the count from wrapping if more come back
      // than were counted.
      in_flight_ -= std::min(in_flight_, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // Its end (or a failure, which no later read mends): nothing more comes back.
    if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) returns_ended_ = true;
    return;
  }
}

std::optional<std::span<const std::uint8_t>> LaneReader::next() {
  const std::optional<std::span<const std::uint8_t>> body = in_.next();
  if (body) {
    // Owed is raised first, so places that an earlier full returns pipe held back go with this
    // one.
    ++owed_;
    send_returns();
  }
  return body;
}

void LaneReader::send_returns() {
  // Only the count of bytes matters, so one write returns up to 256 places.
  static constexpr std::array<std::uint8_t, 256> kReturns{};
  while (owed_ > 0) {
    // A partial write lowers owed_ by what went, and the loop tries the rest.
    const ssize_t sent = ::write(returns_fd_, kReturns.data(), std::min(owed_, kReturns.size()));
    if (sent > 0) {
      owed_ -= static_cast<std::size_t>(sent);
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else {
      // No room now (they go with the next), or the writer is gone, which nothing waits on any more.
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) owed_ = 0;
      return;
    }
  }
}

}  // namespace sensor::core::worker
