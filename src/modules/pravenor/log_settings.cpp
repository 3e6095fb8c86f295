// Log settings: thin pass-throughs to the logging facade of this process; a
// change of the main log file is also sent to a running worker, so that both
// processes write one file. The debug switch and the controller log stay here.
#include <string>

#include "controller.hpp"
#include "host.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/guarded_step.hpp"
#include "pyglue/sdk_log.hpp"
#include "pyglue/texts.hpp"

namespace sensor::pravenor {

namespace {

// An omitted argument (null) is none.
py::object path_argument(py::handle path) {
  if (!path) return py::none();
  const auto checked = glue::str_or_none(path, "path");
  return checked ? py::object(*checked) : py::object(py::none());
}

// An omitted argument (null) is true.
bool enabled_argument(py::handle enabled) { return !enabled || glue::truth(enabled); }

void sync_log_path(PyObject* self) {
  const std::shared_ptr<Session> session = session_of(self);
  if (!session->proxy_started.load()) return;
  glue::guarded_step(kTag, "sync log path to subprocess failed", [&] {
    const py::object current = glue::call_method(g_ketril.get(), "get_log_path");
    const auto text = glue::exact_text(current);
    py::dict command;
    command["type"] = "set_log_path";
    command["path"] = text ? py::str(current) : py::str("");
    glue::call_method(session->proxy, "send_command", command);
  });
}

}  // namespace

py::object method_set_debug_enabled(PyObject*, glue::Arguments<1> arguments) {
  const auto [enabled] = arguments;
  glue::call_method(g_ketril.get(), "set_debug_enabled", py::bool_(glue::truth(enabled)));
  return py::none();
}

py::object method_set_log_path(PyObject* self, glue::Arguments<1> arguments) {
  const auto [path] = arguments;
  glue::call_method(g_ketril.get(), "set_log_path", path_argument(path));
  sync_log_path(self);
  return py::none();
}

py::object method_enable_file_log(PyObject* self, glue::Arguments<1> arguments) {
  const auto [enabled] = arguments;
  glue::call_method(g_ketril.get(), "enable_file_log", py::bool_(enabled_argument(enabled)));
  sync_log_path(self);
  return py::none();
}

py::object method_set_controller_log_path(PyObject*, glue::Arguments<1> arguments) {
  const auto [path] = arguments;
  glue::call_method(g_ketril.get(), "set_controller_log_path", path_argument(path));
  return py::none();
}

py::object method_enable_controller_log(PyObject*, glue::Arguments<1> arguments) {
  const auto [enabled] = arguments;
  glue::call_method(g_ketril.get(), "enable_controller_log", py::bool_(enabled_argument(enabled)));
  return py::none();
}

py::object method_sync_log_path(PyObject* self) {
  sync_log_path(self);
  return py::none();
}

}  // namespace sensor::pravenor
