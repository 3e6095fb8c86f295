/*
 * Keeps each sensor's reconnect record under one mutex, tagged with a generation. open replaces
 * the record with a fresh one, request plans and counts under the same lock, set_pending touches
 * only the generation an attempt holds, and end or forget close the record on a user's disconnect.
 */
#include "core/worker/reconnect_records.hpp"

namespace sensor::core::worker {

ReconnectRecords::Generation ReconnectRecords::open(const std::string& mac) {
  const std::lock_guard lock(mutex_);
  // Generations start at 1 and rise with every open, so a record reopened for the same sensor
  // never shares its predecessor's; the assignment also drops its attempts, pending flag and mark.
  records_[mac] = {++last_, {}};
  return last_;
}

std::optional<ReconnectRecords::Held> ReconnectRecords::find(const std::string& mac) const {
  const std::lock_guard lock(mutex_);
  const auto found = records_.find(mac);
  if (found == records_.end()) return std::nullopt;
  return found->second;
}

bool ReconnectRecords::connected(const std::string& mac) {
  const std::lock_guard lock(mutex_);
  const auto found = records_.find(mac);
  if (found == records_.end()) return false;
  // Only the count starts again; the pending flag and the user's mark stay.
  found->second.record.attempts = 0;
  return true;
}

ReconnectRecords::Request ReconnectRecords::request(const std::string& mac, long long most_attempts) {
  const std::lock_guard lock(mutex_);
  const auto found = records_.find(mac);
  // No record: the plan is Ignored with generation 0, which open does not hand out, so a later
  // set_pending with it changes nothing.
  if (found == records_.end()) return {plan_request(std::nullopt, most_attempts), 0};
  Held& held = found->second;
  const RequestPlan plan = plan_request(held.record, most_attempts);
  if (plan.verdict == RequestVerdict::Taken) {
    held.record.attempts = plan.attempt;
    held.record.pending = true;
  }
  return {plan, held.generation};
}

void ReconnectRecords::set_pending(const std::string& mac, Generation generation, bool pending) {
  const std::lock_guard lock(mutex_);
  const auto found = records_.find(mac);
  if (found != records_.end() && found->second.generation == generation) found->second.record.pending = pending;
}

std::optional<ReconnectRecords::Held> ReconnectRecords::end(const std::string& mac, bool forget) {
  const std::lock_guard lock(mutex_);
  const auto found = records_.find(mac);
  if (found == records_.end()) return std::nullopt;
  // Copied before the erase or the marking, so the caller sees the record as it was.
  const Held before = found->second;
  if (forget) {
    records_.erase(found);
  } else {
    found->second.record.normal_disconnect = true;
    found->second.record.pending = false;
  }
  return before;
}

void ReconnectRecords::forget(const std::string& mac) {
  const std::lock_guard lock(mutex_);
  records_.erase(mac);
}

}  // namespace sensor::core::worker
