#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "core/device_link/command_channel.hpp"
#include "stream_generator.hpp"

namespace {

using namespace sensor::core::device_link;
using sensor::core::device_protocol::Op;
using Bytes = std::vector<std::uint8_t>;

Bytes response_frame(Op op, std::uint8_t seq, std::uint8_t status, const Bytes& data = {}) {
  Bytes payload = {static_cast<std::uint8_t>(static_cast<std::uint8_t>(op) | 0x80), seq, status};
  payload.insert(payload.end(), data.begin(), data.end());
  return sensor::testing::universal_frame(0xAA, payload);
}

Bytes data_frame(std::size_t size) { return sensor::testing::universal_frame(0x55, Bytes(size, 0xAA)); }

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::vector<Delivery> feed_in_two(CommandChannel& channel, Source source, const Bytes& stream, std::size_t cut) {
  std::vector<Delivery> out = channel.feed(source, {stream.data(), cut});
  for (Delivery& delivery : channel.feed(source, {stream.data() + cut, stream.size() - cut})) {
    out.push_back(std::move(delivery));
  }
  return out;
}

struct CutCase {
  Source source;
  Bytes stream;  // holds the battery response with seq 0 once
};

class ResponseCutAnywhere : public ::testing::TestWithParam<CutCase> {};

// However the notifications cut the stream, the response completes its command
// once, with the caller's ticket, and nothing else completes anything.
TEST_P(ResponseCutAnywhere, CompletesOnceWithItsTicket) {
  const CutCase& c = GetParam();
  for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
    CommandChannel channel;
    ASSERT_EQ(channel.begin(Op::GetBattery, 77), 0);
    const std::vector<Delivery> delivered = feed_in_two(channel, c.source, c.stream, cut);
    ASSERT_EQ(delivered.size(), 1u) << "cut at " << cut;
    EXPECT_EQ(delivered[0].ticket, 77u);
    EXPECT_EQ(delivered[0].completion.data, Bytes{87});
    EXPECT_FALSE(channel.outstanding());
    EXPECT_EQ(channel.counters().completed, 1u);
    EXPECT_EQ(channel.counters().bad_checks, 0u) << "cut at " << cut;  // nothing of a clean stream fails a check
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, ResponseCutAnywhere,
                         ::testing::Values(CutCase{Source::Command, response_frame(Op::GetBattery, 0, 0, {87})},
                                           // a universal data stream: the response between data frames and stray bytes
                                           CutCase{Source::Data, joined({data_frame(30),
                                                                         {0xAA, 0x01},
                                                                         response_frame(Op::GetBattery, 0, 0, {87}),
                                                                         data_frame(200),
                                                                         {0x55}})}),
                         [](const auto& info) {
                           return info.param.source == Source::Command ? "CommandCharacteristic" : "UniversalStream";
                         });

// However the notifications cut the stream, a response with a bad check and one of another sequence number count
// once each, for the command that was outstanding when they came and for no later one. Samples that look like a
// failed answer, in a data frame still arriving, count for nothing; a stray marker ahead of the answer delays it at
// most until the stream shows that marker began no frame holding it.
TEST(CommandChannel, AnswersThatFailTheirChecksCountOnceForTheirCommand) {
  Bytes corrupt = response_frame(Op::GetBattery, 0, 0, {87});
  corrupt.back() ^= 0xFF;
  const Bytes wrong_seq = response_frame(Op::GetBattery, 1, 0, {87});
  const Bytes samples_like_it = sensor::testing::universal_frame(0x55, joined({{0x10}, corrupt, Bytes(40, 0x20)}));
  const Bytes then_the_rest = joined({data_frame(30), wrong_seq, data_frame(9)});
  const CutCase cases[] = {
      {Source::Command, joined({corrupt, wrong_seq})},
      {Source::Data, joined({data_frame(30), corrupt, then_the_rest})},
      {Source::Data, joined({data_frame(30), corrupt, samples_like_it, wrong_seq, data_frame(9)})},
      {Source::Data, joined({data_frame(30), {0x00, 0x55, 0xF0}, corrupt, then_the_rest})},  // its frame never ends
      {Source::Data, joined({data_frame(30), {0x00, 0x55, 0x0A}, corrupt, then_the_rest})},  // it ends with a bad check
  };
  for (const CutCase& c : cases) {
    for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
      CommandChannel channel;
      ASSERT_EQ(channel.begin(Op::GetBattery, 5), 0);
      EXPECT_TRUE(feed_in_two(channel, c.source, c.stream, cut).empty());
      const std::optional<Rejected> rejected = channel.rejected(5);
      ASSERT_TRUE(rejected);
      EXPECT_EQ(rejected->bad_checks, 1u) << "cut at " << cut;
      EXPECT_EQ(rejected->out_of_sequence, 1u) << "cut at " << cut;
      EXPECT_EQ(channel.counters().bad_checks, 1u) << "cut at " << cut;
      EXPECT_FALSE(channel.rejected(6));
      EXPECT_TRUE(channel.abandon(5));
      EXPECT_FALSE(channel.rejected(5));
      ASSERT_EQ(channel.begin(Op::GetBattery, 6), 1);
      EXPECT_FALSE(channel.rejected(6)->any());
    }
  }
}

// An answer that comes after its command was given up is set aside and told once, the next command left to its
// own; a flood of them, of commands given up one after another, keeps only the first few to tell.
TEST(CommandChannel, AResponseAfterItsCommandWasAbandonedIsStale) {
  CommandChannel channel;
  ASSERT_EQ(channel.begin(Op::GetBattery, 1), 0);
  EXPECT_TRUE(channel.abandon(1));
  ASSERT_EQ(channel.begin(Op::GetFeatureMap, 2), 1);
  EXPECT_TRUE(channel.feed(Source::Command, response_frame(Op::GetBattery, 0, 0, {50})).empty());
  const std::vector<LateAnswer> late = channel.take_late();
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].op, static_cast<std::uint8_t>(Op::GetBattery));
  EXPECT_EQ(late[0].seq, 0);
  EXPECT_TRUE(channel.take_late().empty());
  EXPECT_FALSE(channel.rejected(2)->any());
  const auto delivered = channel.feed(Source::Command, response_frame(Op::GetFeatureMap, 1, 0, {1, 0, 0, 0}));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].ticket, 2u);
  EXPECT_EQ(channel.counters().stale, 1u);
  EXPECT_EQ(channel.counters().late, 1u);

  constexpr std::size_t kFlood = 2 * CommandChannel::kLateKept;
  for (std::uint64_t ticket = 3; ticket < 3 + kFlood; ++ticket) {
    const auto seq = channel.begin(Op::GetBattery, ticket);
    ASSERT_TRUE(seq);
    EXPECT_TRUE(channel.abandon(ticket));
    channel.feed(Source::Command, response_frame(Op::GetBattery, *seq, 0, {50}));
    channel.feed(Source::Command, response_frame(Op::GetBattery, *seq, 0, {50}));  // its copy: told no more
  }
  EXPECT_EQ(channel.take_late().size(), CommandChannel::kLateKept);
  EXPECT_EQ(channel.counters().late, 1 + kFlood);
}

TEST(CommandChannel, AbandonLeavesAnotherTicketsCommandAlone) {
  CommandChannel channel;
  ASSERT_TRUE(channel.begin(Op::GetBattery, 5));
  EXPECT_FALSE(channel.abandon(4));
  EXPECT_TRUE(channel.outstanding());
  EXPECT_FALSE(channel.begin(Op::GetBattery, 6)) << "one command at a time";
}

TEST(CommandChannel, ALinkEndTakesTheOutstandingTicketOnce) {
  CommandChannel channel;
  EXPECT_FALSE(channel.fail_outstanding());
  ASSERT_TRUE(channel.begin(Op::Stream, 9));
  EXPECT_EQ(channel.fail_outstanding(), 9u);
  EXPECT_FALSE(channel.fail_outstanding());
  EXPECT_FALSE(channel.abandon(9));
  EXPECT_TRUE(channel.feed(Source::Command, response_frame(Op::Stream, 0, 0)).empty());
}

TEST(CommandChannel, ASecondCopyIsADuplicateAndTheDecodersOfferToo) {
  CommandChannel channel;
  ASSERT_TRUE(channel.begin(Op::GetBattery, 3));
  const Bytes frame = response_frame(Op::GetBattery, 0, 0, {10});
  EXPECT_EQ(channel.feed(Source::Data, joined({frame, frame})).size(), 1u);
  const Bytes payload(frame.begin() + 2, frame.end() - 2);
  EXPECT_FALSE(channel.offer(payload));
  EXPECT_EQ(channel.counters().duplicate, 2u);
  EXPECT_FALSE(channel.offer(Bytes{0x03, 0x00}));
  EXPECT_EQ(channel.counters().malformed, 1u);
}

TEST(CommandChannel, TheDecodersOfferCompletesWhenTheOwnScanMissedIt) {
  CommandChannel channel;
  ASSERT_TRUE(channel.begin(Op::GetBattery, 12));
  const auto delivered = channel.offer(Bytes{0x83, 0x00, 0x00, 42});
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->ticket, 12u);
}

TEST(CommandChannel, NotificationsFromTwoThreadsEachCompleteTheirCommand) {
  CommandChannel channel;
  const Bytes data = data_frame(100);
  std::thread stream([&] {
    for (int i = 0; i < 2000; ++i) channel.feed(Source::Data, data);
  });
  std::size_t completed = 0;
  for (std::uint8_t seq = 0; seq < 200; ++seq) {
    ASSERT_EQ(channel.begin(Op::GetBattery, seq), seq);
    completed += channel.feed(Source::Command, response_frame(Op::GetBattery, seq, 0, {1})).size();
  }
  stream.join();
  EXPECT_EQ(completed, 200u);
  EXPECT_EQ(channel.counters().stale, 0u);
}

}  // namespace
