// File-name prefixes from what a sensor advertises: whatever the name and the
// MAC hold, the prefix names a plain file inside the log folder, so it has no
// separator, no leading dot and only the bytes a file name here may carry.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/profile/log_prefix.hpp"
#include "fuzz_input.hpp"

using namespace sensor::core::profile;

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

void check_plain(const std::string& part) {
  check(part.empty() || part.front() != '.');
  for (const char c : part) {
    check((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-');
  }
}

std::string_view text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sensor::fuzzing::FuzzInput in(data, size);
  const std::string_view mac = text(in.chunk());
  const std::string_view name = text(in.rest());
  const std::string part = safe_file_part(name);
  check_plain(part);
  check(part.size() <= name.size());
  const std::string prefix = data_log_prefix(name, mac);
  check_plain(prefix);
  check(prefix.size() <= name.size() + mac.size() + 1);
  return 0;
}
