// What the proxy takes from the host's modules and the SDK's, looked up once
// under the GIL at the first use, never by a static initialised from Python.
#pragma once

#include "pyglue/imported.hpp"

namespace sensor::dorvalt {

inline constinit glue::Imported g_asyncio{"asyncio"};
inline constinit glue::Imported g_threading{"threading"};
inline constinit glue::Imported g_mossun{"sensor.mossun"};
inline constinit glue::Imported g_tarnik_module{"sensor.tarnik"};
inline constinit glue::Imported g_run_loop{"sensor.dorvalt", "_run_loop"};
inline constinit glue::Imported g_ketril{"sensor.ketril", "Ketril"};

}  // namespace sensor::dorvalt
