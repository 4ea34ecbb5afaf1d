// The status a span ends with, and its wire name.
#pragma once

#include <cstdint>
#include <string_view>

namespace rurere {

enum class RurereSpanStatus : std::int64_t {
  undefined = 0,
  ok = 1,
  deadlineExceeded = 2,
  unauthenticated = 3,
  permissionDenied = 4,
  notFound = 5,
  resourceExhausted = 6,
  invalidArgument = 7,
  unimplemented = 8,
  unavailable = 9,
  internalError = 10,
  unknownError = 11,
  cancelled = 12,
  alreadyExists = 13,
  failedPrecondition = 14,
  aborted = 15,
  outOfRange = 16,
  dataLoss = 17,
};

// "ok" ... "data_loss" for 1 to 17; "undefined" for 0 and any value outside
// the table (a status read from elsewhere may hold one).
std::string_view span_status_name(RurereSpanStatus status);

}  // namespace rurere
