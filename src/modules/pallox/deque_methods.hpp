// The collections.deque operations of the pool's queues. The methods are
// called through their C functions, taken once at load: the dispatch of a
// Python call would cost more than the work of one item. Every queue passed
// here must be an exact collections.deque. The GIL is held.
#pragma once

#include <pybind11/pybind11.h>

namespace sensor::pallox {

namespace py = pybind11;

// At module load, before any other call here.
void load_deque_methods();

// A new, empty deque.
py::object new_deque();
Py_ssize_t length(PyObject* deque);
void append(PyObject* deque, PyObject* item);
// The front entry, or an empty object when the deque is empty.
py::object pop_front(PyObject* deque);

}  // namespace sensor::pallox
