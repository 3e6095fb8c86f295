// A session's making and what every part reads of its profiles.
#include <memory>

#include "controller.hpp"
#include "host.hpp"
#include "pyglue/exit_safe.hpp"

namespace sensor::pravenor {

// Makes a session with a new proxy and a device-found callback pool, and lists the profiles whose
// device state is Connected or Ready, in the registry snapshot's order.
std::shared_ptr<Session> make_session() {
  auto session = std::make_shared<Session>();
  session->proxy = glue::call(g_proxy_class.get());
  session->found_callbacks = std::make_unique<callbacks::CallbackPool>(kTag, core::profile::device_found_lane());
  return session;
}

// States are compared by identity with the two members, so any other state, None included, counts
// as not linked.
bool is_linked(const py::object& profile) {
  const py::object state = glue::get_attribute(profile, "deviceState");
  return state.is(glue::get_attribute(g_device_state.get(), "Connected")) ||
         state.is(glue::get_attribute(g_device_state.get(), "Ready"));
}

std::vector<py::object> connected_profiles(const Session& session) {
  std::vector<py::object> profiles;
  for (const auto& [mac, profile] : session.registry.snapshot()->ordered) {
    if (is_linked(profile)) profiles.push_back(profile);
  }
  return profiles;
}

}  // namespace sensor::pravenor
