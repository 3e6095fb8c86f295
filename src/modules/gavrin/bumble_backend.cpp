/*
 * Defines the Python type BumbleBackend over a native DongleAllocator that holds transport spec
 * texts and tracks which are handed out. The constructor reads the specs, allocate and release
 * claim and return them, and scanner_kwargs and client_kwargs build the keyword arguments that
 * place bleak on a given spec's dongle. make_transport_cfg converts a spec into
 * sensor.ziziv_bumble's BumbleTransportCfg and is shared with backend_choice.
 */
#include "bumble_backend.hpp"

#include "core/ble_backend/dongle_allocator.hpp"
#include "host_text.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/fastcall.hpp"
#include "pyglue/native_object.hpp"
#include "pyglue/native_type.hpp"

#include <memory>
#include <string>
#include <vector>

namespace sensor::gavrin {

namespace {

using core::ble_backend::DongleAllocator;

constexpr glue::Constructor<1> kConstructor{
    "BumbleBackend", {"transport_specs"}, "The USB dongles of host mode, one per scan or connection."};

DongleAllocator& allocator_of(PyObject* self) { return glue::value_of<DongleAllocator>(self); }

// The spec must pass exact_str under the name "spec"; its bytes are what the allocator stores and
// compares.
std::string spec_text(py::handle spec) { return bytes_of(glue::exact_str(spec, "spec")); }

int backend_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return glue::guarded<int>(-1, [&] {
    const auto [specs] = glue::bind_arguments<1>(kConstructor.signature(), args, kwargs);
    std::vector<std::string> texts;
    // Every item is converted before the allocator is built. A non-text item therefore fails
    // before initialise is reached.
    for (const py::handle item : py::iter(specs)) texts.push_back(spec_text(item));
    glue::initialise<DongleAllocator>(self, [&] { return std::make_unique<DongleAllocator>(std::move(texts)); });
    return 0;
  });
}

py::object allocate(PyObject* self) {
  // An empty result, meaning every spec is claimed, becomes Python None.
  const std::optional<std::string> spec = allocator_of(self).allocate();
  return spec ? py::object(text_from_bytes(*spec)) : py::object(py::none());
}

py::object release(PyObject* self, glue::Arguments<1> arguments) {
  const auto [spec] = arguments;
  // The spec is converted with the same check as in the constructor, so a non-str spec raises
  // instead of being ignored.
  allocator_of(self).release(spec_text(spec));
  return py::none();
}

py::object transport_cfg(glue::Arguments<1> arguments) {
  const auto [spec] = arguments;
  return make_transport_cfg(spec);
}

py::dict backend_kwargs(const char* module, const char* backend_class, py::handle spec) {
  // Checks the spec type before the backend module is imported, so a wrong type fails before any
  // import.
  glue::exact_str(spec, "spec");
  py::dict kwargs;
  // The backend is the class object itself, not an instance.
  kwargs["backend"] = glue::import_module(module).attr(backend_class);
  kwargs["cfg"] = make_transport_cfg(spec);
  kwargs["host_mode"] = py::bool_(true);
  return kwargs;
}

py::object scanner_kwargs(PyObject* self, glue::Arguments<1> arguments) {
  // The allocator is only fetched, before the argument is read; its value goes unused.
  allocator_of(self);
  const auto [spec] = arguments;
  return backend_kwargs("sensor.ziziv_bumble.scanner", "ZizivScannerBumble", spec);
}

py::object client_kwargs(PyObject* self, glue::Arguments<1> arguments) {
  allocator_of(self);
  const auto [spec] = arguments;
  return backend_kwargs("sensor.ziziv_bumble.client", "ZizivClientBumble", spec);
}

py::object transport_specs(PyObject* self) {
  py::list specs;
  // Keeps the order given to the constructor.
  for (const std::string& spec : allocator_of(self).specs()) specs.append(text_from_bytes(spec));
  return specs;
}

py::object busy(PyObject* self) {
  py::set specs;
  // Returned as a set, so it has no order.
  for (const std::string& spec : allocator_of(self).busy()) specs.add(text_from_bytes(spec));
  return specs;
}

PyMethodDef kMethods[] = {
    glue::declare_method<&allocate>("allocate",
                                    "Claims the first free spec in list order; None when every dongle is in use."),
    glue::declare_method<&release>("release", {"spec"}, "Gives a claimed spec back; any other is ignored."),
    glue::declare_function<&transport_cfg>("_make_cfg", {"spec"}, "The adapter's transport configuration for a spec.",
                                           METH_STATIC),
    glue::declare_method<&scanner_kwargs>("scanner_kwargs", {"spec"},
                                          "Keyword arguments of bleak's scanner on the dongle of spec."),
    glue::declare_method<&client_kwargs>("client_kwargs", {"spec"},
                                         "Keyword arguments of bleak's client on the dongle of spec."),
    glue::kRefusePickling,
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kAttributes[] = {
    glue::getter<&transport_specs>("transport_specs", "Every dongle's transport spec, in the order given."),
    glue::getter<&busy>("_busy", "The specs handed out and not yet given back."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_init, reinterpret_cast<void*>(backend_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(glue::destroy_native<DongleAllocator>)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kAttributes},
    {Py_tp_members, glue::native_members<DongleAllocator>},
    {Py_tp_doc, const_cast<char*>(kConstructor.type_doc())},
    {0, nullptr},
};

// Holds texts only: no reference cycle can pass through it.
PyType_Spec kSpecType = {"sensor.gavrin.BumbleBackend", sizeof(glue::NativeObject<DongleAllocator>), 0,
                         Py_TPFLAGS_DEFAULT, kSlots};

}  // namespace

// Example: "a:b:c" partitions at the first colon into scheme text "a" and rest "b:c"; "a" alone
// gives rest "", which becomes None.
py::object make_transport_cfg(py::handle spec) {
  const py::str text = glue::exact_str(spec, "spec");
  const py::module_ adapter = glue::import_module("sensor.ziziv_bumble");
  const py::tuple parts = glue::call_method(text, "partition", ":");
  // The scheme text is parsed by the adapter's TransportScheme.from_string.
  const py::object scheme = glue::call_method(adapter.attr("TransportScheme"), "from_string", parts[0]);
  const py::object rest = glue::truth(parts[2]) ? py::object(parts[2]) : py::object(py::none());
  return glue::call(adapter.attr("BumbleTransportCfg"), scheme, rest);
}

void add_bumble_backend(py::module_& module) { glue::add_type(module, kSpecType, "BumbleBackend"); }

}  // namespace sensor::gavrin
