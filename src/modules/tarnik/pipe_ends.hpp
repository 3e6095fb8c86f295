// The ends of the SDK's own pipes between the application and its worker (the
// records pipe, the message lanes): made in the application, both ends
// non-blocking and closed on exec, and handed to a child being spawned end by
// end, so that it gets the ends it uses and no other.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>

namespace sensor::tarnik::pipe_ends {

namespace py = pybind11;

// A new pipe: {read end, write end}; `capacity` bytes asked of the kernel where it grants them (0: its default).
// OSError when none can be made. The GIL is held.
std::array<int, 2> make(std::size_t capacity = 0);
void close(int& fd) noexcept;

// What a child being spawned gets of `fd`, the end of `owner`; RuntimeError when no child is being spawned. The
// GIL is held.
py::object for_child(py::handle owner, int fd);
// The descriptor of an end that for_child gave, in the child. The GIL is held.
int in_child(py::handle end);

// OSError for `error`, or for a pipe that ended in the middle of a frame (`error` 0).
[[noreturn]] void raise_broken(int error, const char* pipe);
// ValueError: `pipe`'s `end` is closed.
[[noreturn]] void raise_closed(const char* pipe, const char* end);

}  // namespace sensor::tarnik::pipe_ends
