// What the controller takes from the host's modules and the SDK's, looked up
// once under the GIL at the first use, never by a static initialised from Python.
#pragma once

#include "pyglue/imported.hpp"

namespace sensor::pravenor {

inline constinit glue::Imported g_asyncio{"asyncio"};
inline constinit glue::Imported g_setattr{"builtins", "setattr"};
inline constinit glue::Imported g_threading{"threading"};
inline constinit glue::Imported g_mossun{"sensor.mossun"};
inline constinit glue::Imported g_ketril{"sensor.ketril", "Ketril"};
inline constinit glue::Imported g_proxy_class{"sensor.dorvalt", "Dorvalt"};
inline constinit glue::Imported g_ble_device{"sensor.brisel", "BLEDevice"};
inline constinit glue::Imported g_abspath{"os.path", "abspath"};
inline constinit glue::Imported g_quillet{"sensor.quillet"};
inline constinit glue::Imported g_tarnik{"sensor.tarnik"};
inline constinit glue::Imported g_device_state{"sensor.brisel", "DeviceStateEx"};
// The profile's module is looked up at the first profile, not at import.
inline constinit glue::Imported g_profile_module{"sensor.ombrel"};

}  // namespace sensor::pravenor
