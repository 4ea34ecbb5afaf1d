// Cutting a profile's samples to a transaction's time window and writing
// them as the payload's "samples". Plain functions; any thread (they work
// on copies).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/rurere/performance/profiling/profiler_state.h"

namespace rurere {

// The contiguous run of samples stamped within [start, end] (samples arrive
// in time order); nullopt when the list is empty or no sample lies at or
// after start, or none at or before end. The run may be empty when the
// window falls between two samples.
std::optional<std::vector<RurereSample>> slice_samples_to_window(
    const std::vector<RurereSample>& samples, std::uint64_t start, std::uint64_t end);

// Each sample as {"elapsed_since_start_ns", "thread_id", "stack_id"} (and
// "queue_address" when it has one); samples stamped before start are left
// out with a warning.
nlohmann::json serialized_profile_samples(const std::vector<RurereSample>& samples,
                                          std::uint64_t start);

// 1 -> "timeout", 2 -> "backgrounded", anything else -> "normal".
std::string truncation_reason_name(int reason);

}  // namespace rurere
