#include "pipe_ends.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "pyglue/arguments.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/imported.hpp"

namespace sensor::tarnik::pipe_ends {

namespace {

constinit glue::Imported g_assert_spawning{"multiprocessing.context", "assert_spawning"};
constinit glue::Imported g_dup_fd{"multiprocessing.reduction", "DupFd"};

}  // namespace

std::array<int, 2> make(std::size_t capacity) {
  std::array<int, 2> ends{-1, -1};
  if (::pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) != 0) glue::raise_os_error(errno, py::handle());
  // A kernel that grants less keeps its default: the lane is then full sooner, never wrong.
  if (capacity > 0) ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(capacity));
  return ends;
}

void close(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

py::object for_child(py::handle owner, int fd) {
  glue::call(g_assert_spawning.get(), owner);
  return glue::call(g_dup_fd.get(), fd);
}

int in_child(py::handle end) {
  const int fd = glue::host_int(glue::call_method(end, "detach"), "fd").cast<int>();
  // Non-blocking, and for this process alone: a child it spawns is given the ends it needs.
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    glue::raise_os_error(errno, py::handle());
  }
  return fd;
}

void raise_broken(int error, const char* pipe) {
  if (error == 0) glue::raise_error(PyExc_OSError, std::string(pipe) + " ended in the middle of a frame");
  glue::raise_os_error(error, py::handle());
}

void raise_closed(const char* pipe, const char* end) {
  glue::raise_error(PyExc_ValueError, std::string(pipe) + "'s " + end + " is closed");
}

}  // namespace sensor::tarnik::pipe_ends
