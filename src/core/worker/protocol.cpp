/*
 * Looks commands up by "type", picks each message kind's lane and drop rule, and turns a scan's
 * period field into milliseconds.
 */
#include "core/worker/protocol.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace sensor::core::worker {

// command_entry finds kind k's row at k - 1: the kinds and the rows expand from one list, in its order.
static_assert([] {
  for (std::size_t i = 0; i < std::size(kCommands); ++i) {
    if (kCommands[i].kind != static_cast<CommandKind>(i + 1)) return false;
  }
  return true;
}());

CommandKind command_kind(std::string_view type) {
  for (const CommandEntry& entry : kCommands) {
    if (entry.type == type) return entry.kind;
  }
  return CommandKind::Unknown;
}

// The first droppable kind alone takes the records lane; the search skips it, so "error" gives
// {Results, true} and an unlisted type {Results, false}.
Route message_route(std::string_view type) {
  if (type == kDroppableKinds[0]) return {Lane::Records, true};
  const bool droppable = std::find(kDroppableKinds.begin() + 1, kDroppableKinds.end(), type) != kDroppableKinds.end();
  return {Lane::Results, droppable};
}

std::optional<std::int64_t> scan_period_ms(const PeriodField& field) {
  switch (field.form) {
    case PeriodField::Form::Absent: return kDefaultScanPeriodMs;
    case PeriodField::Form::Integer: return std::clamp<std::int64_t>(field.integer, 0, kLongestScanPeriodMs);
    case PeriodField::Form::Real: {
      if (!std::isfinite(field.real)) return std::nullopt;
      // Truncated and held in range as a double before the cast, so the conversion stays in range:
      // 12.7 gives 12, 1e20 gives 86400000.
      const double held = std::clamp(std::trunc(field.real), 0.0, static_cast<double>(kLongestScanPeriodMs));
      return static_cast<std::int64_t>(held);
    }
    case PeriodField::Form::Other: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace sensor::core::worker
