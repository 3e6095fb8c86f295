// Where a connection's recording goes: "<stem>_<YYYYmmdd>_<HHMMSS>.bin" in the
// log directory, the stem being the sensor's MAC without separators. A name
// whose file exists, or that another writer holds locked, is taken; the next
// try is "<stem>-1_...", up to "-9", and after that there is no recording.
// Every name matches the cleanup's pattern of recordings.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "core/recording/record_sink.hpp"

namespace sensor::core::device_link {

inline constexpr int kMaxNameSuffix = 9;

// Only the letters and digits of `mac_or_address` ("0A:1B:..." gives "0A1B...");
// "sensor" when none is left, so that the name still has a stem.
std::string recording_stem(std::string_view mac_or_address);

// The file name for suffix 0 (none) to kMaxNameSuffix at local time `local`.
std::string recording_file_name(std::string_view stem, int suffix, const std::tm& local);

struct OpenedRecording {
  std::unique_ptr<recording::FileSink> sink;  // null when no name could be opened
  std::string path;
  std::string failure;  // why, for the one error line
};

// Opens the first free name in `directory` (made when missing).
OpenedRecording open_new_recording(const std::string& directory, std::string_view stem, const std::tm& local);

}  // namespace sensor::core::device_link
