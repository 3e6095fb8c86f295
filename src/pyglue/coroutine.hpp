// C++20 coroutines that Python runs as its own coroutines.
//
//   glue::Coro fetch(py::object loop) {               // parameters by value
//     py::object value = co_await some_python_awaitable;
//     co_return value;
//   }
//   py::object fetch_call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
//     const auto [loop] = glue::bind_arguments<1>(kFetchSignature, args, nargs, kwnames);
//     return fetch(py::reinterpret_borrow<py::object>(loop)).named("fetch").to_python();
//   }
//   glue::def_fastcall<&fetch_call>(module, "fetch", "fetch(loop)\n--\n\n...");
//
// A fastcall body (fastcall.hpp) checks its arguments, makes the frame and hands
// it to Python with to_python(): the caller receives a coroutine object, named
// as named() says. The object speaks the coroutine protocol (send, throw, close,
// __await__, am_send), so asyncio runs it as a task, times it out and cancels it
// like an `async def`. The frame starts on the first send. Inside, `co_await`
// takes any Python awaitable or another Coro; a Python exception raised by the
// awaitable (CancelledError included) is thrown at the co_await as
// py::error_already_set. An exception that leaves the frame reaches the awaiting
// Python code as its Python error, other C++ exceptions translated as `guarded`
// translates them (capi.hpp); a StopIteration becomes a RuntimeError, as in the
// host.
//
// Rules: the GIL is held whenever the frame runs. Across a suspension keep C++
// state rather than Python objects where possible: the garbage collector sees
// the awaited object, but not the frame's locals.
#pragma once

#include "pyglue/api.hpp"

#include <pybind11/pybind11.h>

#include <coroutine>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace sensor::glue {

namespace py = pybind11;

class Coro;

namespace detail {

struct CoroPromise;

// What the Python stepping code hands back to a suspended frame.
struct ResumeSlot {
  py::object value;
  std::optional<py::error_already_set> error;
};

class SENSOR_GLUE_API PyAwaiter {
 public:
  PyAwaiter(CoroPromise& promise, py::object iterator) : promise_(promise), iterator_(std::move(iterator)) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<>) noexcept;
  py::object await_resume();

 private:
  CoroPromise& promise_;
  py::object iterator_;
};

struct SENSOR_GLUE_API CoroPromise {
  py::object result;         // what co_return gave
  std::exception_ptr error;  // what left the frame
  py::object delegate;       // the iterator of the awaitable the frame waits on
  ResumeSlot resume;         // the awaitable's outcome, read by PyAwaiter::await_resume
  std::string qualname = "coroutine";

  Coro get_return_object() noexcept;
  std::suspend_always initial_suspend() const noexcept { return {}; }
  std::suspend_always final_suspend() const noexcept { return {}; }
  // Keeps what left the frame for the stepping code; a forced unwind of the
  // thread must go on through the caller instead.
  void unhandled_exception();

  template <typename T>
  void return_value(T&& value) {
    if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>) {
      result = py::reinterpret_borrow<py::object>(value);
    } else {
      result = py::cast(std::forward<T>(value));
    }
  }

  PyAwaiter await_transform(py::object awaitable);
  PyAwaiter await_transform(Coro&& other);
};

}  // namespace detail

class [[nodiscard]] SENSOR_GLUE_API Coro {
 public:
  using promise_type = detail::CoroPromise;
  using Handle = std::coroutine_handle<promise_type>;

  Coro() = default;
  explicit Coro(Handle handle) noexcept : handle_(handle) {}
  Coro(Coro&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Coro& operator=(Coro&& other) noexcept;
  Coro(const Coro&) = delete;
  Coro& operator=(const Coro&) = delete;
  ~Coro();  // with the GIL: destroys a frame that was never handed to Python

  // The name Python shows (__name__ is the part after the last dot).
  Coro named(std::string qualname) &&;
  // Hands the frame to a new Python coroutine object.
  py::object to_python() &&;

 private:
  Handle handle_;
};

// The Python type of bridged coroutines, made once per process by the runtime's initialisation.
SENSOR_GLUE_API PyTypeObject* coroutine_type();
void initialize_coroutine_type();

}  // namespace sensor::glue

// Lets a pybind11 binding return a Coro; the runtime's test module binds that way, modules bind through fastcall.hpp.
namespace pybind11::detail {

template <>
struct type_caster<sensor::glue::Coro> {
  PYBIND11_TYPE_CASTER(sensor::glue::Coro, const_name("collections.abc.Coroutine"));
  bool load(handle, bool) { return false; }
  static handle cast(sensor::glue::Coro&& coro, return_value_policy, handle) {
    return std::move(coro).to_python().release();
  }
};

}  // namespace pybind11::detail
