/*
 * Measures how long a process's threads waited, runnable, for a CPU, reading each thread's
 * schedstat under /proc/<pid>/task. The constructor stores one reading as the baseline.
 * held_back() reads again, keeps the latest value for each thread, and adds up how far each thread
 * has grown past its baseline.
 */
#include "core/controller/held_back_clock.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace sensor::core::controller {

namespace {

std::optional<std::uint64_t> number_at(std::string_view text, std::size_t& at) {
  while (at < text.size() && text[at] == ' ') ++at;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), value);
  if (error != std::errc() || end == text.data() + at) return std::nullopt;
  at = static_cast<std::size_t>(end - text.data());
  return value;
}

}  // namespace

// The wait is the second of three numbers: "5000 1200 7" gives 1200, and fewer than three numbers
// gives none.
std::optional<std::uint64_t> run_queue_wait_ns(std::string_view schedstat) {
  std::size_t at = 0;
  if (!number_at(schedstat, at)) return std::nullopt;
  const std::optional<std::uint64_t> waiting = number_at(schedstat, at);
  if (!waiting || !number_at(schedstat, at)) return std::nullopt;
  return waiting;
}

HeldBackClock::HeldBackClock(long pid) : pid_(pid), begun_(read(pid)) {}

HeldBackClock::Waits HeldBackClock::read(long pid) {
  Waits waits;
  std::error_code failed;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  // Any directory error ends the scan with what was read so far, so a process that cannot be read
  // gives an empty map.
  for (std::filesystem::directory_iterator it(tasks, failed), end; !failed && it != end; it.increment(failed)) {
    long id = 0;
    const std::string name = it->path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), id).ec != std::errc()) continue;
    std::ifstream file(it->path() / "schedstat");
    std::string line;
    if (!std::getline(file, line)) continue;  // a thread that ended meanwhile
    if (const auto waiting = run_queue_wait_ns(line)) waits[id] = *waiting;
  }
  return waits;
}

std::chrono::nanoseconds HeldBackClock::held_back() {
  // Threads that have ended stay in seen_ with the last wait read for them.
  for (const auto& [id, waiting] : read(pid_)) seen_[id] = waiting;
  std::uint64_t total = 0;
  for (const auto& [id, waiting] : seen_) {
    const auto begun = begun_.find(id);
    const std::uint64_t before = begun == begun_.end() ? 0 : begun->second;  // a thread started since
    // Only growth counts, capped so the sum stays within INT64_MAX: a baseline of 1000 and a
    // reading of 4000 adds 3000.
    if (waiting > before) total += std::min<std::uint64_t>(waiting - before, INT64_MAX - total);
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace sensor::core::controller
