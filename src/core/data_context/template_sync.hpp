// The decoding's own copy of a template record and the record the host shows
// for it: which fields configure the decoding, which hold the running package
// count, and how one side is brought up to the other.
#pragma once

#include <cstdint>

#include "core/records/lumet_record.hpp"

namespace sensor::core::data_context {

using records::LumetRecord;

// Data type, MAC, rate, channels and mask, resolution, index length, package
// and record sample counts, K.
bool same_configuration(const LumetRecord& a, const LumetRecord& b);
void copy_configuration(const LumetRecord& from, LumetRecord& to);

// The package count: last counter, last index, lost packages.
struct PackageCount {
  std::int64_t last_package_counter = 0;
  std::int64_t last_package_index = 0;
  std::int64_t lost_package_count = 0;
  friend bool operator==(const PackageCount&, const PackageCount&) = default;
};
PackageCount package_count(const LumetRecord& record);
void set_package_count(LumetRecord& record, const PackageCount& count);

}  // namespace sensor::core::data_context
