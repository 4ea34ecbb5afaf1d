/*
 * Holds the name, the sampling inputs and the creating thread of a transaction. The constructors
 * that take a name all end in the designated one, which runs commonInit(); copying skips that step
 * and keeps the source's thread. The parent's decision and the sample rate can change after
 * creation, so their accessors share one mutex.
 */
#include "telemetry/rurere/performance/transaction_context.h"

#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/performance/span_thread.h"

namespace rurere {

std::string_view string_for_name_source(RurereTransactionNameSource source) {
  // A number outside the enum matches no case and reaches the final return, just as custom does.
  switch (source) {
    case RurereTransactionNameSource::url:
      return "url";
    case RurereTransactionNameSource::route:
      return "route";
    case RurereTransactionNameSource::view:
      return "view";
    case RurereTransactionNameSource::component:
      return "component";
    case RurereTransactionNameSource::task:
      return "task";
    case RurereTransactionNameSource::custom:
      break;
  }
  return "custom";
}

RurereTransactionContext::RurereTransactionContext(std::string name, std::string operation,
                                                   RurereSampleDecision sampled)
    : RurereTransactionContext(std::move(name), RurereTransactionNameSource::custom,
                               std::move(operation), kRurereSpanOriginManual, sampled) {}

// The decision passed here is the parent's, whereas the shorter constructor above takes the
// transaction's own. This context's own decision starts undecided.
RurereTransactionContext::RurereTransactionContext(std::string name, std::string operation,
                                                   RurereId traceId, RurereSpanId spanId,
                                                   std::optional<RurereSpanId> parentSpanId,
                                                   RurereSampleDecision parentSampled)
    : RurereTransactionContext(std::move(name), RurereTransactionNameSource::custom,
                               std::move(operation), kRurereSpanOriginManual, traceId,
                               std::move(spanId), std::move(parentSpanId),
                               RurereSampleDecision::undecided, parentSampled) {}

// The ids are generated anew on each call, so two contexts made with the same arguments belong to
// different traces.
RurereTransactionContext::RurereTransactionContext(std::string name,
                                                   RurereTransactionNameSource nameSource,
                                                   std::string operation, std::string origin,
                                                   RurereSampleDecision sampled)
    : RurereTransactionContext(std::move(name), nameSource, std::move(operation), std::move(origin),
                               RurereId(), RurereSpanId(), std::nullopt, sampled,
                               RurereSampleDecision::undecided) {}

RurereTransactionContext::RurereTransactionContext(std::string name,
                                                   RurereTransactionNameSource nameSource,
                                                   std::string operation, std::string origin,
                                                   RurereId traceId, RurereSpanId spanId,
                                                   std::optional<RurereSpanId> parentSpanId,
                                                   RurereSampleDecision sampled,
                                                   RurereSampleDecision parentSampled)
    : RurereSpanContext(traceId, std::move(spanId), std::move(parentSpanId), std::move(operation),
                        std::nullopt, std::move(origin), sampled),
      name_(std::move(name)),
      nameSource_(nameSource),
      parentSampled_(parentSampled) {
  // Runs in the body, after name_ is set, because the log line reads it.
  commonInit();
}

// Copies everything first and then overwrites the one decision, so the ids, the sample rate and
// the parent's decision carry over from the other context.
RurereTransactionContext::RurereTransactionContext(const RurereTransactionContext& other,
                                                   RurereSampleDecision sampled)
    : RurereTransactionContext(other) {
  setSampledAtCreation(sampled);
}

// Written out by hand because a mutex cannot be copied; the new context gets its own. A field
// added to the class must be added here too, or copies would hold its default. The two guarded
// values are read through the other context's locking getters, as another thread may be changing
// them.
RurereTransactionContext::RurereTransactionContext(const RurereTransactionContext& other)
    : RurereSpanContext(other),
      forNextAppLaunch_(other.forNextAppLaunch_),
      name_(other.name_),
      nameSource_(other.nameSource_),
      parentSampled_(other.parentSampled()),
      sampleRate_(other.sampleRate()),
      threadInfo_(other.threadInfo_) {}

// Records the thread that runs the constructor, so the context has to be made on the thread it
// should report.
void RurereTransactionContext::commonInit() {
  threadInfo_ =
      std::make_shared<const RurereThread>(static_cast<std::int64_t>(current_span_thread_id()));
  RURERE_LOG_DEBUG("Created transaction context with name " + name_);
}

// Returns a copy made under the lock, so the caller never holds a reference to the guarded field.
RurereSampleDecision RurereTransactionContext::parentSampled() const {
  const std::lock_guard lock(mutex_);
  return parentSampled_;
}

void RurereTransactionContext::setParentSampled(RurereSampleDecision decision) {
  const std::lock_guard lock(mutex_);
  parentSampled_ = decision;
}

std::optional<double> RurereTransactionContext::sampleRate() const {
  const std::lock_guard lock(mutex_);
  return sampleRate_;
}

// An empty optional clears the rate, after which sampleRate() reports none.
void RurereTransactionContext::setSampleRate(std::optional<double> rate) {
  const std::lock_guard lock(mutex_);
  sampleRate_ = rate;
}

}  // namespace rurere
