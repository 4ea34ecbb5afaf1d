// RurereTraceHeader: the value of the outgoing "rurere-trace" request header.
// Immutable; any thread.
#pragma once

#include <string>

#include "telemetry/rurere/core/rurere_id.h"
#include "telemetry/rurere/performance/sample_decision.h"
#include "telemetry/rurere/performance/span_id.h"

namespace rurere {

class RurereTraceHeader final {
 public:
  RurereTraceHeader(RurereId traceId, RurereSpanId spanId, RurereSampleDecision sampled)
      : traceId_(traceId), spanId_(std::move(spanId)), sampled_(sampled) {}

  const RurereId& traceId() const { return traceId_; }
  const RurereSpanId& spanId() const { return spanId_; }
  RurereSampleDecision sampled() const { return sampled_; }

  // "<trace id>-<span id>-1" (yes), "...-0" (no), "<trace id>-<span id>"
  // (undecided).
  std::string value() const;

 private:
  RurereId traceId_;
  RurereSpanId spanId_;
  RurereSampleDecision sampled_;
};

}  // namespace rurere
