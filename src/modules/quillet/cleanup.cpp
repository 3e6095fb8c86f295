#include "cleanup.hpp"

#include "core/recording/record_writer.hpp"
#include "core/recording/recording_cleanup.hpp"
#include "core/wall_clock.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/fastcall.hpp"
#include "pyglue/sdk_log.hpp"
#include "python_bytes.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

namespace sensor::quillet {

namespace py = pybind11;

namespace {

// None, or a number of days as the host converts it to float. NaN would make
// every age comparison false and a negative limit would spare nothing: both
// are refused before anything is listed.
std::optional<double> max_age_of(py::handle value) {
  if (!value || value.is_none()) return std::nullopt;
  return glue::float_within(value, "max_age_days", 0.0, std::numeric_limits<double>::infinity(),
                            "a non-negative number of days");
}

py::tuple listing_failed(const py::str& directory, const std::string& why) {
  sdklog::error(core::recording::kLogTag,
                "清理 bin 文件失败，无法读取目录: " + path_text(directory) + " (" + why + ")");
  return py::make_tuple(0, 0);
}

py::object clean_bin_files(glue::Arguments<2> arguments) {
  const auto [directory, max_age_days] = arguments;
  const py::str text = glue::exact_str(directory, "directory");
  const std::optional<double> max_age = max_age_of(max_age_days);
  std::string file_path;
  try {
    file_path = file_system_path(text);
  } catch (py::error_already_set& error) {
    // A path the system cannot take (an embedded NUL) is one more directory that cannot be listed.
    if (!error.matches(PyExc_Exception)) throw;
    return listing_failed(text, py::str(error.value()).cast<std::string>());
  }
  const double now = core::wall_clock_seconds();
  core::recording::CleanupResult result;
  {
    glue::ReleasedGil released;
    result = core::recording::clean_recordings(file_path, max_age, now);
  }
  if (result.listing_error != 0) {
    return listing_failed(text, std::error_code(result.listing_error, std::generic_category()).message());
  }
  return py::make_tuple(result.deleted, result.freed);
}

}  // namespace

void add_cleanup(py::module_& module) {
  glue::def_function<&clean_bin_files>(
      module, "clean_bin_files", {"directory", "max_age_days=None"},
      "Deletes the recordings of directory (those at least max_age_days old when given); (deleted, bytes freed).");
}

}  // namespace sensor::quillet
