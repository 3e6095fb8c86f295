// sensor.quillet: .bin recordings of a sensor's raw notification stream: the
// format's constants, the configuration record's codec, the writer, the
// readers and the cleanup.
#include "cleanup.hpp"
#include "config_codec.hpp"
#include "core/recording/record_writer.hpp"
#include "core/recording/recording_format.hpp"
#include "core/recording/replay_config.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/runtime.hpp"
#include "readers.hpp"
#include "writer.hpp"

#include <pybind11/pybind11.h>

namespace py = pybind11;
namespace recording = sensor::core::recording;

namespace {

// Publishes the format's numbers from the core recording format, so Python code and the C++ writer
// and readers share one source. The struct.Struct objects are built once here rather than on each
// call.
void add_constants(py::module_& module) {
  const py::object make_struct = sensor::glue::import_module("struct").attr("Struct");
  module.attr("_TAG") = py::str(std::string(recording::kLogTag));
  module.attr("BIN_RECORD_CONFIG") = recording::kRecordConfig;
  module.attr("BIN_RECORD_DATA") = recording::kRecordData;
  module.attr("BIN_RECORD_HEADER") = recording::kRecordHeader;
  module.attr("BIN_RECORD_STREAM") = recording::kRecordStream;
  // '<' means little-endian with no alignment padding, so a Struct's size is the plain sum of its
  // codes: 1 + 8 + 4 = 13 bytes for '<BQI'.
  module.attr("_HEADER_STRUCT") = sensor::glue::call(make_struct, "<BQI");
  module.attr("_HEADER_SIZE") = recording::kFrameSize;
  module.attr("_HEADER_PAYLOAD_STRUCT") = sensor::glue::call(make_struct, "<QQ");
  module.attr("_HEADER_PAYLOAD_SIZE") = recording::kHeaderPayloadSize;
  module.attr("_MAX_RECORD_LENGTH") = recording::kMaxRecordLength;
  module.attr("_DEFAULT_FLUSH_INTERVAL") = recording::kDefaultFlushInterval;
  // Whole name, ASCII digits: the same test as the cleanup's.
  module.attr("_BIN_FILE_PATTERN") =
      sensor::glue::call_method(sensor::glue::import_module("re"), "compile", R"(^.+_[0-9]{8}_[0-9]{6}\.bin\Z)");

  module.attr("BIN_CONFIG_STRUCT_SIZE") = recording::kConfigPayloadSize;
  module.attr("BIN_CONFIG_MAGIC") = recording::kConfigMagic;
  module.attr("BIN_CONFIG_VERSION") = recording::kConfigVersion;
  module.attr("_CONFIG_MAX_DROVIKS") = recording::kConfigSlotCount;
  module.attr("_CONFIG_MAGIC_VERSION_STRUCT") = sensor::glue::call(make_struct, "<II");
  module.attr("_CONFIG_HEADER_STRUCT") = sensor::glue::call(make_struct, "<II18sBBBB2xi4xqq32s");
  module.attr("_CONFIG_DEVICE_INFO_STRUCT") = sensor::glue::call(make_struct, "<32s32s32s32sH12B12H34x");
  module.attr("_CONFIG_DROVIK_STRUCT") = sensor::glue::call(make_struct, "<ddQiBBBBB3xHH8x");
  // Twelve names, as many as the 12B and 12H runs in _CONFIG_DEVICE_INFO_STRUCT.
  module.attr("_CONFIG_DEVICE_INFO_PREFIXES") =
      py::make_tuple("Ppg", "Spo2", "Impe", "Emg", "Eeg", "Ecg", "Acc", "Gyro", "Brth", "MagAngle", "Euler", "Quat");
}

}  // namespace

PYBIND11_MODULE(quillet, module) {
  sensor::glue::initialize();
  module.doc() = ".bin recordings of a sensor's raw notification stream: format, writer, readers, cleanup.";
  // Constants go in first; the later steps add the config codec, the writer type, the readers and
  // the cleanup to the same module object.
  add_constants(module);
  sensor::quillet::add_config_codec(module);
  sensor::quillet::add_writer(module);
  sensor::quillet::add_readers(module);
  sensor::quillet::add_cleanup(module);
}
