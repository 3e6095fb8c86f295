// The records pipe's ends over a real pipe: a frame goes whole or is begun and
// finished before anything else, a full pipe is waited for only until given up,
// and the reader takes whole frames from what its reads bring and tells how the
// pipe ended.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/worker/frame_pipe.hpp"
#include "core/worker/record_frame.hpp"

namespace {

using namespace sensor::core::worker;
using namespace std::chrono_literals;

constexpr auto kSlice = 10ms;

// A non-blocking pipe of `size` bytes, the smallest (one page) unless said, closed at the end.
struct Pipe {
  explicit Pipe(int size = 4096) {
    std::signal(SIGPIPE, SIG_IGN);  // as in a Python process: a closed reader fails the write
    EXPECT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    EXPECT_EQ(::fcntl(fds[1], F_SETPIPE_SZ, size), size);
  }
  ~Pipe() {
    close_reader();
    close_writer();
  }
  void close_reader() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
  }
  void close_writer() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  // What the pipe holds, up to `size` bytes, taking it.
  std::vector<std::uint8_t> drain(std::size_t size) const {
    std::vector<std::uint8_t> bytes(size);
    const ssize_t got = ::read(fds[0], bytes.data(), size);
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
  }
  std::size_t unread() const {
    int count = 0;
    ::ioctl(fds[0], FIONREAD, &count);
    return static_cast<std::size_t>(count);
  }
  int fds[2] = {-1, -1};
};

// A frame of `size` bytes of body, as the writer frames them.
std::vector<std::uint8_t> frame(std::size_t size, std::uint8_t seed = 3) {
  RecordFrameWriter writer;
  std::vector<std::uint8_t> pickle(size - 1);
  for (std::size_t i = 0; i < pickle.size(); ++i) pickle[i] = static_cast<std::uint8_t>(i * 7 + seed);
  const auto framed = writer.pickled(pickle);
  return {framed->begin(), framed->end()};
}

std::vector<std::uint8_t> joined(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

const auto kNever = [] { return false; };
const auto kAlways = [] { return true; };

TEST(FramePipe, WithoutAWaitAFrameGoesAsFarAsThePipeTakesItAndTheRestBeforeAnythingElse) {
  struct Case {
    const char* name;
    std::size_t filled;  // bytes already in the pipe
    std::size_t body;
    FrameWrite expected;
    std::size_t written;  // of the frame
  };
  const Case cases[] = {
      {"fits", 0, 300, FrameWrite::Sent, 304},
      {"fills the pipe", 0, 4092, FrameWrite::Sent, 4096},
      {"larger than the pipe", 0, 10'000, FrameWrite::Begun, 4096},
      {"a full pipe", 4096, 10, FrameWrite::NoRoom, 0},
  };
  for (const Case& c : cases) {
    Pipe pipe;
    const std::vector<std::uint8_t> filler(c.filled, 1);
    ASSERT_EQ(::write(pipe.fds[1], filler.data(), filler.size()), static_cast<ssize_t>(c.filled));
    FramePipeWriter writer(pipe.fds[1]);
    const std::vector<std::uint8_t> first = frame(c.body), second = frame(20, 9);
    EXPECT_EQ(writer.write_now(first), c.expected) << c.name;
    EXPECT_EQ(pipe.unread(), c.filled + c.written) << c.name;
    EXPECT_EQ(writer.begun(), c.expected == FrameWrite::Begun) << c.name;
    if (c.expected == FrameWrite::Begun) {
      // The next frame waits for the rest of the begun one.
      EXPECT_EQ(writer.write_now(second), FrameWrite::NoRoom) << c.name;
    }
    std::vector<std::uint8_t> got = pipe.drain(c.filled + c.written);
    got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(c.filled));
    std::thread reader([&] {
      while (got.size() < (c.expected == FrameWrite::NoRoom ? 0 : first.size()) + second.size()) {
        const std::vector<std::uint8_t> more = pipe.drain(4096);
        got.insert(got.end(), more.begin(), more.end());
        std::this_thread::sleep_for(1ms);
      }
    });
    EXPECT_EQ(writer.finish(kNever, kSlice), FrameWrite::Sent) << c.name;
    EXPECT_EQ(writer.send(second, kNever, kNever, kSlice), FrameWrite::Sent) << c.name;
    reader.join();
    EXPECT_EQ(got, c.expected == FrameWrite::NoRoom ? second : joined({first, second})) << c.name;
  }
}

TEST(FramePipe, ASendWaitsForRoomUntilGivenUpAndOnceBegunFinishesTheFrameUntilStopped) {
  Pipe pipe;
  const std::vector<std::uint8_t> filler(4096, 1);
  ASSERT_EQ(::write(pipe.fds[1], filler.data(), filler.size()), 4096);
  FramePipeWriter writer(pipe.fds[1]);
  int asked = 0;
  EXPECT_EQ(writer.send(frame(10), [&] { return ++asked == 3; }, kNever, kSlice), FrameWrite::NoRoom);
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(pipe.unread(), 4096u);  // nothing of it
  pipe.drain(4096);
  // Begun, the frame is not given up; the stop leaves its rest for the next write.
  const std::vector<std::uint8_t> large = frame(10'000);
  EXPECT_EQ(writer.send(large, kAlways, kAlways, kSlice), FrameWrite::Sent);
  EXPECT_TRUE(writer.begun());
  std::vector<std::uint8_t> got = pipe.drain(4096);
  // A send that is stopped while an earlier rest is written writes nothing of its own.
  EXPECT_EQ(writer.send(frame(10, 9), kNever, kAlways, kSlice), FrameWrite::NoRoom);
  std::thread reader([&] {
    while (got.size() < large.size()) {
      const std::vector<std::uint8_t> more = pipe.drain(4096);
      got.insert(got.end(), more.begin(), more.end());
      std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_EQ(writer.finish(kNever, kSlice), FrameWrite::Sent);
  reader.join();
  EXPECT_EQ(got, large);
}

TEST(FramePipe, AClosedReaderBreaksTheWrite) {
  Pipe pipe;
  FramePipeWriter writer(pipe.fds[1]);
  ASSERT_EQ(writer.write_now(frame(10'000)), FrameWrite::Begun);
  pipe.close_reader();
  errno = 0;
  EXPECT_EQ(writer.finish(kNever, kSlice), FrameWrite::Broken);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_FALSE(writer.begun());  // the rest is dropped
  EXPECT_EQ(writer.write_now(frame(10)), FrameWrite::Broken);
  EXPECT_EQ(writer.send(frame(10), kNever, kNever, kSlice), FrameWrite::Broken);
}

// Every whole frame a reader takes from what it has read, until the next is not whole.
std::vector<std::vector<std::uint8_t>> taken_from(FrameReader& reader) {
  std::vector<std::vector<std::uint8_t>> bodies;
  while (const auto body = reader.next()) bodies.emplace_back(body->begin(), body->end());
  return bodies;
}

std::vector<std::uint8_t> body_of(const std::vector<std::uint8_t>& whole) { return {whole.begin() + 4, whole.end()}; }

// What the reader makes of the bytes a writer left before it closed its end: the frames they hold, then how the
// pipe ended.
TEST(FramePipe, ReadsWhatTheWriterFramedAndTellsHowItEnded) {
  const std::vector<std::uint8_t> whole = frame(10'000), small = frame(3, 5);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> written;
    std::vector<std::vector<std::uint8_t>> bodies;
    FrameRead end;
  };
  const Case cases[] = {
      {"whole", whole, {body_of(whole)}, FrameRead::Ended},
      {"two", joined({small, whole}), {body_of(small), body_of(whole)}, FrameRead::Ended},
      {"an empty body", {0, 0, 0, 0}, {{}}, FrameRead::Ended},
      {"nothing", {}, {}, FrameRead::Ended},
      {"part of the length", {0, 0}, {}, FrameRead::Broken},
      {"part of the body", {whole.begin(), whole.begin() + 5000}, {}, FrameRead::Broken},
      {"a length that no bytes follow", {0xff, 0xff, 0xff, 0x7f}, {}, FrameRead::Broken},
      {"a length no frame has", joined({small, {0xff, 0xff, 0xff, 0xff, 1}}), {body_of(small)}, FrameRead::Broken},
  };
  for (const Case& c : cases) {
    Pipe pipe(65536);
    ASSERT_EQ(::write(pipe.fds[1], c.written.data(), c.written.size()), static_cast<ssize_t>(c.written.size()));
    pipe.close_writer();
    FrameReader reader;
    std::vector<std::vector<std::uint8_t>> bodies;
    FrameRead read = FrameRead::Bytes;
    errno = EINVAL;
    while ((read = reader.read_from(pipe.fds[0])) == FrameRead::Bytes) {
      for (auto& body : taken_from(reader)) bodies.push_back(std::move(body));
    }
    for (auto& body : taken_from(reader)) bodies.push_back(std::move(body));
    EXPECT_EQ(bodies, c.bodies) << c.name;
    EXPECT_EQ(read, c.end) << c.name;
    EXPECT_EQ(errno, 0) << c.name;  // the writer went: no failure of the pipe's own
    EXPECT_FALSE(reader.holds_frame()) << c.name;
  }
  Pipe open;
  FrameReader reader;
  EXPECT_EQ(reader.read_from(open.fds[0]), FrameRead::Nothing);  // an open pipe with nothing in it
}

TEST(FramePipe, AFrameLargerThanThePipeComesWholeOverReadsAndTheOnesAfterItFollow) {
  Pipe pipe;
  const std::vector<std::uint8_t> large = frame(100'000), small = frame(10, 5);
  std::thread writer([&] {
    FramePipeWriter out(pipe.fds[1]);
    EXPECT_EQ(out.send(large, kNever, kNever, kSlice), FrameWrite::Sent);
    EXPECT_EQ(out.send(small, kNever, kNever, kSlice), FrameWrite::Sent);
    EXPECT_EQ(out.finish(kNever, kSlice), FrameWrite::Sent);
    pipe.close_writer();
  });
  FrameReader reader;
  std::vector<std::vector<std::uint8_t>> bodies;
  std::size_t reads = 0;
  for (FrameRead read = FrameRead::Nothing; read != FrameRead::Ended;) {
    read = reader.read_from(pipe.fds[0]);
    ASSERT_NE(read, FrameRead::Broken);
    if (read == FrameRead::Nothing) std::this_thread::sleep_for(1ms);
    reads += read == FrameRead::Bytes;
    for (auto& body : taken_from(reader)) bodies.push_back(std::move(body));
  }
  writer.join();
  EXPECT_EQ(bodies, (std::vector<std::vector<std::uint8_t>>{body_of(large), body_of(small)}));
  EXPECT_GT(reads, 1u);
}

}  // namespace
