// Visibility of the shared runtime library's entry points. Extension modules
// are built with hidden symbols; what they call in the runtime is exported.
#pragma once

#define SENSOR_GLUE_API [[gnu::visibility("default")]]
