#include "c_api.hpp"

namespace sensor::zentor {

namespace {

DataPathQueueChooser g_data_path_queue = nullptr;  // set under the GIL

void register_data_path_queue(DataPathQueueChooser choose) { g_data_path_queue = choose; }

// Its classes are filled in at the module's import; the module holds them for the process's life.
ZentorApi g_api{glue::api_header<ZentorApi>(kZentorApiVersion), nullptr, nullptr, nullptr, register_data_path_queue};

}  // namespace

void add_c_api(pybind11::module_& module) {
  g_api.data_subscription = module.attr("DataSubscription").ptr();
  g_api.sampling_rate = module.attr("SamplingRate").ptr();
  g_api.imu_raw_data_config = module.attr("ImuRawDataConfig").ptr();
  glue::publish_api(module, "_C_API", kZentorApiCapsule, g_api);
}

DataPathQueueChooser registered_data_path_queue() { return g_data_path_queue; }

}  // namespace sensor::zentor
