/*
 * Answers each question from the platform layer's OS and hardware queries, keeping no copy of its
 * own.
 */
#include "telemetry/Sources/Rurere/system/system_info.h"

#include "platform/system/hardware.h"
#include "platform/system/os_info.h"

namespace rurere {

std::string os_name() {
  return platform::system::operatingSystemInfo().kernelName;
}

std::string os_version_string() {
  return platform::system::operatingSystemInfo().version.toString();
}

// Takes kernelVersion, the build text, and not the numeric version that os_version_string formats.
std::string os_build_number() {
  return platform::system::operatingSystemInfo().kernelVersion;
}

std::string cpu_architecture_name() {
  return platform::system::operatingSystemInfo().machine;
}

std::optional<std::string> simulator_model_identifier(
    const platform::system::EnvironmentLookup& environment) {
  return environment("SIMULATOR_MODEL_IDENTIFIER");
}

std::string device_model_name() {
  const auto model = platform::system::hardwareModel();
  // Firmware may supply no product name; the architecture then stands in, so the two can be equal.
  return model.productName.empty() ? cpu_architecture_name() : model.productName;
}

}  // namespace rurere
