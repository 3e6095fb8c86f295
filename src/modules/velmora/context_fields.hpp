// The fields of OmbrelDataCtx that live in the decoder core: flags and clocks
// read by other threads, and snapshots of the guarded decoding state.
#pragma once

#include <Python.h>

namespace sensor::velmora {

PyGetSetDef* context_getset();

}  // namespace sensor::velmora
