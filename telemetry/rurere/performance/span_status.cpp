/*
 * Maps a span status to its wire name by using the enum's number as an index into a fixed table,
 * with one shared fallback for numbers that have no entry.
 */
#include "telemetry/rurere/performance/span_status.h"

#include <array>

namespace rurere {

std::string_view span_status_name(RurereSpanStatus status) {
  // Order matters: the name at index n belongs to status n + 1. A new status needs its name at the
  // matching place, and the array's size is also the upper bound checked below.
  static constexpr std::array<std::string_view, 17> kNames = {"ok",
                                                              "deadline_exceeded",
                                                              "unauthenticated",
                                                              "permission_denied",
                                                              "not_found",
                                                              "resource_exhausted",
                                                              "invalid_argument",
                                                              "unimplemented",
                                                              "unavailable",
                                                              "internal_error",
                                                              "unknown_error",
                                                              "cancelled",
                                                              "already_exists",
                                                              "failed_precondition",
                                                              "aborted",
                                                              "out_of_range",
                                                              "data_loss"};
  const auto raw = static_cast<std::int64_t>(status);
  // Checked on the signed number before the subtraction, so 0, -1 and 18 end here and cannot
  // become an index.
  if (raw < 1 || raw > static_cast<std::int64_t>(kNames.size())) return "undefined";
  return kNames[static_cast<std::size_t>(raw - 1)];
}

}  // namespace rurere
