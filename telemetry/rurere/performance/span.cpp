/*
 * Implements the recording span and its no-op counterpart. A span copies its identity from a
 * context, collects data, tags and state under three separate mutexes, and on finish stamps its
 * end time and reports to its tracer, which it holds only weakly. Children and measurements also
 * go through that tracer, so they depend on it still being alive. Serialization reads each group
 * under its own lock and assembles the result from copies. The no-op span overrides these
 * operations so that one shared instance can serve every caller.
 */
#include "telemetry/rurere/performance/span.h"

#include "platform/runtime/no_destructor.h"
#include "telemetry/rurere/core/date_util.h"
#include "telemetry/rurere/core/event.h"
#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/core/sanitize.h"
#include "telemetry/rurere/core/shared_date_provider.h"
#include "telemetry/rurere/metrics/local_metrics_aggregator.h"
#include "telemetry/rurere/performance/span_thread.h"
#include "telemetry/rurere/performance/tracer.h"

namespace rurere {

// Records the thread that creates the span, which may differ from the one that finishes it. No
// lock is needed, since no other thread can hold the span yet.
RurereSpan::RurereSpan(const RurereSpanContext& context) : RurereSpan(NoThreadData{}, context) {
  data_.set("thread.id", current_span_thread_id());
  data_.set("thread.name", current_span_thread_name());
}

RurereSpan::RurereSpan(const std::weak_ptr<RurereTracer>& tracer, const RurereSpanContext& context)
    : RurereSpan(context) {
  // The delegated constructor has already filled in everything else; the tracer is stored last and
  // does not gain an owner through this weak pointer.
  tracer_ = tracer;
}

RurereSpan::RurereSpan(NoThreadData, const RurereSpanContext& context)
    : traceId_(context.traceId()),
      spanId_(context.spanId()),
      parentSpanId_(context.parentSpanId()),
      sampled_(context.sampled()),
      operation_(context.operation()),
      spanDescription_(context.spanDescription()),
      origin_(context.origin()) {
  // One provider supplies both readings: the system time for measuring elapsed time and the date
  // for the reported start.
  const auto clock = shared_date_provider();
  startSystemTime_ = clock->systemTime();
  startTimestamp_ = clock->date();
}

std::shared_ptr<RurereSpan> RurereSpan::startChildWithOperation(
    const std::string& operation, const std::optional<std::string>& description) {
  // The locked pointer keeps the tracer alive until the child has been created. If the tracer is
  // already gone, the caller still gets a usable span rather than null.
  const auto owner = tracer_.lock();
  if (!owner) {
    RURERE_LOG_DEBUG("No tracer, returning no-op span");
    return RurereNoOpSpan::shared();
  }
  // The tracer makes the child because it owns all children; this span contributes only its id,
  // which becomes the child's parent id.
  return owner->startChildWithParentId(spanId(), operation, description);
}

void RurereSpan::setDataValue(const std::string& key, const std::optional<platform::Value>& value) {
  const std::lock_guard lock(dataMutex_);
  // An absent optional and a present value holding null are treated alike, so a null is never
  // stored under the key.
  if (!value || value->isNull()) {
    data_.erase(key);
  } else {
    data_.set(key, *value);
  }
}

void RurereSpan::removeDataForKey(const std::string& key) {
  const std::lock_guard lock(dataMutex_);
  data_.erase(key);
}

void RurereSpan::setTagValue(const std::string& key, const std::optional<std::string>& value) {
  const std::lock_guard lock(tagsMutex_);
  // Only an absent value removes the tag; an empty string is stored as a tag like any other.
  if (!value) {
    tags_.erase(key);
  } else {
    tags_[key] = *value;
  }
}

void RurereSpan::removeTagForKey(const std::string& key) {
  const std::lock_guard lock(tagsMutex_);
  tags_.erase(key);
}

void RurereSpan::setMeasurement(const std::string& name, double value,
                                std::shared_ptr<const RurereMeasurementUnit> unit) {
  if (const auto owner = tracer_.lock()) owner->setMeasurement(name, value, std::move(unit));
}

void RurereSpan::finish() {
  RURERE_LOG_DEBUG("Attempting to finish span with id " + spanId().value());
  finishWithStatus(RurereSpanStatus::ok);
}

void RurereSpan::finishWithStatus(RurereSpanStatus status) {
  // Remembers whether this call supplied the end time, so that the logging below can run after the
  // state lock is released.
  bool setTimestampNow = false;
  const auto clock = shared_date_provider();
  const RurereDate now = clock->date();
  {
    const std::lock_guard lock(stateMutex_);
    status_ = status;
    isFinished_ = true;
    // An end time set earlier through setTimestamp wins as well: a span given 12:00:05 and
    // finished at 12:00:09 keeps 12:00:05.
    if (!timestamp_) {
      timestamp_ = now;
      setTimestampNow = true;
    }
  }
  if (setTimestampNow) {
    RURERE_LOG_DEBUG("Setting span timestamp: " + iso8601_string_from_date(now) +
                     " at system time " + std::to_string(clock->systemTime()));
  }
  // A tracer finishing itself as a span must not lock its own weak reference
  // while being destroyed, so tracer() (itself for a tracer) is used.
  if (const auto owner = tracer()) {
    // Called with the state lock released, because the mutex is not recursive and any getter the
    // tracer uses on this span would lock it again. shared_from_this throws unless a shared_ptr
    // owns the span. A repeated finish notifies the tracer again.
    owner->spanFinished(shared_from_this());
  } else {
    RURERE_LOG_DEBUG("No tracer associated with span with id " + spanId().value());
  }
}

std::shared_ptr<LocalMetricsAggregator> RurereSpan::getLocalMetricsAggregator() {
  // Creation happens under the lock, so threads racing on the first call all receive the same
  // aggregator.
  const std::lock_guard lock(stateMutex_);
  if (!localMetricsAggregator_)
    localMetricsAggregator_ = std::make_shared<LocalMetricsAggregator>();
  return localMetricsAggregator_;
}

RurereTraceHeader RurereSpan::toTraceHeader() const {
  // One lock covers all three fields, so the header cannot mix an old trace id with a new span id,
  // as separate getter calls could.
  const std::lock_guard lock(stateMutex_);
  return RurereTraceHeader(traceId_, spanId_, sampled_);
}

std::shared_ptr<RurereTracer> RurereSpan::tracer() const {
  return tracer_.lock();
}

platform::ValueDictionary RurereSpan::data() const {
  const std::lock_guard lock(dataMutex_);
  return data_;
}

std::map<std::string, std::string> RurereSpan::tags() const {
  const std::lock_guard lock(tagsMutex_);
  return tags_;
}

bool RurereSpan::isFinished() const {
  const std::lock_guard lock(stateMutex_);
  return isFinished_;
}

// Defines a locked getter and setter for one state field. The getter returns by value, so no
// reference into the span outlives the lock. For the frames this copies the vector only; the frame
// objects stay shared.
#define RURERE_SPAN_PROPERTY(Type, getter, setter, member) \
  Type RurereSpan::getter() const {                        \
    const std::lock_guard lock(stateMutex_);               \
    return member;                                         \
  }                                                        \
  void RurereSpan::setter(Type value) {                    \
    const std::lock_guard lock(stateMutex_);               \
    member = std::move(value);                             \
  }

// A type with a comma in its template arguments, such as a map, would be split into two macro
// arguments and needs an alias first.
RURERE_SPAN_PROPERTY(RurereId, traceId, setTraceId, traceId_)
RURERE_SPAN_PROPERTY(RurereSpanId, spanId, setSpanId, spanId_)
RURERE_SPAN_PROPERTY(std::optional<RurereSpanId>, parentSpanId, setParentSpanId, parentSpanId_)
RURERE_SPAN_PROPERTY(RurereSampleDecision, sampled, setSampled, sampled_)
RURERE_SPAN_PROPERTY(std::string, operation, setOperation, operation_)
RURERE_SPAN_PROPERTY(std::optional<std::string>, spanDescription, setSpanDescription,
                     spanDescription_)
RURERE_SPAN_PROPERTY(std::string, origin, setOrigin, origin_)
RURERE_SPAN_PROPERTY(RurereSpanStatus, status, setStatus, status_)
RURERE_SPAN_PROPERTY(std::optional<RurereDate>, timestamp, setTimestamp, timestamp_)
RURERE_SPAN_PROPERTY(std::optional<RurereDate>, startTimestamp, setStartTimestamp, startTimestamp_)
RURERE_SPAN_PROPERTY(std::optional<std::vector<std::shared_ptr<RurereFrame>>>, frames, setFrames,
                     frames_)

#undef RURERE_SPAN_PROPERTY

// Keys: "type", "span_id", "trace_id", "op", "origin"; "sampled",
// "description", "parent_span_id" when present; "tags" when any; "status"
// unless undefined; "timestamp" (0 while open) and "start_timestamp" as
// seconds since 1970; "_metrics_summary" once the span has a local metrics
// aggregator; "data" (with the frames as "call_stack"), sanitized,
// when it has any entry.
platform::ValueDictionary RurereSpan::serialize() const {
  // The three locks are taken one after another and never nested, which rules out lock-order
  // problems among them. The result is therefore not a single snapshot: a tag set while the state
  // is being read can still appear.
  platform::ValueDictionary out;
  std::optional<std::vector<std::shared_ptr<RurereFrame>>> frames;
  std::shared_ptr<LocalMetricsAggregator> localMetrics;
  {
    const std::lock_guard lock(stateMutex_);
    out.set("type", "trace");
    out.set("span_id", spanId_.value());
    out.set("trace_id", traceId_.rurereIdString());
    out.set("op", operation_);
    out.set("origin", origin_);
    if (const auto sampled = sample_decision_value(sampled_)) out.set("sampled", *sampled);
    if (spanDescription_) out.set("description", *spanDescription_);
    if (parentSpanId_) out.set("parent_span_id", parentSpanId_->value());
    if (status_ != RurereSpanStatus::undefined) {
      out.set("status", std::string(span_status_name(status_)));
    }
    out.set("timestamp", timestamp_ ? seconds_since_1970(*timestamp_) : 0.0);
    if (startTimestamp_) out.set("start_timestamp", seconds_since_1970(*startTimestamp_));
    // Copies only the vector and the pointer here, leaving the costlier frame and metrics
    // serialization until the lock is released.
    frames = frames_;
    localMetrics = localMetricsAggregator_;
  }
  // Serialized outside the state lock: the local aggregator's lock is only
  // ever taken after the bucket aggregator's.
  if (localMetrics) out.set("_metrics_summary", localMetrics->serialize());
  {
    const std::lock_guard lock(tagsMutex_);
    if (!tags_.empty()) {
      platform::ValueDictionary tags;
      for (const auto& [key, value] : tags_) tags.set(key, value);
      out.set("tags", std::move(tags));
    }
  }
  // Works on a copy, so the call stack added below never becomes part of the span's own data.
  platform::ValueDictionary data;
  {
    const std::lock_guard lock(dataMutex_);
    data = data_;
  }
  if (frames && !frames->empty()) {
    platform::Value::Array callStack;
    for (const auto& frame : *frames) {
      // Null frames are skipped, so the list can be shorter than the stored one.
      if (frame) callStack.emplace_back(frame->serialize());
    }
    data.set("call_stack", std::move(callStack));
  }
  // Runs after the call stack is added, so that the frames are sanitized too. Emptiness is then
  // tested on the sanitized result, not on the input.
  auto sanitized = sanitize_dictionary(data);
  if (!sanitized.empty()) out.set("data", std::move(sanitized));
  return out;
}

// The no-op span.

RurereNoOpSpan::RurereNoOpSpan(Key)
    : RurereSpan(NoThreadData{},
                 RurereSpanContext(RurereId::empty(), RurereSpanId::empty(), std::nullopt, "",
                                   std::nullopt, kRurereSpanOriginManual,
                                   RurereSampleDecision::undecided)) {}

const std::shared_ptr<RurereNoOpSpan>& RurereNoOpSpan::shared() {
  // Never destroyed: threads still start spans while the process exits.
  static const platform::NoDestructor<std::shared_ptr<RurereNoOpSpan>> instance(
      std::make_shared<RurereNoOpSpan>(Key{}));
  return instance.get();
}

std::shared_ptr<RurereSpan> RurereNoOpSpan::startChildWithOperation(
    const std::string&, const std::optional<std::string>&) {
  // Returning the same instance lets chained child calls go on to any depth without allocating.
  return shared();
}
// The mutators are overridden with empty bodies because all callers share the instance: a value
// stored by one would otherwise show up for the others.
void RurereNoOpSpan::setDataValue(const std::string&, const std::optional<platform::Value>&) {}
void RurereNoOpSpan::removeDataForKey(const std::string&) {}
void RurereNoOpSpan::setTagValue(const std::string&, const std::optional<std::string>&) {}
void RurereNoOpSpan::removeTagForKey(const std::string&) {}
void RurereNoOpSpan::setMeasurement(const std::string&, double,
                                    std::shared_ptr<const RurereMeasurementUnit>) {}
void RurereNoOpSpan::finish() {}
// Skips the base version, which would mark the shared span finished and give it an end time.
void RurereNoOpSpan::finishWithStatus(RurereSpanStatus) {}

}  // namespace rurere
