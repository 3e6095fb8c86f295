// Deletion of old recordings from one directory (not its subdirectories).
// Only entries named like a recording are considered, and of those only
// regular files that no writer holds and that are empty or begin with a
// header record: a symbolic link, a directory, a file still being written or
// some other file that happens to carry such a name is left alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sensor::core::recording {

struct CleanupResult {
  std::uint64_t deleted = 0;
  std::uint64_t freed = 0;  // bytes of the deleted files
  int listing_error = 0;    // errno when the directory could not be listed; then nothing was deleted
};

// `max_age_days`: nothing deletes every recording; otherwise a recording whose
// age (now_seconds minus its modification time) is below max_age_days x 86400
// stays. Entries that cannot be examined or deleted are passed over.
CleanupResult clean_recordings(const std::string& directory, std::optional<double> max_age_days, double now_seconds);

}  // namespace sensor::core::recording
