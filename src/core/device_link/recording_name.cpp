/*
 * Names and opens a connection's recording: the stem is filtered from the address, the name adds a
 * suffix and the local time, and open_new_recording tries suffixes 0 to kMaxNameSuffix in order,
 * taking the first name that neither exists nor is busy.
 */
#include "core/device_link/recording_name.hpp"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace sensor::core::device_link {

std::string recording_stem(std::string_view mac_or_address) {
  std::string stem;
  for (const char c : mac_or_address) {
    // The < 0x80 test keeps only ASCII letters and digits whatever the locale: "0A:1B" gives
    // "0A1B".
    if (std::isalnum(static_cast<unsigned char>(c)) != 0 && static_cast<unsigned char>(c) < 0x80) stem.push_back(c);
  }
  return stem.empty() ? "sensor" : stem;
}

std::string recording_file_name(std::string_view stem, int suffix, const std::tm& local) {
  char stamp[80];  // room for any int the fields could hold
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  std::snprintf(stamp, sizeof stamp, "_%04d%02d%02d_%02d%02d%02d.bin", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string name(stem);
  // Suffix 0 adds nothing; suffix 3 gives "<stem>-3".
  if (suffix > 0) name += "-" + std::to_string(suffix);
  return name + stamp;
}

OpenedRecording open_new_recording(const std::string& directory, std::string_view stem, const std::tm& local) {
  using recording::FileSink;
  OpenedRecording result;
  for (int suffix = 0; suffix <= kMaxNameSuffix; ++suffix) {
    const std::string path = (std::filesystem::path(directory) / recording_file_name(stem, suffix, local)).string();
    std::error_code error;
    // A path that exists, or whose existence cannot be checked, counts as taken.
    if (std::filesystem::exists(path, error) || error) continue;
    FileSink::Opened opened = FileSink::open(path);
    // A busy name moves on to the next suffix. Any other open failure ends the search with the
    // errno text.
    if (opened.failed_step == FileSink::Step::Busy) continue;
    if (!opened.sink) {
      result.failure = "cannot create " + opened.failed_path + ": " + std::strerror(opened.error);
      return result;
    }
    result.sink = std::move(opened.sink);
    result.path = path;
    return result;
  }
  // Reached only after all ten names, 0 to kMaxNameSuffix, were taken or busy.
  result.failure = "every recording name for " + std::string(stem) + " at this second is taken";
  return result;
}

}  // namespace sensor::core::device_link
