// Python-side helpers shared by the module's operations: byte views of
// bytes-like arguments and the file-system form of path arguments.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace sensor::quillet {

namespace py = pybind11;

// A contiguous bytes-like object (bytes, bytearray, memoryview, ...), held
// for as long as the view lives: a bytearray cannot be resized meanwhile, so
// the bytes may be read with the GIL released.
class ByteView {
 public:
  // Nothing when `object` offers no contiguous buffer (the Python error is cleared).
  static std::optional<ByteView> of(py::handle object);

  ByteView(ByteView&& other) noexcept;
  ByteView(const ByteView&) = delete;
  ByteView& operator=(const ByteView&) = delete;
  ByteView& operator=(ByteView&&) = delete;
  ~ByteView();

  std::span<const std::uint8_t> bytes() const {
    return {static_cast<const std::uint8_t*>(buffer_.buf), static_cast<std::size_t>(buffer_.len)};
  }

 private:
  ByteView() = default;
  Py_buffer buffer_{};
  bool held_ = false;
};

// The path as the operating system takes it (os.fsencode); ValueError for an embedded NUL.
std::string file_system_path(py::handle path);

// The text of a path for a log line; characters that UTF-8 cannot carry are escaped.
std::string path_text(py::handle path);

}  // namespace sensor::quillet
