// DataSubscription (enum.IntFlag) and SamplingRate (enum.IntEnum).
#include "enums.hpp"

#include <pybind11/native_enum.h>

#include "core/device_link/data_subscription.hpp"

namespace sensor::zentor {

namespace py = pybind11;

void add_enums(py::module_& module) {
  using core::device_link::DataSubscription;
  using core::device_link::SamplingRate;
  py::native_enum<DataSubscription> subscription(module, "DataSubscription", "enum.IntFlag",
                                                 "The kinds of data a sensor is asked to send, combined with |.");
  for (const auto& member : core::device_link::kDataSubscriptionMembers) subscription.value(member.name, member.value);
  subscription.finalize();
  py::native_enum<SamplingRate>(module, "SamplingRate", "enum.IntEnum", "Sampling rates; the value is in Hz.")
      .value("HZ_25", SamplingRate::HZ_25)
      .value("HZ_50", SamplingRate::HZ_50)
      .value("HZ_100", SamplingRate::HZ_100)
      .value("HZ_125", SamplingRate::HZ_125)
      .value("HZ_200", SamplingRate::HZ_200)
      .value("HZ_250", SamplingRate::HZ_250)
      .value("HZ_500", SamplingRate::HZ_500)
      .value("HZ_1000", SamplingRate::HZ_1000)
      .value("HZ_2000", SamplingRate::HZ_2000)
      .finalize();
}

}  // namespace sensor::zentor
