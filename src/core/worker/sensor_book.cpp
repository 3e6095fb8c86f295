/*
 * Keeps per-sensor states, battery poll intervals, reconnect backoffs and stream tallies in maps
 * keyed by mac, and every method holds the book's mutex. The backoff methods and stream_tally
 * create an entry on first use, so a mac not seen before starts with a fresh backoff or tally.
 */
#include "core/worker/sensor_book.hpp"

namespace sensor::core::worker {

void SensorBook::link_up(const std::string& mac, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  // operator[] builds a default ReconnectBackoff for a new mac before the link is recorded on it.
  backoffs_[mac].link_up(now);
}

void SensorBook::link_lost(const std::string& mac, Clock::time_point now, Seconds stable) {
  const std::lock_guard lock(mutex_);
  backoffs_[mac].link_lost(now, stable);
}

SensorBook::Seconds SensorBook::next_reconnect_wait(const std::string& mac, Seconds first, Seconds ceiling) {
  const std::lock_guard lock(mutex_);
  return backoffs_[mac].next_wait(first, ceiling);
}

void SensorBook::set_state(const std::string& mac, SensorState state) {
  const std::lock_guard lock(mutex_);
  states_[mac] = state;
}

std::optional<SensorState> SensorBook::state(const std::string& mac) {
  const std::lock_guard lock(mutex_);
  const auto found = states_.find(mac);
  if (found == states_.end()) return std::nullopt;
  return found->second;
}

void SensorBook::set_power_interval(const std::string& mac, std::int64_t ms) {
  const std::lock_guard lock(mutex_);
  power_intervals_[mac] = ms;
}

std::int64_t SensorBook::power_interval(const std::string& mac) {
  const std::lock_guard lock(mutex_);
  const auto found = power_intervals_.find(mac);
  // A mac with no interval kept reads as 0.
  return found == power_intervals_.end() ? 0 : found->second;
}

std::shared_ptr<StreamTally> SensorBook::stream_tally(const std::string& mac) {
  const std::lock_guard lock(mutex_);
  auto& tally = tallies_[mac];
  // The tally is made once and then shared, so every caller for the same mac gets the same object.
  if (!tally) tally = std::make_shared<StreamTally>();
  return tally;
}

}  // namespace sensor::core::worker
