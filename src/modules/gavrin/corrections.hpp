// The run-time corrections of the host stack and of the host-mode adapter. Each
// replaces attributes of foreign classes once per process, through its module
// function `_patch_bumble_*` (no arguments): every call looks up what the
// correction needs, so that a missing name raises, and the first call also
// replaces and marks the class.
#pragma once

#include "pyglue/foreign_method.hpp"

#include <pybind11/pybind11.h>

#include <vector>

namespace sensor::gavrin {

namespace py = pybind11;

// What a correction replaces, and the class that carries its marker.
struct Patch {
  py::object marked;
  std::vector<glue::Replacement> replacements;
};

struct Correction {
  const char* name;    // of the module function that installs it
  const char* doc;     // that function's; its text signature comes from its declaration
  const char* marker;  // set on Patch::marked once every replacement is in place
  Patch (*prepare)();  // imports what the correction needs and makes its replacements
};

extern const Correction kHostReset;
extern const Correction kClientConnect;
extern const Correction kUsbClose;
extern const Correction kTransportReuse;
extern const Correction kConnectionParams;
extern const Correction kLateAnswers;
extern const Correction kQuietPackets;

// In the order they are applied; the first failure stops the rest. The late answers come before the quiet
// packets, whose GATT client method hands on only the responses to them.
inline constexpr const Correction* kCorrections[] = {
    &kHostReset, &kClientConnect, &kUsbClose, &kTransportReuse, &kConnectionParams, &kLateAnswers, &kQuietPackets};

void add_corrections(py::module_& module);

// The parameters of a method that takes only its instance.
inline constexpr const char* kSelf[] = {"self"};

}  // namespace sensor::gavrin
