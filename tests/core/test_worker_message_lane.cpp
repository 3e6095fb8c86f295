// A message lane over real pipes: its bound holds until the reader takes a
// message, a frame longer than the pipe is finished before the next one, and
// a reader that is gone leaves the writer's wait a wait, or fails its write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/worker/message_lane.hpp"
#include "core/worker/record_frame.hpp"

namespace {

using namespace sensor::core::worker;
using namespace std::chrono_literals;
using Start = LaneWriter::Start;
using Finish = LaneWriter::Finish;

// The lane's two pipes, non-blocking, the data pipe of one page; a writer and a reader on them.
struct Lane {
  explicit Lane(std::size_t bound) {
    std::signal(SIGPIPE, SIG_IGN);  // as in a Python process: a write to a pipe without reader fails
    EXPECT_EQ(::pipe2(data, O_NONBLOCK), 0);
    EXPECT_EQ(::pipe2(returns, O_NONBLOCK), 0);
    EXPECT_EQ(::fcntl(data[1], F_SETPIPE_SZ, 4096), 4096);
    writer.emplace(data[1], returns[0], bound);
    reader.emplace(data[0], returns[1]);
  }
  ~Lane() {
    for (int& fd : {std::ref(data[0]), std::ref(data[1]), std::ref(returns[0]), std::ref(returns[1])}) close(fd);
  }
  static void close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  Start put(const std::vector<std::uint8_t>& frame) {
    std::uint64_t id = 0;
    return writer->start(frame, id);
  }
  // The bodies of the whole frames that one read brings.
  std::vector<std::size_t> take() {
    std::vector<std::size_t> sizes;
    reader->read();
    while (const auto body = reader->next()) sizes.push_back(body->size());
    return sizes;
  }
  int data[2] = {-1, -1};
  int returns[2] = {-1, -1};
  std::optional<LaneWriter> writer;
  std::optional<LaneReader> reader;
};

std::vector<std::uint8_t> frame(std::size_t body) {
  RecordFrameWriter writer;
  const auto framed = writer.pickled(std::vector<std::uint8_t>(body - 1, 7));
  return {framed->begin(), framed->end()};
}

TEST(MessageLane, HoldsItsBoundUntilTheReaderTakesAMessage) {
  Lane lane(3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lane.put(frame(10)), Start::Sent);
  EXPECT_EQ(lane.put(frame(10)), Start::NoPlace);
  const auto before = std::chrono::steady_clock::now();
  lane.writer->wait_for_place(20ms);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 20ms);  // nothing came back
  EXPECT_EQ(lane.writer->in_flight(), 3u);

  EXPECT_EQ(lane.take(), (std::vector<std::size_t>{10, 10, 10}));
  lane.writer->wait_for_place(1000ms);  // ends as the places come back
  EXPECT_EQ(lane.writer->in_flight(), 0u);
  EXPECT_EQ(lane.put(frame(10)), Start::Sent);
  EXPECT_EQ(lane.writer->in_flight(), 1u);
}

TEST(MessageLane, WithoutABoundOnlyThePipeLimitsIt) {
  Lane lane(0);
  int sent = 0;
  while (lane.put(frame(100)) == Start::Sent) ++sent;
  EXPECT_EQ(sent, 4096 / 104);  // a page of 104-byte frames: the next finds no room for all of it
  EXPECT_EQ(lane.writer->in_flight(), static_cast<std::size_t>(sent));
}

TEST(MessageLane, ABegunFrameIsFinishedBeforeTheNextAndCountsOnce) {
  Lane lane(4);
  std::uint64_t id = 0;
  ASSERT_EQ(lane.writer->start(frame(10000), id), Start::Begun);
  EXPECT_EQ(lane.writer->finish(id), Finish::Left);  // nobody reads
  EXPECT_EQ(lane.put(frame(10)), Start::NoRoom);     // the rest goes first
  EXPECT_EQ(lane.writer->in_flight(), 1u);

  std::vector<std::size_t> taken;
  while (lane.writer->finish(id) == Finish::Left) {
    for (const std::size_t size : lane.take()) taken.push_back(size);
  }
  EXPECT_EQ(lane.put(frame(10)), Start::Sent);
  for (const std::size_t size : lane.take()) taken.push_back(size);
  EXPECT_EQ(taken, (std::vector<std::size_t>{10000, 10}));

  // Another writer's start may finish a rest: its own finish then has nothing left.
  ASSERT_EQ(lane.writer->start(frame(5000), id), Start::Begun);
  lane.take();
  EXPECT_EQ(lane.put(frame(10)), Start::Sent);
  EXPECT_EQ(lane.writer->finish(id), Finish::Done);
}

TEST(MessageLane, AReaderThatIsGoneIsWaitedOutOrFailsTheWrite) {
  {
    Lane lane(1);
    EXPECT_EQ(lane.put(frame(10)), Start::Sent);
    Lane::close(lane.returns[1]);  // no place comes back any more
    EXPECT_EQ(lane.put(frame(10)), Start::NoPlace);
    const auto before = std::chrono::steady_clock::now();
    lane.writer->wait_for_place(30ms);  // a wait, not a return at once on the pipe's end
    EXPECT_GE(std::chrono::steady_clock::now() - before, 30ms);
  }
  {
    Lane lane(2);
    Lane::close(lane.data[0]);
    EXPECT_EQ(lane.put(frame(10)), Start::Broken);
    EXPECT_EQ(lane.writer->in_flight(), 0u);  // the failed message holds no place
  }
}

}  // namespace
