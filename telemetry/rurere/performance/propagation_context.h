// RurerePropagationContext: the trace identity the scope keeps while no
// transaction runs. Not synchronised: the scope changes it under its lock.
#pragma once

#include "platform/foundation/value.h"
#include "telemetry/rurere/core/rurere_id.h"
#include "telemetry/rurere/performance/span_id.h"
#include "telemetry/rurere/performance/trace_header.h"

namespace rurere {

class RurerePropagationContext final {
 public:
  // Fresh trace and span ids.
  RurerePropagationContext() = default;

  // Decision no: the value always ends in "-0".
  RurereTraceHeader traceHeader() const {
    return RurereTraceHeader(traceId, spanId, RurereSampleDecision::no);
  }
  // {"trace_id", "span_id"}: the "trace" context of events sent meanwhile.
  platform::ValueDictionary traceContextForEvent() const {
    return platform::ValueDictionary{{"trace_id", traceId.rurereIdString()},
                                     {"span_id", spanId.value()}};
  }

  RurereId traceId;
  RurereSpanId spanId;
};

}  // namespace rurere
