// sendLumet called from Python: cuts the samples that a template record holds
// in its channel lists into outgoing records and hands them to the
// parsed-record queue. The intake never comes here: the decoder cuts its own
// samples in C++.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace sensor::velmora {

namespace py = pybind11;

// OmbrelDataCtx's sendLumet, added to its method table.
void add_send_lumet_methods(std::vector<PyMethodDef>& table);

}  // namespace sensor::velmora
