// What a replay configuration may hold for the decoder to honour it: the
// layouts its packages are written in (core/decoding/package_layouts.hpp), the
// decoder's bounds, and what one package carries for several slots. A value
// outside them decodes to wrong samples or to nothing, so a replay refuses it
// and names it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/data_context/replay_entry.hpp"
#include "core/records/lumet_record.hpp"

namespace sensor::core::data_context {

// The fault of a record's layout in `slot` (a template slot), or none: what a replay refuses beyond the bounds.
std::optional<std::string> layout_fault(std::size_t slot, const records::LumetRecord& record);

// The configuration's values outside its records, as the loader reads them.
struct ReplayHeader {
  std::int64_t feature_map = 0;
  std::int64_t ppg_model = 2;
  bool contains_qat6 = false;
  // EEG + ECG + EMG channel counts of its device information, which impedance packages are read by; none
  // without usable counts.
  std::optional<std::int64_t> impedance_channels{};
};

// The first value of a replay configuration that decoding cannot honour, or none.
std::optional<std::string> replay_config_fault(const ReplayHeader& header, std::span<const ReplayEntry> entries);

}  // namespace sensor::core::data_context
