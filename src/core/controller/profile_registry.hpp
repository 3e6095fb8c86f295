// The controller's registry: one profile per sensor MAC, in the order of first
// registration, never removed or replaced. A MAC is one key in either case, its
// upper-case form (core/controller/sensor_mac.hpp); any other text is its own
// key. Copy on write: every change publishes a new immutable map, so a reader
// holding a snapshot (the routing of device messages) never sees a half-made
// change. Bounded: MACs come from the worker, and past the bound a new MAC is
// refused.
//
// The mutex guards only the swap of the published map; callers that hold a
// host lock (the GIL) around every call also order the copies of `Profile`.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/controller/sensor_mac.hpp"

namespace sensor::core::controller {

template <typename Profile>
class ProfileRegistry {
 public:
  static constexpr std::size_t kCapacity = 4096;

  // Looked up by a view of the MAC: routing asks for every record, and a MAC is longer than a short string.
  struct MacHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view mac) const noexcept { return std::hash<std::string_view>{}(mac); }
  };

  struct Entries {
    std::vector<std::pair<std::string, Profile>> ordered;
    std::unordered_map<std::string, std::size_t, MacHash, std::equal_to<>> index;

    const Profile* find(std::string_view mac) const {
      // The worker's form is a key as it stands: only a text that no key matches is read for a lower-case MAC.
      auto it = index.find(mac);
      if (it == index.end()) {
        const std::optional<std::string> upper = upper_case_mac(mac);
        if (!upper) return nullptr;
        it = index.find(std::string_view(*upper));
      }
      return it == index.end() ? nullptr : &ordered[it->second].second;
    }
  };
  using Snapshot = std::shared_ptr<const Entries>;

  ProfileRegistry() : published_(std::make_shared<const Entries>()) {}

  Snapshot snapshot() const {
    std::lock_guard lock(mutex_);
    return published_;
  }

  // The profile under `mac`, if any.
  std::optional<Profile> find(std::string_view mac) const {
    const Snapshot entries = snapshot();
    const Profile* profile = entries->find(mac);
    return profile == nullptr ? std::nullopt : std::optional<Profile>(*profile);
  }

  // Registers each candidate whose MAC is still free, in order, and returns the
  // profile registered under each candidate's MAC afterwards: an earlier entry
  // wins over the candidate. A candidate past the capacity gets none.
  std::vector<std::optional<Profile>> add_missing(const std::vector<std::pair<std::string, Profile>>& candidates) {
    std::lock_guard lock(mutex_);
    std::shared_ptr<Entries> next;
    std::vector<std::optional<Profile>> registered;
    registered.reserve(candidates.size());
    for (const auto& [given, profile] : candidates) {
      const std::string mac = upper_case_mac(given).value_or(given);
      const Entries& current = next ? *next : *published_;
      if (const Profile* known = current.find(mac)) {
        registered.emplace_back(*known);
        continue;
      }
      if (current.ordered.size() >= kCapacity) {
        registered.emplace_back(std::nullopt);
        continue;
      }
      if (!next) next = std::make_shared<Entries>(*published_);
      next->index.emplace(mac, next->ordered.size());
      next->ordered.emplace_back(mac, profile);
      registered.emplace_back(profile);
    }
    if (next) published_ = std::move(next);
    return registered;
  }

  std::optional<Profile> add_if_missing(const std::string& mac, const Profile& profile) {
    return add_missing({{mac, profile}}).front();
  }

 private:
  mutable std::mutex mutex_;
  Snapshot published_;
};

}  // namespace sensor::core::controller
