// Turns a profiler's collected data into the "profile" payload: the samples
// cut to a time window on the raw uptime clock, the whole frame and stack
// tables, device and OS facts, release and metric readings. Plain functions;
// any thread (they work on copies, never on a live state).
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/rurere/performance/profiling/profile_samples.h"
#include "telemetry/rurere/performance/profiling/profiler_state.h"

namespace rurere {

// What the payload takes from outside the profiler: the SDK's release and
// environment, and where a profile dropped for lack of samples is counted.
struct RurereProfilePayloadContext {
  std::optional<std::string> environment;
  std::optional<std::string> release;
  // Called once per dropped profile (category profile, reason event_processor).
  std::function<void()> recordLostProfile;
};

// None (and one lost profile recorded) when fewer than two samples fall into
// the window.
std::optional<nlohmann::json> serialized_profile_payload(
    const RurereProfilingData& data, std::uint64_t start, std::uint64_t end,
    const std::string& truncationReason, const nlohmann::json& metrics,
    const nlohmann::json& debugImages, const RurereProfilePayloadContext& context);

}  // namespace rurere
