/*
 * Builds, copies and serializes the identity from which spans are started. The two shorter
 * constructors fill in defaults and delegate to the full one, which stores the fields and logs
 * them. Only the origin can change afterwards through the public interface, so it alone is read
 * and written under a mutex.
 */
#include "telemetry/rurere/performance/span_context.h"

#include "telemetry/rurere/core/log.h"

namespace rurere {

RurereSpanContext::RurereSpanContext(std::string operation, RurereSampleDecision sampled)
    : RurereSpanContext(std::move(operation), kRurereSpanOriginManual, sampled) {}

// The trace id and the span id are generated separately, so the span id is not a prefix of the
// trace id.
RurereSpanContext::RurereSpanContext(std::string operation, std::string origin,
                                     RurereSampleDecision sampled)
    : RurereSpanContext(RurereId(), RurereSpanId(), std::nullopt, std::move(operation),
                        std::nullopt, std::move(origin), sampled) {}

RurereSpanContext::RurereSpanContext(RurereId traceId, RurereSpanId spanId,
                                     std::optional<RurereSpanId> parentId, std::string operation,
                                     std::optional<std::string> spanDescription, std::string origin,
                                     RurereSampleDecision sampled)
    : traceId_(traceId),
      spanId_(std::move(spanId)),
      parentSpanId_(std::move(parentId)),
      sampled_(sampled),
      operation_(std::move(operation)),
      spanDescription_(std::move(spanDescription)),
      origin_(std::move(origin)) {
  // Reads the members, not the parameters: the strings have been moved from by now and could log
  // as empty.
  RURERE_LOG_DEBUG("Created span context with trace ID " + traceId_.rurereIdString() +
                   "; span ID " + spanId_.value() + "; parent span ID " +
                   (parentSpanId_ ? parentSpanId_->value() : std::string("(null)")) +
                   "; operation " + operation_);
}

// Written out because a mutex cannot be copied; the copy gets its own. The source's origin is read
// through its locking getter, as another thread may be changing it.
RurereSpanContext::RurereSpanContext(const RurereSpanContext& other)
    : traceId_(other.traceId_),
      spanId_(other.spanId_),
      parentSpanId_(other.parentSpanId_),
      sampled_(other.sampled_),
      operation_(other.operation_),
      spanDescription_(other.spanDescription_),
      origin_(other.origin()) {}

std::string RurereSpanContext::origin() const {
  // Returns a copy made under the lock, since a reference could be read while setOrigin replaces
  // the string.
  const std::lock_guard lock(originMutex_);
  return origin_;
}

void RurereSpanContext::setOrigin(std::string origin) {
  const std::lock_guard lock(originMutex_);
  origin_ = std::move(origin);
}

platform::ValueDictionary RurereSpanContext::serialize() const {
  platform::ValueDictionary out;
  out.set("type", "trace");
  out.set("span_id", spanId_.value());
  out.set("trace_id", traceId_.rurereIdString());
  out.set("op", operation_);
  // Uses the getter for its lock; the other fields are read directly because they no longer
  // change.
  out.set("origin", origin());
  if (const auto sampled = sample_decision_value(sampled_)) out.set("sampled", *sampled);
  if (spanDescription_) out.set("description", *spanDescription_);
  if (parentSpanId_) out.set("parent_span_id", parentSpanId_->value());
  return out;
}

}  // namespace rurere
