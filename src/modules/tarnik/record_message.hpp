// The names of a record's message as a data loop publishes it, {"type":
// "drovik", "device_mac", "data", then "stream" when tagged}: made and hashed
// once, so that a message is built by identity and recognised by it.
#pragma once

#include "pyglue/name.hpp"

namespace sensor::tarnik::record_message {

inline constinit glue::Name type{"type"};
inline constinit glue::Name kind{"drovik"};
inline constinit glue::Name mac{"device_mac"};
inline constinit glue::Name data{"data"};
inline constinit glue::Name stream{"stream"};

}  // namespace sensor::tarnik::record_message
