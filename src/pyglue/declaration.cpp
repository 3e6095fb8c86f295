#include "pyglue/declaration.hpp"

#include <deque>
#include <mutex>
#include <string>

namespace sensor::glue::declaration {

namespace {

// Docs of method tables, which the host reads for as long as the process lives.
const char* lasting(std::string text) {
  static auto* texts = new std::deque<std::string>();  // never destroyed: read until the process ends
  static std::mutex guard;
  const std::lock_guard lock(guard);
  return texts->emplace_back(std::move(text)).c_str();
}

}  // namespace

const char* documented(const char* name, Receiver receiver, std::span<const char* const> parameters, const char* doc) {
  std::string text = std::string(name) + "(";
  const char* separator = "";
  if (receiver != Receiver::None) {
    text += receiver == Receiver::Self ? "$self" : "$cls";
    separator = ", ";
  }
  for (const char* parameter : parameters) {
    text += separator;
    text += parameter;
    separator = ", ";
  }
  text += ")\n--\n\n";
  if (doc != nullptr) text += doc;
  return lasting(std::move(text));
}

py::object builtin(const PyMethodDef& row, py::handle owner, py::handle module_name) {
  // The method table must outlive the function object: it lives as long as the process.
  auto* def = new PyMethodDef(row);
  PyObject* function = PyCMethod_New(def, owner.ptr(), module_name.ptr(), nullptr);
  if (function == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(function);
}

}  // namespace sensor::glue::declaration
