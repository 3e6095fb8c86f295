// The only ways in which the package's C++ code waits without the GIL, takes
// the GIL back, and calls into Python code.
//
// Python 3.12 ends a daemon thread that wants the GIL while the interpreter
// finalises by unwinding its stack (pthread_exit). On the way, the destructors
// of our frames would release Python objects without the GIL, and a destructor
// that takes the GIL back would be left by an exception it may not throw: the
// process crashes. Each primitive here catches that unwind at the very point
// where the GIL is taken and parks the thread for good instead: nothing of ours
// is unwound, the thread holds no GIL, and the process ends around it.
//
// Rules for callers: no C++ lock is held across a primitive that may park (a
// parked thread would hold it until the process ends), and modules never use
// pybind11's GIL guards or the host's GIL functions themselves (checked by
// tools/check-exit-safety).
#pragma once

#include "pyglue/api.hpp"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

namespace sensor::glue {

namespace py = pybind11;

// False once the interpreter finalises or the exit hook has begun: from then on
// a thread that does not hold the GIL must not start taking it.
SENSOR_GLUE_API bool host_usable() noexcept;

// Never returns: the calling thread sleeps until the process ends.
[[noreturn]] SENSOR_GLUE_API void park_forever();

// Parks the thread when its scope is left neither by a return (returned()) nor by
// a C++ exception: that is the host's forced unwind. A cleanup rather than a
// catch, because catching that unwind inside another exception's handler (a
// failure logged in a catch block) aborts the process. A function holding one
// must not be noexcept, or the unwind would end in std::terminate first.
class SENSOR_GLUE_API ParkOnHostUnwind {
 public:
  ParkOnHostUnwind() noexcept;
  ~ParkOnHostUnwind() noexcept(false);
  ParkOnHostUnwind(const ParkOnHostUnwind&) = delete;
  ParkOnHostUnwind& operator=(const ParkOnHostUnwind&) = delete;
  void returned() noexcept { returned_ = true; }

 private:
  int exceptions_;
  bool returned_ = false;
};

// Releases the GIL for the scope (the GIL is held when it is made); takes it
// back at the end, parking the thread if the host ends it meanwhile.
class SENSOR_GLUE_API ReleasedGil {
 public:
  ReleasedGil() noexcept;
  ~ReleasedGil() noexcept(false);  // see ParkOnHostUnwind
  ReleasedGil(const ReleasedGil&) = delete;
  ReleasedGil& operator=(const ReleasedGil&) = delete;

 private:
  PyThreadState* state_;
};

// Runs `wait` (which must not touch Python) with the GIL released and returns
// what it returns. The GIL is held.
template <typename Wait>
decltype(auto) without_gil(Wait&& wait) {
  ReleasedGil released;
  return std::forward<Wait>(wait)();
}

// Locks `mutex` from a thread that holds the GIL: at once when it is free;
// while it is taken, waits for it without the GIL (and holds nothing while the
// GIL comes back, which may park the thread). For short critical sections on
// paths where giving the GIL up for every lock would cost the thread its turn.
template <typename Mutex>
std::unique_lock<Mutex> lock_holding_gil(Mutex& mutex) {
  std::unique_lock<Mutex> lock(mutex, std::try_to_lock);
  while (!lock.owns_lock()) {
    without_gil([&] { std::lock_guard<Mutex> free(mutex); });
    lock.try_lock();
  }
  return lock;
}

// Takes the GIL for the scope from a thread that may not hold it (an owned
// thread, a destructor on any thread); parks the thread if the host ends it
// while it waits. Once the exit hook has ended (close_gil_gate), a thread that
// does not hold the GIL parks at once: the host would make it a thread state in
// a runtime that it has finalised, or is about to, and crash. Check
// host_usable() first where skipping the work is right.
class SENSOR_GLUE_API HeldGil {
 public:
  HeldGil();
  ~HeldGil();
  HeldGil(const HeldGil&) = delete;
  HeldGil& operator=(const HeldGil&) = delete;

 private:
  int state_;  // PyGILState_STATE
};

// The last step of the exit hook (the GIL is held): from now on HeldGil parks a
// thread that does not hold the GIL. Waits, without the GIL and bounded, for the
// threads already on their way to it. A check and a take of the GIL are two
// steps, and a thread that stalls between them may come back only after the
// interpreter has finalised.
void close_gil_gate();
// In a forked child, inside fork(): the threads on their way to the GIL were the parent's.
void forget_gil_gate_entries_in_child() noexcept;

// Runs `work` with the GIL when that is still safe from the calling thread,
// otherwise not at all (releasing Python references from destructors that may
// run on any thread). Errors of `work` are reported as unraisable.
SENSOR_GLUE_API void with_gil_if_alive(const std::function<void()>& work) noexcept;

// Lets go of the reference in `object` (left empty) with the park on exit. The
// last reference to an object may run Python code as it goes (finalisers, the
// weak-reference callbacks that the host's log handlers and threads carry); in a
// destructor or a move assignment, which may not throw, the host's unwind ends
// in std::terminate instead. So references that may be the last to such an
// object, on a thread the host may end, go through here. The GIL is held.
SENSOR_GLUE_API void release_reference(py::object&& object);

// PyObject_Vectorcall and PyObject_VectorcallMethod with the park on exit: a
// new reference, or null with the Python error set. The GIL is held.
SENSOR_GLUE_API PyObject* vectorcall_parking(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                                             PyObject* kwnames);
SENSOR_GLUE_API PyObject* vectorcall_method_parking(PyObject* name, PyObject* const* args, std::size_t nargsf,
                                                    PyObject* kwnames);

namespace detail {

// A Python object for a call argument: Python objects (also as PyObject*) and
// attribute accessors as they are, C++ values through pybind11's casters.
template <typename T>
py::object argument_object(T&& value) {
  using Plain = std::decay_t<T>;
  if constexpr (std::is_base_of_v<py::handle, Plain> || std::is_same_v<Plain, PyObject*>) {
    return py::reinterpret_borrow<py::object>(value);
  } else if constexpr (std::is_convertible_v<Plain, py::object>) {
    return py::object(std::forward<T>(value));
  } else {
    return py::cast(std::forward<T>(value));
  }
}

}  // namespace detail

// callable(arguments...): every call of ours into Python code that may run for a
// while (application objects, waits, the host's own Python modules). Raises what
// the call raises. The GIL is held.
template <typename... Arguments>
py::object call(py::handle callable, Arguments&&... arguments) {
  py::object held[] = {py::object(), detail::argument_object(std::forward<Arguments>(arguments))...};
  PyObject* vector[sizeof...(Arguments) + 1];
  for (std::size_t i = 0; i <= sizeof...(Arguments); ++i) vector[i] = held[i].ptr();
  PyObject* result =
      vectorcall_parking(callable.ptr(), vector + 1, sizeof...(Arguments) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// Imports a module with the park on exit: a first import runs the module's code.
SENSOR_GLUE_API py::module_ import_module(const char* name);

// object.name, with the park on exit: reading an attribute may run Python code
// (a property, a module's __getattr__). Raises what the read raises. The GIL is held.
SENSOR_GLUE_API py::object get_attribute(py::handle object, const char* name);
// The same by a name that is a str already (a glue::Name's, whose hash is made once).
SENSOR_GLUE_API py::object get_attribute(py::handle object, py::handle name);

// PyIter_Send with the park on exit: steps an awaited object.
SENSOR_GLUE_API PySendResult send_parking(PyObject* receiver, PyObject* value, PyObject** result);

// callable(*arguments, **keywords), with the park on exit as call().
SENSOR_GLUE_API py::object call_with_keywords(py::handle callable, const py::tuple& arguments,
                                              const py::dict& keywords);

// object.method(arguments...), with the park on exit as call(); `name` is the method's name as a str already
// (a glue::Name's).
template <typename... Arguments>
py::object call_method(py::handle object, py::handle name, Arguments&&... arguments) {
  py::object held[] = {py::reinterpret_borrow<py::object>(object),
                       detail::argument_object(std::forward<Arguments>(arguments))...};
  PyObject* vector[sizeof...(Arguments) + 1];
  for (std::size_t i = 0; i <= sizeof...(Arguments); ++i) vector[i] = held[i].ptr();
  PyObject* result = vectorcall_method_parking(name.ptr(), vector, (sizeof...(Arguments) + 1), nullptr);
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// object.method(arguments...), with the park on exit as call().
template <typename... Arguments>
py::object call_method(py::handle object, const char* method, Arguments&&... arguments) {
  const py::str name(method);
  return call_method(object, py::handle(name), std::forward<Arguments>(arguments)...);
}

}  // namespace sensor::glue
