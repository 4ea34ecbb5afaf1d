// RurereSpanContext: the identity of a span (trace id, span id, parent,
// sampling decision, operation, description, origin). Everything but the
// origin is fixed at creation; the origin is guarded so any thread may read
// or change it.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/value.h"
#include "telemetry/rurere/core/rurere_id.h"
#include "telemetry/rurere/performance/sample_decision.h"
#include "telemetry/rurere/performance/span_id.h"

namespace rurere {

inline constexpr const char* kRurereSpanOriginManual = "manual";

class RurereSpanContext {
 public:
  // Fresh trace and span ids, no parent, no description, origin "manual".
  explicit RurereSpanContext(std::string operation,
                             RurereSampleDecision sampled = RurereSampleDecision::undecided);
  // Fresh trace and span ids, no parent, no description.
  RurereSpanContext(std::string operation, std::string origin, RurereSampleDecision sampled);
  RurereSpanContext(RurereId traceId, RurereSpanId spanId, std::optional<RurereSpanId> parentId,
                    std::string operation, std::optional<std::string> spanDescription,
                    std::string origin, RurereSampleDecision sampled);
  virtual ~RurereSpanContext() = default;
  RurereSpanContext(const RurereSpanContext& other);
  RurereSpanContext& operator=(const RurereSpanContext&) = delete;

  const RurereId& traceId() const { return traceId_; }
  const RurereSpanId& spanId() const { return spanId_; }
  const std::optional<RurereSpanId>& parentSpanId() const { return parentSpanId_; }
  RurereSampleDecision sampled() const { return sampled_; }
  const std::string& operation() const { return operation_; }
  const std::optional<std::string>& spanDescription() const { return spanDescription_; }
  std::string origin() const;
  void setOrigin(std::string origin);

  // "type": "trace", "span_id", "trace_id", "op", "origin"; "sampled" when
  // decided, "description" and "parent_span_id" when present.
  virtual platform::ValueDictionary serialize() const;

 protected:
  // Subclasses change the decision before anyone else can see the context.
  void setSampledAtCreation(RurereSampleDecision sampled) { sampled_ = sampled; }

 private:
  RurereId traceId_;
  RurereSpanId spanId_;
  std::optional<RurereSpanId> parentSpanId_;
  RurereSampleDecision sampled_;
  std::string operation_;
  std::optional<std::string> spanDescription_;
  mutable std::mutex originMutex_;
  std::string origin_;
};

}  // namespace rurere
