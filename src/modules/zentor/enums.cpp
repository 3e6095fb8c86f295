// DataSubscription (enum.IntFlag) and SamplingRate (enum.IntEnum).
#include "enums.hpp"

#include "core/device_link/data_subscription.hpp"
#include "pyglue/enums.hpp"

namespace sensor::zentor {

namespace py = pybind11;

// Registers both enums on the module; each add_enum call passes the C++ enum type, the Python
// name, the Python enum base given as text, a docstring and the name-to-value pairs.
void add_enums(py::module_& module) {
  using core::device_link::DataSubscription;
  using core::device_link::SamplingRate;
  // Members come from the shared kDataSubscriptionMembers list rather than an inline one, so the
  // Python names follow that list; as an IntFlag, values combine with |.
  glue::add_enum<DataSubscription>(module, "DataSubscription", "enum.IntFlag",
                                   "The kinds of data a sensor is asked to send, combined with |.",
                                   core::device_link::kDataSubscriptionMembers);
  // Each Python name matches its C++ enumerator, so HZ_100 maps to SamplingRate::HZ_100.
  glue::add_enum<SamplingRate>(module, "SamplingRate", "enum.IntEnum", "Sampling rates; the value is in Hz.",
                               {{"HZ_25", SamplingRate::HZ_25},
                                {"HZ_50", SamplingRate::HZ_50},
                                {"HZ_100", SamplingRate::HZ_100},
                                {"HZ_125", SamplingRate::HZ_125},
                                {"HZ_200", SamplingRate::HZ_200},
                                {"HZ_250", SamplingRate::HZ_250},
                                {"HZ_500", SamplingRate::HZ_500},
                                {"HZ_1000", SamplingRate::HZ_1000},
                                {"HZ_2000", SamplingRate::HZ_2000}});
}

}  // namespace sensor::zentor
