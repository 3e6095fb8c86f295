// clear(): every decoding structure emptied as a whole, never seen half
// emptied by an intake running on another thread; the configuration stays.
#pragma once

#include <Python.h>

namespace sensor::velmora {

void clear_context(PyObject* self);

}  // namespace sensor::velmora
