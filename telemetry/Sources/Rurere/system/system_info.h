// System facts for profile payloads: the OS name and version, the kernel
// build, the CPU architecture and the hardware model. Read on each call;
// thread-safe.
#pragma once

#include <optional>
#include <string>

#include "platform/system/environment.h"

namespace rurere {

// The kernel's name ("Linux").
std::string os_name();
// The kernel version as "major.minor.patch".
std::string os_version_string();
// The kernel's build text (uname version).
std::string os_build_number();
// The CPU architecture ("x86_64", "aarch64").
std::string cpu_architecture_name();
// There are no simulators here.
constexpr bool is_simulator() {
  return false;
}
// "SIMULATOR_MODEL_IDENTIFIER" from the environment, when set.
std::optional<std::string> simulator_model_identifier(
    const platform::system::EnvironmentLookup& environment =
        platform::system::processEnvironment());
// The hardware product name from the firmware tables, else the architecture.
std::string device_model_name();

}  // namespace rurere
