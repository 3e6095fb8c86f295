/*
 * Builds the function table published as sensor.velmora._C_API, through which C code outside this
 * module puts bytes on a BytesQueue, reads a queue's size and drives a context's init check,
 * stream switching, replayed configuration, drain and restart steps. Every context or queue entry
 * runs the native body when the object's type is exactly the module's type, and otherwise calls
 * the Python method of the same role by name. Each entry runs inside glue::guarded, which gives
 * back its error value (-1 or null) when the body fails.
 */
#include "modules/velmora/c_api.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <tuple>

#include "modules/velmora/context.hpp"
#include "modules/velmora/control/configuration.hpp"
#include "modules/velmora/control/stream_control.hpp"
#include "modules/velmora/decoding/bytes_queue.hpp"
#include "modules/velmora/decoding/intake.hpp"
#include "modules/velmora/velmora_api.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/capi.hpp"
#include "pyglue/exit_safe.hpp"

namespace sensor::velmora {

namespace {

// Returns 1 when the bytes were queued and 0 when the queue refused them; an object that is no
// BytesQueue raises TypeError and gives -1.
int api_try_put_copy(PyObject* queue, const std::uint8_t* data, std::size_t size) {
  return glue::guarded<int>(-1, [&] {
    const std::shared_ptr<BytesQueue> target = bytes_queue_of(queue);
    if (target == nullptr) glue::raise_error(PyExc_TypeError, "expected a sensor.velmora.BytesQueue");
    return target->put_nowait_bytes({data, size}) ? 1 : 0;
  });
}

// `Body` for an object of `type` itself; for anything else the method `name`, which a subclass may override.
template <auto Body, std::size_t N>
PyObject* native_or_by_name(PyTypeObject* type, const char* name, PyObject* object, glue::Arguments<N> arguments) {
  // Either path hands a new reference to the C caller through release(); a failure in either comes
  // back as null.
  return glue::guarded<PyObject*>(nullptr, [&] {
    if (Py_IS_TYPE(object, type)) return Body(object, arguments).release().ptr();
    // std::apply spreads the held arguments into call_method's parameters: an Arguments<2> of
    // {budget, switches} becomes call_method(object, name, budget, switches).
    return std::apply([&](auto... each) { return glue::call_method(object, name, each...); }, arguments)
        .release()
        .ptr();
  });
}

// native_or_by_name with the context type fixed; N defaults to zero arguments.
template <auto Body, std::size_t N>
PyObject* context_call(const char* name, PyObject* context, glue::Arguments<N> arguments = {}) {
  return native_or_by_name<Body, N>(context_type(), name, context, arguments);
}

// Only reached when the object's type is exactly the BytesQueue type, so bytes_queue_of finds the
// queue here.
py::object queue_size_body(PyObject* queue, glue::Arguments<0>) { return py::int_(bytes_queue_of(queue)->size()); }

// A queue.Queue or any subclass answers through its own qsize().
PyObject* api_queue_size(PyObject* queue) {
  return native_or_by_name<&queue_size_body, 0>(bytes_queue_type(), "qsize", queue, {});
}

PyObject* api_has_init(PyObject* context) { return context_call<&method_has_init, 0>("hasInit", context); }

// One C entry serves both directions: true runs start_streaming and false stop_streaming, each
// under the same native-or-by-name rule.
PyObject* api_switch_stream(PyObject* context, bool on) {
  if (on) return context_call<&method_start_streaming, 0>("start_streaming", context);
  return context_call<&method_stop_streaming, 0>("stop_streaming", context);
}

PyObject* api_replay_config_fault(PyObject* context, PyObject* config) {
  return context_call<&method_replay_config_fault, 1>("_replay_config_fault", context, {config});
}

PyObject* api_load_replay_config(PyObject* context, PyObject* config) {
  return context_call<&method_load_replay_config, 1>("load_replay_config", context, {config});
}

PyObject* api_begin_replayed_stream(PyObject* context, PyObject* budget, PyObject* switches) {
  return context_call<&method_begin_replayed_stream, 2>("_begin_replayed_stream", context, {budget, switches});
}

PyObject* api_end_replayed_stream(PyObject* context) {
  return context_call<&method_end_replayed_stream, 0>("_end_replayed_stream", context);
}

PyObject* api_ask_intake_drain(PyObject* context) {
  return context_call<&method_ask_intake_drain, 0>("_ask_intake_drain", context);
}

PyObject* api_intake_drained(PyObject* context, PyObject* ticket) {
  return context_call<&method_intake_drained, 1>("_intake_drained", context, {ticket});
}

PyObject* api_unfit_layout(PyObject* context) {
  return context_call<&method_unfit_layout, 0>("_unfit_layout", context);
}

PyObject* api_restart_with_switches(PyObject* context, PyObject* resubscribe) {
  return context_call<&method_restart_with_switches, 1>("_restart_with_switches", context, {resubscribe});
}

// The C bool becomes a Python bool so the by-name path receives an object; the temporary lives
// until the call returns.
PyObject* api_switch_for_user(PyObject* context, bool start) {
  return context_call<&method_switch_for_user, 1>("_switch_for_user", context, {py::bool_(start).ptr()});
}

}  // namespace

// Static, so the table the capsule points at lasts for the whole process; it is built by position,
// so the entries follow VelmoraApi's field order, behind a header stamped with kVelmoraApiVersion.
void add_c_api(py::module_& module) {
  static const VelmoraApi api{glue::api_header<VelmoraApi>(kVelmoraApiVersion),
                              api_try_put_copy,
                              api_queue_size,
                              api_has_init,
                              api_switch_stream,
                              api_replay_config_fault,
                              api_load_replay_config,
                              api_begin_replayed_stream,
                              api_end_replayed_stream,
                              api_ask_intake_drain,
                              api_intake_drained,
                              api_unfit_layout,
                              api_restart_with_switches,
                              api_switch_for_user};
  // The capsule is named kVelmoraApiCapsule and set on the module as _C_API.
  glue::publish_api(module, "_C_API", kVelmoraApiCapsule, api);
}

}  // namespace sensor::velmora
