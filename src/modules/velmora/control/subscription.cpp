#include "modules/velmora/control/subscription.hpp"

#include <string>

#include "modules/velmora/context.hpp"
#include "modules/velmora/context_fields.hpp"
#include "core/data_context/subscription_rows.hpp"
#include "modules/zentor/zentor_api.hpp"
#include "pyglue/exit_safe.hpp"

namespace sensor::velmora {

namespace py = pybind11;

void add_subscription(py::module_&) {
  // At the import, on the importing thread: a first import of the device module
  // from an intake on a daemon thread could meet the host's exit inside that
  // module's own init, whose frames are then unwound without a thread state.
  zentor::zentor_api();
}

py::object data_subscription() { return py::reinterpret_borrow<py::object>(zentor::zentor_api().data_subscription); }

void rebuild_notify_flags(PyObject* self) {
  const py::object flag_class = data_subscription();
  py::object flags = glue::call(flag_class, 0);
  core::data_context::for_each_wanted_subscription(
      feature_bits(self), [&](std::string_view key) { return switch_on(self, key); },
      [&](std::string_view member) {
        PyObject* combined = PyNumber_Or(flags.ptr(), flag_class.attr(std::string(member).c_str()).ptr());
        if (combined == nullptr) throw py::error_already_set();
        flags = py::reinterpret_steal<py::object>(combined);
      });
  set_notify_flags(self, flags);
}

}  // namespace sensor::velmora
