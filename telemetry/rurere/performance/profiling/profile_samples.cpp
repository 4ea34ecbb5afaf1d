/*
 * Cuts a sample list to a time window, turns samples into JSON and names a truncation reason. The
 * slice scans from the front for the first sample at or after start and from the back for the last
 * at or before end, then copies what lies between, so it depends on ascending timestamps. When
 * either scan finds nothing, the window and the outermost timestamps go to the debug log. The
 * serialiser measures elapsed time from the start it is given.
 */
#include "telemetry/rurere/performance/profiling/profile_samples.h"

#include "telemetry/rurere/core/log.h"

namespace rurere {
namespace {

void logMiss(const std::vector<RurereSample>& samples, bool missingStart, std::uint64_t start,
             std::uint64_t end) {
  if (samples.empty()) {
    RURERE_LOG_WARNING("Should not have attempted to slice an empty array.");
    return;
  }
  // Returns before the long message is put together when debug logging is off.
  if (!RurereLog::willLogAtLevel(RurereEventLevel::debug)) return;
  const std::uint64_t first = samples.front().absoluteTimestamp;
  const std::uint64_t last = samples.back().absoluteTimestamp;
  // The unsigned difference wraps for a sample taken before start, and the signed cast turns it
  // back into a negative offset: start 100 and sample 70 log as -30.
  const auto relative = [start](std::uint64_t t) {
    return std::to_string(static_cast<std::int64_t>(t - start));
  };
  RURERE_LOG_DEBUG(
      "[slice " + std::string(missingStart ? "start" : "end") + "] Could not find any" +
      (missingStart ? "" : " other") +
      " sample taken during the transaction (first sample taken at: " + std::to_string(first) +
      "; last: " + std::to_string(last) + "; transaction start: " + std::to_string(start) +
      "; end: " + std::to_string(end) + "; first sample relative to transaction start: " +
      relative(first) + "; last: " + relative(last) + ").");
}

}  // namespace

std::optional<std::vector<RurereSample>> slice_samples_to_window(
    const std::vector<RurereSample>& samples, std::uint64_t start, std::uint64_t end) {
  if (samples.empty()) return std::nullopt;
  RURERE_LOG_DEBUG("Finding relevant samples from " + std::to_string(samples.size()) + " total.");
  // Both ends count as inside: samples at 10, 20, 30, 40 and 50 with the window [20, 40] give
  // first 1 and afterLast 4, so three samples are copied.
  std::size_t first = 0;
  while (first < samples.size() && samples[first].absoluteTimestamp < start) ++first;
  if (first == samples.size()) {
    logMiss(samples, true, start, end);
    return std::nullopt;
  }
  RURERE_LOG_DEBUG("Found first slice sample at index " + std::to_string(first));
  std::size_t afterLast = samples.size();
  while (afterLast > 0 && samples[afterLast - 1].absoluteTimestamp > end) --afterLast;
  if (afterLast == 0) {
    logMiss(samples, false, start, end);
    return std::nullopt;
  }
  RURERE_LOG_DEBUG("Found last slice sample at index " + std::to_string(afterLast - 1));
  // Samples at 10 and 50 with the window [20, 40] give first 1 and afterLast 1. The check also
  // keeps an inverted iterator range away from the vector constructor.
  if (afterLast <= first) return std::vector<RurereSample>{};
  return std::vector<RurereSample>(samples.begin() + static_cast<std::ptrdiff_t>(first),
                                   samples.begin() + static_cast<std::ptrdiff_t>(afterLast));
}

nlohmann::json serialized_profile_samples(const std::vector<RurereSample>& samples,
                                          std::uint64_t start) {
  nlohmann::json serialized = nlohmann::json::array();
  for (const auto& sample : samples) {
    // This has to come before the subtraction below: the types are unsigned, so a sample one
    // nanosecond early would wrap to a huge elapsed time.
    if (sample.absoluteTimestamp < start) {
      RURERE_LOG_WARNING("Filtered sample not chronological with transaction.");
      continue;
    }
    nlohmann::json entry = {
        {"elapsed_since_start_ns", std::to_string(sample.absoluteTimestamp - start)},
        {"thread_id", std::to_string(sample.threadID)},
        {"stack_id", sample.stackIndex}};
    if (sample.queueAddress) entry["queue_address"] = *sample.queueAddress;
    serialized.push_back(std::move(entry));
  }
  return serialized;
}

// The caller casts RurereProfilerTruncationReason to int, so the enum's values and these cases
// must change together.
std::string truncation_reason_name(int reason) {
  switch (reason) {
    case 1:
      return "timeout";
    case 2:
      return "backgrounded";
    default:
      return "normal";
  }
}

}  // namespace rurere
