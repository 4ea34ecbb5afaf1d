/*
 * Joins trace id, span id and, once decided, the sampling digit into one header text.
 */
#include "telemetry/rurere/performance/trace_header.h"

namespace rurere {

std::string RurereTraceHeader::value() const {
  std::string text = traceId_.rurereIdString() + "-" + spanId_.value();
  if (const auto sampled = sample_decision_value(sampled_)) text += *sampled ? "-1" : "-0";
  return text;
}

}  // namespace rurere
