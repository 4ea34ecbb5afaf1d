// RurereTransaction: the event a finished tracer becomes, with its finished
// child spans. Filled and serialized by the capturing thread, like any event.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "telemetry/rurere/core/event.h"
#include "telemetry/rurere/performance/span.h"

namespace rurere {

class RurereTracer;

class RurereTransaction final : public RurereEvent {
 public:
  // Timestamps are the tracer's; type "transaction".
  RurereTransaction(std::shared_ptr<RurereTracer> trace,
                    std::vector<std::shared_ptr<RurereSpan>> children);

  // The event's keys plus "spans", "contexts"."trace", "tags", "extra",
  // "measurements", "transaction" and "transaction_info".
  platform::ValueDictionary serialize() const override;

  std::shared_ptr<RurereTracer> trace;
  std::vector<std::string> viewNames;
  std::vector<std::shared_ptr<RurereSpan>> spans;
};

}  // namespace rurere
