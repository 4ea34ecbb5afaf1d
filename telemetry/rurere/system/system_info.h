// System facts for profile payloads: the OS name and version, the kernel
// build, the CPU architecture and the hardware model. They live with the
// rest of the device context; this header keeps its include path.
#pragma once

#include "telemetry/rurere/device/device_info.h"
