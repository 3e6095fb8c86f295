/*
 * Makes the profile's decisions over its shared Switches and its StreamRecords count. The count is
 * swapped under a mutex, while the state, the switches and the stream epoch are separate atomics.
 * Readers that pair a count with an epoch therefore read the count first, and starts advance the
 * epoch before they replace the count. A stop or replay carries that pair as a CountedStream, so a
 * later check can tell whether the stream changed since.
 */
#include "core/profile/sensor_profile.hpp"

#include <utility>

#include "core/profile/operation_plan.hpp"

namespace sensor::core::profile {

std::shared_ptr<DeliveryCount> StreamRecords::begin() {
  auto fresh = std::make_shared<DeliveryCount>();
  std::shared_ptr<DeliveryCount> previous;
  {
    std::lock_guard lock(mutex_);
    // Only the swap runs under the lock; the previous count is ended after the lock is released.
    previous = std::exchange(current_, fresh);
  }
  // previous is never null: current_ starts with a count, and every begin leaves a fresh one.
  previous->end();
  return fresh;
}

std::shared_ptr<DeliveryCount> StreamRecords::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void StreamRecords::end() { current()->end(); }

bool SensorProfile::set_state(ConnectionState next) {
  // Storing the state already held changes nothing, so its count is not ended twice.
  if (!switches_->change_state(next)) return false;
  // The link is gone, and the stream's records with it: a stop waits for them no longer.
  if (next == ConnectionState::Disconnected) records_.end();
  return true;
}

ConnectStep SensorProfile::connect_step(bool sdk_terminated) const {
  if (sdk_terminated) return ConnectStep::AnswerFalse;
  // A sensor that is already Connected or Ready answers true without a new connect.
  if (switches_->connected_or_ready()) return ConnectStep::AnswerTrue;
  return ConnectStep::Connect;
}

std::optional<ConnectionState> SensorProfile::settle_connect(bool connected) {
  const ConnectionState next = connected ? ConnectionState::Ready : ConnectionState::Disconnected;
  // This fails when the worker moved the state off Connecting meanwhile; a true reply after the
  // worker reported Disconnected then leaves Disconnected and gives none.
  if (!switches_->settle_connecting(next)) return std::nullopt;
  return next;
}

DisconnectStep SensorProfile::disconnect_step() const {
  if (!switches_->connected_or_ready()) return DisconnectStep::AnswerTrue;
  // A streaming sensor is stopped first, so its records are awaited before the link goes.
  return switches_->streaming() ? DisconnectStep::StopThenDisconnect : DisconnectStep::Disconnect;
}

void SensorProfile::disconnected() {
  switches_->set_inited(false);
  switches_->set_streaming(false);
}

double SensorProfile::disconnect_bridge_seconds() const {
  return switches_->streaming() ? kStreamingDisconnectSeconds : kCommandSeconds;
}

bool SensorProfile::can_init() const { return switches_->state() == ConnectionState::Ready; }
// The chain is Ready, then initialised, then able to stream; can_set_parameters asks only for
// Ready.
bool SensorProfile::can_stream() const { return can_init() && switches_->inited(); }
bool SensorProfile::can_set_parameters() const { return can_init(); }

std::optional<StreamArming> SensorProfile::start_stream() {
  // A start during a replay would take the replay's stream, so it is refused like a sensor that
  // cannot stream.
  if (!can_stream() || replay_streaming()) return std::nullopt;
  const StreamArming arming = switches_->arm_stream();
  records_.begin();
  return arming;
}

std::optional<CountedStream> SensorProfile::stop_stream() const {
  if (!can_stream()) return std::nullopt;
  // Nothing changes here: the switch stays on until stream_stopped, once the stop's reply came.
  return CountedStream{switches_->epoch(), records_.current()};
}

std::optional<CountedStream> SensorProfile::stream_named(const StreamTag& reply_tag) const {
  // The count first: a start after it ends that count, and one before it moves the epoch.
  std::shared_ptr<DeliveryCount> delivered = records_.current();
  const std::uint64_t epoch = switches_->epoch();
  // For example, with epoch 7 a tag of 7 names the stream, while a tag of 6 or no tag gives none.
  if (!switches_->streaming() || !names_stream(reply_tag, epoch)) return std::nullopt;
  return CountedStream{epoch, std::move(delivered)};
}

std::optional<CountedStream> SensorProfile::open_replay() {
  const std::optional<std::uint64_t> epoch = switches_->arm_replay();
  if (!epoch) return std::nullopt;
  // The fresh count ends the one before it, so a stop still waiting on the old stream stops
  // waiting.
  return CountedStream{*epoch, records_.begin()};
}

std::optional<std::uint64_t> SensorProfile::records_to_await(const CountedStream& stop, const StreamTag& reply_tag,
                                                             std::optional<std::uint64_t> reply_count) const {
  // A worker that counts nothing leaves nothing to wait for.
  if (!names_stream(reply_tag, stop.epoch) || !reply_count) return std::nullopt;
  // A start or an ended stream since the stop moved the epoch, so the reply's count no longer
  // belongs to this count.
  if (!switches_->is_current(stop.epoch)) return std::nullopt;
  return reply_count;
}

void SensorProfile::release() {
  switches_->clear_guards();
  // Advancing the epoch makes records tagged with the old one match no stream; ending the count
  // wakes every wait.
  switches_->advance_epoch();
  records_.end();
}

// A tag that is present but no count holds none, which never equals an epoch.
bool names_stream(const StreamTag& tag, std::uint64_t epoch) { return tag.present && tag.count == epoch; }

}  // namespace sensor::core::profile
