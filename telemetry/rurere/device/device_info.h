// Facts about the machine and the operating system for event contexts:
// CPU architecture, OS name, version and build, hardware model. Plain
// functions; they never fail outward (a failed query is logged at error
// level and gives "" or a fallback text). Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/system/environment.h"

namespace rurere {

// Selects the hardware text sysctl_model_string reads.
enum class RurereModelSelector {
  product,  // the firmware's product name (DMI product_name, or the device-tree model)
  model,    // the recorder's model text (the same source with its own fallbacks)
};

// The architecture's name from the CPU subtype number the recorder
// reports ("x86_64", "arm64e", ...), else the family from cpu_type_name.
std::string cpu_architecture_name();
// The family ("x86_64", "arm64", ...) of the CPU type.
std::string cpu_type_name(std::optional<std::int32_t> subtype);
// The same from given numbers (nullopt for a failed query); the two above
// read them from the recorder.
std::string cpu_architecture_name_for(std::optional<std::int32_t> subtype,
                                      std::optional<std::int32_t> type);
std::string cpu_type_name_for(std::optional<std::int32_t> subtype,
                              std::optional<std::int32_t> type);

// The kernel's name from uname ("Linux").
std::string os_name();
// The kernel version as "major.minor.patch", the patch always present.
std::string os_version_string();
// The hardware model: the product name when known, else the model text,
// else the machine's architecture (uname machine), so it is never empty
// where uname works.
std::string device_model_name();
std::string sysctl_model_string(RurereModelSelector selector);
// The environment variable SIMULATOR_MODEL_IDENTIFIER, if set.
std::optional<std::string> simulator_model_identifier(
    const platform::system::EnvironmentLookup& environment =
        platform::system::processEnvironment());
// The kernel's build text (uname version: "#1 SMP PREEMPT_DYNAMIC Debian
// 6.1.76-1 ..."), or "" on failure.
std::string os_build_number();
constexpr bool is_simulator() {
  return false;
}

}  // namespace rurere
