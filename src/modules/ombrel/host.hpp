// What the profile takes from the host's modules and the SDK's, looked up once
// under the GIL at the first use, never by a static initialised from Python.
#pragma once

#include "pyglue/imported.hpp"

namespace sensor::ombrel {

inline constinit glue::Imported g_asyncio{"asyncio"};
inline constinit glue::Imported g_mossun{"sensor.mossun"};
inline constinit glue::Imported g_ketril{"sensor.ketril", "Ketril"};
inline constinit glue::Imported g_brisel{"sensor.brisel"};
inline constinit glue::Imported g_lumet{"sensor.drovik", "Lumet"};

}  // namespace sensor::ombrel
