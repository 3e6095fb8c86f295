// One scan answer merged into the registry. Each record's MAC, in the answer's
// order, resolves to the profile registered under it: one known before the
// answer, or one made for it (the first made for a MAC serves its repeats, and
// an entry registered meanwhile wins over it). Bad records are skipped and
// counted, and one line per answer reports them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/controller/profile_registry.hpp"

namespace sensor::core::controller {

template <typename Profile>
class AnswerMerge {
 public:
  explicit AnswerMerge(const ProfileRegistry<Profile>& registry) : known_(registry.snapshot()) {}

  // The profile registered under `mac` before this answer, if any.
  const Profile* known(std::string_view mac) const { return known_->find(mac); }
  // Whether a profile was made for `mac` earlier in this answer.
  bool made(const std::string& mac) const { return made_.contains(mac); }
  void add_made(const std::string& mac, Profile profile) {
    made_.emplace(mac, profile);
    candidates_.emplace_back(mac, std::move(profile));
  }
  // The record of `mac` is kept: its profile is listed, in the answer's order.
  void list(std::string mac) { listed_.push_back(std::move(mac)); }
  // A record skipped, and why.
  void bad(std::string why) {
    if (bad_count_++ == 0) first_bad_ = std::move(why);
  }

  // Registers the profiles made, and returns the profile of each record kept. A MAC the registry has no
  // room for is left out, as a bad record.
  std::vector<Profile> finish(ProfileRegistry<Profile>& registry) {
    const auto registered = registry.add_missing(candidates_);
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
      const std::string& mac = candidates_[i].first;
      if (registered[i]) {
        made_.insert_or_assign(mac, *registered[i]);
      } else {
        made_.erase(mac);
        bad(mac + ": the registry is full");
      }
    }
    std::vector<Profile> profiles;
    profiles.reserve(listed_.size());
    for (const std::string& mac : listed_) {
      if (const Profile* profile = known(mac)) {
        profiles.push_back(*profile);
      } else if (const auto it = made_.find(mac); it != made_.end()) {
        profiles.push_back(it->second);
      }
    }
    return profiles;
  }

  // The line that reports the skipped records, if any were.
  std::optional<std::string> bad_report() const {
    if (bad_count_ == 0) return std::nullopt;
    return "Skipped " + std::to_string(bad_count_) + " bad scan record(s); the first: " + first_bad_;
  }

 private:
  typename ProfileRegistry<Profile>::Snapshot known_;
  std::unordered_map<std::string, Profile> made_;
  std::vector<std::pair<std::string, Profile>> candidates_;
  std::vector<std::string> listed_;
  std::size_t bad_count_ = 0;
  std::string first_bad_;
};

}  // namespace sensor::core::controller
