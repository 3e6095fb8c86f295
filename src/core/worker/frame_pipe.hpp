// The records pipe's two ends, over the frames of record_frame.hpp: a pipe of
// the SDK's own, written by one process (the worker) and read by one (the
// application). Both descriptors are non-blocking, so neither end ever waits
// inside a read or a write; a wait for room is a poll in slices.
//
// The writer is used by one thread at a time (its owner sees to it). A frame
// goes as far as the pipe takes it now; once begun, the rest is kept and goes
// before anything else, so frames never interleave. The reader keeps what one
// read brought, which may be several frames and part of the next.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace sensor::core::worker {

enum class FrameWrite {
  Sent,
  Begun,   // part of it is in the pipe; the rest is kept for finish()
  NoRoom,  // nothing of it written: the pipe is full, or the rest of a begun frame is still left
  Broken,  // the pipe failed (errno set); what was kept is dropped
};

class FramePipeWriter {
 public:
  explicit FramePipeWriter(int fd) : fd_(fd) {}

  // `frame` as far as the pipe takes it now, after the rest of a begun frame.
  FrameWrite write_now(std::span<const std::uint8_t> frame);
  // The rest of a begun frame as the reader makes room: while the pipe has none it waits in slices of `slice`,
  // asking `give_up` after each. Sent once none is left; Begun when `give_up` said so first.
  FrameWrite finish(const std::function<bool()>& give_up, std::chrono::milliseconds slice);
  // `frame` whole, after the rest of a begun frame: until its first byte is written it waits for room in slices of
  // `slice`, asking `give_up` after each; once begun it is finished as the reader makes room, however long that
  // takes, until `stop` says so, which leaves its rest for the next write. Sent (whole, or begun and stopped),
  // NoRoom (nothing of it written: `give_up` said so, or `stop` did while an earlier frame's rest was written) or
  // Broken.
  FrameWrite send(std::span<const std::uint8_t> frame, const std::function<bool()>& give_up,
                  const std::function<bool()>& stop, std::chrono::milliseconds slice);
  // Waits up to `slice` for room: true once the pipe has some; false when none came (errno 0) or the pipe failed
  // (errno set).
  bool wait_for_room(std::chrono::milliseconds slice) const;
  bool begun() const { return !rest_.empty(); }

 private:
  // How much of `bytes` the pipe took now; none when it failed (errno set).
  std::optional<std::size_t> write_some(std::span<const std::uint8_t> bytes) const;

  int fd_;
  std::vector<std::uint8_t> rest_;  // what the pipe has not taken of a begun frame
};

enum class FrameRead {
  Bytes,    // bytes came
  Nothing,  // nothing to read now
  Ended,    // the writer is gone, and no frame had begun
  Broken,   // the read failed (errno set), the writer went in the middle of a frame, or a length no frame has
            // (errno 0)
};

class FrameReader {
 public:
  // The most one read takes.
  static constexpr std::size_t kReadChunk = std::size_t{1} << 16;

  // One read of `fd`, which never waits.
  FrameRead read_from(int fd);
  // The next whole frame's body, valid until the next call of either; none while none is whole.
  std::optional<std::span<const std::uint8_t>> next();
  // Whether a whole frame waits, read already.
  bool holds_frame() const;

 private:
  // The next frame's body length, once its header has come.
  std::optional<std::size_t> next_length() const;
  // Whether the next frame's length is one that no frame has.
  bool at_bad_length() const;

  std::vector<std::uint8_t> bytes_;  // room; what was read and not taken lies from taken_ to filled_
  std::size_t taken_ = 0;
  std::size_t filled_ = 0;
};

}  // namespace sensor::core::worker
