/*
 * Snapshots the context fields an init may change, and writes them back after a failed init. The
 * constructor keeps the device information, feature map and notify flags as the objects they are.
 * It copies the notify and filter maps into new dicts and the template list into a new list.
 * restore sets the plain fields again, clears and refills the live maps, and reassigns list slots
 * in place, so anyone holding those objects sees the old contents.
 */
#include "modules/velmora/control/init_rollback.hpp"

#include "modules/velmora/context.hpp"
#include "modules/velmora/context_fields.hpp"
#include "pyglue/exit_safe.hpp"

namespace sensor::velmora {

namespace {

py::object saved_copy(const py::object& map) { return glue::call(glue::import_module("builtins").attr("dict"), map); }

// The map's own object gets the saved entries: whoever holds it sees them.
void refill_map(const py::object& map, const py::object& saved) {
  glue::call_method(map, "clear");
  glue::call_method(map, "update", saved);
}

}  // namespace

InitRollback::InitRollback(PyObject* self)
    : device_info_(field(self, "_device_info")),
      feature_map_(feature_map(self)),
      notify_flags_(notify_flags(self)),
      notify_map_(saved_copy(notify_map(self))),
      filter_map_(saved_copy(field(self, "filter_map"))),
      lumets_(glue::call(glue::import_module("builtins").attr("list"), field(self, "lumets"))),
      new_emg_(new_emg(self)),
      contains_qat6_(contains_qat6(self)) {}

void InitRollback::restore(PyObject* self) const {
  set_field(self, "_device_info", device_info_);
  set_feature_map(self, feature_map_);
  set_notify_flags(self, notify_flags_);
  refill_map(notify_map(self), notify_map_);
  refill_map(field(self, "filter_map"), filter_map_);
  const py::object lumets = field(self, "lumets");
  const py::list saved = py::reinterpret_borrow<py::list>(lumets_);
  for (std::size_t slot = 0; slot < saved.size(); ++slot) {
    const py::int_ index(slot);
    const py::object kept = saved[slot];
    // Only slots whose object differs are assigned; the live list must be at least as long as the
    // saved one.
    if (!py::object(lumets[index]).is(kept)) lumets[index] = kept;
  }
  set_new_emg(self, new_emg_);
  set_contains_qat6(self, contains_qat6_);
}

}  // namespace sensor::velmora
