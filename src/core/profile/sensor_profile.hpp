// The state of one sensor's profile and what each of its operations decides
// from it: whether a connect, a disconnect, a start or a stop goes out at all,
// what a state change ends, and what a stop waits for. The module runs the
// commands and calls back into the application; everything here is plain C++.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/delivery_count.hpp"
#include "core/profile/switches.hpp"

namespace sensor::core::profile {

inline constexpr std::int64_t kUnknownBattery = -1;

// The records of the stream started last that reached the data callback (or
// were dropped on the way): a stop waits for as many as the worker sent.
// Each start replaces the count; a replaced or ended count ends its waits.
class StreamRecords {
 public:
  // A fresh count for a new stream; the previous one ends.
  std::shared_ptr<DeliveryCount> begin();
  std::shared_ptr<DeliveryCount> current() const;
  // The link or the profile went: the stream's records with it.
  void end();

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<DeliveryCount> current_ = std::make_shared<DeliveryCount>();  // guarded by mutex_
};

enum class ConnectStep { AnswerFalse, AnswerTrue, Connect };
enum class DisconnectStep { AnswerTrue, Disconnect, StopThenDisconnect };

// A stream of the profile's and the count of its records on their way: the
// stream a stop stops, as the stop found it, or a replay's.
struct CountedStream {
  std::uint64_t epoch = 0;
  std::shared_ptr<DeliveryCount> delivered;
};

// A reply's "stream" tag, or a record's: absent (or None), a count, or anything else.
struct StreamTag {
  bool present = false;
  std::optional<std::uint64_t> count;  // the tag as a count, when it is one
};

class SensorProfile {
 public:
  Switches& switches() noexcept { return *switches_; }
  const Switches& switches() const noexcept { return *switches_; }
  // For whoever must outlive the profile's own hold on them (a suspended call, a callback thread).
  std::shared_ptr<Switches> shared_switches() const noexcept { return switches_; }
  StreamRecords& stream_records() noexcept { return records_; }

  // Stores `next`; true when it changed, which the state callback hears of.
  bool set_state(ConnectionState next);

  ConnectStep connect_step(bool sdk_terminated) const;
  // A refused or undelivered connect, and the worker's own connect time-out,
  // bring no state message: the reply settles what Connecting still holds.
  // The state it entered, when it changed.
  std::optional<ConnectionState> settle_connect(bool connected);

  DisconnectStep disconnect_step() const;
  void disconnected();
  // A stop and a disconnect may each take their whole limit: the disconnect must still go out.
  double disconnect_bridge_seconds() const;

  // Only a Ready sensor is initialised, and only an initialised one streams or is read.
  bool can_init() const;
  bool can_stream() const;
  bool can_read_battery() const { return can_stream(); }
  bool can_set_parameters() const;

  // Arms delivery and a fresh count; none when the sensor cannot stream, or
  // while a replay streams to the profile.
  std::optional<StreamArming> start_stream();
  bool replay_streaming() const { return switches_->replay_streaming(); }
  // The start did not succeed (refused, cancelled or failed).
  void start_failed(StreamArming arming) { switches_->disarm_stream(arming); }
  // The stream a start armed, with its count: what a failed start's records are awaited on.
  CountedStream armed_stream(const StreamArming& arming) const { return {arming.epoch, records_.current()}; }

  // None when the sensor cannot stream.
  std::optional<CountedStream> stop_stream() const;
  // How many records the stop waits for: the count its reply reports for the
  // stream it stopped, unless that stream changed meanwhile.
  std::optional<std::uint64_t> records_to_await(const CountedStream& stop, const StreamTag& reply_tag,
                                                std::optional<std::uint64_t> reply_count) const;
  void stream_stopped() { switches_->stream_stopped(); }
  // The stream that a reply says the worker ended (a restart that failed), when
  // it is the one on now; none else.
  std::optional<CountedStream> stream_named(const StreamTag& reply_tag) const;
  void stream_ended(const CountedStream& stream) { switches_->stream_ended(stream.epoch); }

  // A replay's stream (Switches::arm_replay) with a fresh count of its records
  // handed to the data callback's queue, which its call waits on; none while a
  // stream is on.
  std::optional<CountedStream> open_replay();
  void replay_ended(const CountedStream& replay) { switches_->replay_ended(replay.epoch); }

  // Let go at release: queued data callbacks drop themselves, no wait goes on.
  void release();

  // Records that never reached the data callback and were dropped before its queue: by the intake (of a stream
  // that had ended, or no records at all), or by the worker (a replay's end that gave up waiting for them). Those
  // dropped on the data callback's queue it counts itself.
  void count_dropped_records(std::uint64_t count = 1) noexcept { dropped_records_.fetch_add(count); }
  std::uint64_t dropped_records() const noexcept { return dropped_records_.load(); }

 private:
  std::shared_ptr<Switches> switches_ = std::make_shared<Switches>();
  StreamRecords records_;
  std::atomic<std::uint64_t> dropped_records_{0};
};

// Whether a tag names the stream of `epoch`.
bool names_stream(const StreamTag& tag, std::uint64_t epoch);

}  // namespace sensor::core::profile
