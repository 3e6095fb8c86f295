/*
 * Keeps the running scans in a map by ticket, with every method under one mutex. begin() adds a
 * scan with a fresh ticket. stop() marks the named scans stopping and returns their tickets. end()
 * removes a scan, and stopping() and stopped() read the marks. A scan stays stopping until end()
 * removes it.
 */
#include "core/worker/scan_book.hpp"

namespace sensor::core::worker {

ScanBook::Ticket ScanBook::begin(bool once, std::optional<std::int64_t> scan_id) {
  const std::lock_guard lock(mutex_);
  const Ticket ticket = next_++;
  // A periodic scan's id is dropped, so a stop by id never reaches it.
  scans_.emplace(ticket, Scan{once, once ? scan_id : std::nullopt});
  return ticket;
}

std::vector<ScanBook::Ticket> ScanBook::stop(std::optional<std::int64_t> scan_id) {
  const std::lock_guard lock(mutex_);
  std::vector<Ticket> stopped;
  for (auto& [ticket, scan] : scans_) {
    // A one-shot scan without an id is nobody's to stop.
    const bool named = scan_id ? scan.once && scan.id == scan_id : !scan.once;
    // A scan that is already stopping is not returned a second time.
    if (!named || scan.stopping) continue;
    scan.stopping = true;
    stopped.push_back(ticket);
  }
  return stopped;
}

void ScanBook::end(Ticket ticket) {
  const std::lock_guard lock(mutex_);
  scans_.erase(ticket);
}

std::vector<ScanBook::Ticket> ScanBook::stopping() const {
  const std::lock_guard lock(mutex_);
  std::vector<Ticket> tickets;
  for (const auto& [ticket, scan] : scans_) {
    if (scan.stopping) tickets.push_back(ticket);
  }
  return tickets;
}

bool ScanBook::stopped(Ticket ticket) const {
  const std::lock_guard lock(mutex_);
  const auto found = scans_.find(ticket);
  return found != scans_.end() && found->second.stopping;
}

std::size_t ScanBook::running() const {
  const std::lock_guard lock(mutex_);
  return scans_.size();
}

}  // namespace sensor::core::worker
