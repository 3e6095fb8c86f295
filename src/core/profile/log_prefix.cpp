/*
 * Cleans names heard over the radio into file-name parts, and joins a sensor's name and MAC into
 * its data log prefix.
 */
#include "core/profile/log_prefix.hpp"

namespace sensor::core::profile {

namespace {

bool kept(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

}  // namespace

std::string safe_file_part(std::string_view name) {
  std::string part;
  part.reserve(name.size());
  for (const char c : name) {
    // Only dots before any kept character are skipped, so "../x" becomes "_x", while later dots
    // stay.
    if (c == '.' && part.empty()) continue;
    part.push_back(kept(c) ? c : '_');
  }
  return part;
}

std::string data_log_prefix(std::string_view name, std::string_view mac) {
  std::string mac_part;
  for (const char c : safe_file_part(mac)) {
    // Any underscore in the MAC goes as well, whether it was there before or was made by the
    // cleaning.
    if (c != '_' && c != '.') mac_part.push_back(c);  // "AA:BB" became "AA_BB": the separators go
  }
  const std::string name_part = safe_file_part(name);
  // When one part is empty, the other stands alone with no joining underscore; when both are
  // empty, the result is "".
  if (name_part.empty()) return mac_part;
  if (mac_part.empty()) return name_part;
  return name_part + "_" + mac_part;
}

}  // namespace sensor::core::profile
