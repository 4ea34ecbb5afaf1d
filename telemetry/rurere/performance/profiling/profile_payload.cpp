/*
 * Assembles one profile payload from collected samples, or gives up and reports the profile as
 * lost when too few samples remain. Sample counts are checked before and after cutting to the
 * window, and only then are the JSON sections built. Optional sections are left out when they have
 * no content.
 */
#include "telemetry/rurere/performance/profiling/profile_payload.h"

#include <cstdlib>

#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/core/rurere_id.h"
#include "telemetry/rurere/device/device_info.h"

namespace rurere {

namespace {

// The first variable that is set and not empty wins, with LC_ALL ahead of the others, as in POSIX.
// Encoding and modifier are cut off: "de_DE.UTF-8@euro" becomes "de_DE".
std::string localeIdentifier() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      std::string text(value);
      if (const auto dot = text.find_first_of(".@"); dot != std::string::npos) text.resize(dot);
      return text;
    }
  }
  return "en_US_POSIX";
}

}  // namespace

std::optional<nlohmann::json> serialized_profile_payload(
    const RurereProfilingData& data, std::uint64_t start, std::uint64_t end,
    const std::string& truncationReason, const nlohmann::json& metrics,
    const nlohmann::json& debugImages, const RurereProfilePayloadContext& context) {
  // Each early return below calls this exactly once; the callback may be unset.
  const auto lost = [&] {
    if (context.recordLostProfile) context.recordLostProfile();
  };
  if (data.samples.size() < 2) {
    RURERE_LOG_DEBUG("Not enough samples in profile");
    lost();
    return std::nullopt;
  }
  const auto sliced = slice_samples_to_window(data.samples, start, end);
  // The whole recording may hold enough samples while the window does not: with 50 samples and one
  // inside the window, the profile is still dropped.
  if (!sliced || sliced->size() < 2) {
    RURERE_LOG_DEBUG("Not enough samples in profile during the transaction");
    lost();
    return std::nullopt;
  }
  nlohmann::json samples = serialized_profile_samples(*sliced, start);
  nlohmann::json payload = nlohmann::json::object();
  // Only the samples are cut to the window; stacks, frames and thread metadata go in whole,
  // including entries that no remaining sample uses.
  payload["profile"] = {{"samples", std::move(samples)},
                        {"stacks", data.stacks},
                        {"frames", data.frames},
                        {"thread_metadata", data.threadMetadata}};
  payload["version"] = "1";
  if (debugImages.is_array() && !debugImages.empty()) {
    payload["debug_meta"] = {{"images", debugImages}};
  }
  payload["os"] = {
      {"name", os_name()}, {"version", os_version_string()}, {"build_number", os_build_number()}};
  // On a simulator the simulated model is preferred; if it is not known, the device model name is
  // used instead.
  const auto simulatorModel = is_simulator() ? simulator_model_identifier() : std::nullopt;
  payload["device"] = {{"architecture", cpu_architecture_name()},
                       {"is_emulator", is_simulator()},
                       {"locale", localeIdentifier()},
                       {"manufacturer", "Apple"},
                       {"model", simulatorModel ? *simulatorModel : device_model_name()}};
  payload["profile_id"] = RurereId().rurereIdString();
  payload["truncation_reason"] = truncationReason;
  if (context.environment) payload["environment"] = *context.environment;
  if (context.release) payload["release"] = *context.release;
  if (metrics.is_object() && !metrics.empty()) payload["measurements"] = metrics;
  return payload;
}

}  // namespace rurere
