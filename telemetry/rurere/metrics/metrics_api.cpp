/*
 * Front end for recording metrics: it completes each call with default tags and the current span's
 * summary, then passes it to the aggregator chosen at construction. The delegate supplies both
 * extras and is held weakly, so values are still recorded without it, only with the caller's tags
 * and no summary. Timings take two steps, startTiming() and finishTiming(), with the TimingSpan
 * carrying span, tags and summary between them.
 */
#include "telemetry/rurere/metrics/metrics_api.h"

#include <chrono>

#include "telemetry/rurere/core/compression.h"

namespace rurere {

RurereMetricsAPI::RurereMetricsAPI(bool enabled, std::shared_ptr<RurereMetricsClient> client,
                                   std::shared_ptr<const RurereCurrentDateProvider> currentDate,
                                   std::shared_ptr<RurereDispatchQueueWrapper> dispatchQueue,
                                   std::shared_ptr<RurereRandomProtocol> random,
                                   RurereBeforeEmitMetric beforeEmitMetric)
    : currentDate_(currentDate) {
  if (enabled) {
    if (!beforeEmitMetric)
      beforeEmitMetric = [](const std::string&, const MetricTags&) { return true; };
    // The figures are a weight limit of 1000, a flush every 10 seconds and a timer tolerance of
    // half a second. The date provider can be moved here because the member took its own copy
    // first.
    aggregator_ = BucketMetricsAggregator::make(std::move(client), std::move(currentDate),
                                                std::move(dispatchQueue), std::move(random),
                                                std::move(beforeEmitMetric), 1000, 10.0, 0.5);
  } else {
    aggregator_ = std::make_shared<NoOpMetricsAggregator>();
  }
}

void RurereMetricsAPI::setDelegate(std::weak_ptr<RurereMetricsAPIDelegate> delegate) {
  const std::lock_guard lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

// Returns a strong reference, or null once the delegate is gone. Callers keep it for the whole
// call, so tags and span come from the same delegate even if setDelegate() runs meanwhile.
std::shared_ptr<RurereMetricsAPIDelegate> RurereMetricsAPI::delegate() const {
  const std::lock_guard lock(delegateMutex_);
  return delegate_.lock();
}

// Caller tags {env: a} with defaults {env: b, release: 1} give {env: a, release: 1}.
MetricTags RurereMetricsAPI::mergedTags(const std::shared_ptr<RurereMetricsAPIDelegate>& delegate,
                                        const MetricTags& tags) const {
  MetricTags merged = tags;
  if (delegate) {
    // insert() keeps the caller's value where both name a tag.
    for (const auto& entry : delegate->getDefaultTagsForMetrics()) merged.insert(entry);
  }
  return merged;
}

// Null without a delegate or a current span, which makes the aggregator skip the span summary.
std::shared_ptr<LocalMetricsAggregator> RurereMetricsAPI::localAggregator(
    const std::shared_ptr<RurereMetricsAPIDelegate>& delegate) const {
  if (!delegate) return nullptr;
  const auto span = delegate->getCurrentSpan();
  if (!span) return nullptr;
  return delegate->getLocalMetricsAggregatorWithSpan(span);
}

void RurereMetricsAPI::incrementWithKey(const std::string& key, double value,
                                        std::shared_ptr<const RurereMeasurementUnit> unit,
                                        const MetricTags& tags) {
  const auto owner = delegate();
  aggregator_->increment(key, value, unit, mergedTags(owner, tags), localAggregator(owner));
}

void RurereMetricsAPI::gaugeWithKey(const std::string& key, double value,
                                    std::shared_ptr<const RurereMeasurementUnit> unit,
                                    const MetricTags& tags) {
  const auto owner = delegate();
  aggregator_->gauge(key, value, unit, mergedTags(owner, tags), localAggregator(owner));
}

void RurereMetricsAPI::distributionWithKey(const std::string& key, double value,
                                           std::shared_ptr<const RurereMeasurementUnit> unit,
                                           const MetricTags& tags) {
  const auto owner = delegate();
  aggregator_->distribution(key, value, unit, mergedTags(owner, tags), localAggregator(owner));
}

void RurereMetricsAPI::setWithKey(const std::string& key, const std::string& value,
                                  std::shared_ptr<const RurereMeasurementUnit> unit,
                                  const MetricTags& tags) {
  const auto owner = delegate();
  // The set stores a checksum in place of the text, so equal strings count once, and so would two
  // different strings whose checksums coincide.
  aggregator_->set(key, crc32_of_string(value), unit, mergedTags(owner, tags),
                   localAggregator(owner));
}

// Gives nothing without a delegate or a current span, as the timing is measured by a child of that
// span. With metrics disabled the child span is still created; only the value is dropped later.
std::optional<RurereMetricsAPI::TimingSpan> RurereMetricsAPI::startTiming(const std::string& key,
                                                                          const MetricTags& tags) {
  const auto owner = delegate();
  if (!owner) return std::nullopt;
  const auto current = owner->getCurrentSpan();
  if (!current) return std::nullopt;
  TimingSpan timing;
  timing.span = current->startChildWithOperation("metric.timing", key);
  // Taken for the new child, so the duration lands in the child's own summary, not its parent's.
  timing.local = owner->getLocalMetricsAggregatorWithSpan(timing.span);
  // Merged once and kept, so that the span and the later distribution value carry the same tags
  // even if the defaults change in between.
  timing.tags = mergedTags(owner, tags);
  for (const auto& [name, value] : timing.tags) timing.span->setTagValue(name, value);
  return timing;
}

void RurereMetricsAPI::finishTiming(const std::string& key, const TimingSpan& timing) {
  // The span is finished before its timestamps are read.
  timing.span->finish();
  const auto end = timing.span->timestamp();
  const auto start = timing.span->startTimestamp();
  // Without both ends there is no duration, so no value is recorded.
  if (!end || !start) return;
  // A span from 100.0 to 100.25 records 0.25 with the unit second. Tags and summary come from the
  // TimingSpan, not from the delegate, which may have changed or gone by now.
  aggregator_->distribution(key, std::chrono::duration<double>(*end - *start).count(),
                            RurereMeasurementUnitDuration::second(), timing.tags, timing.local);
}

// Dropping the delegate means that later calls get neither default tags nor a span summary.
void RurereMetricsAPI::close() {
  aggregator_->close();
  setDelegate({});
}

void RurereMetricsAPI::flush() {
  // Forced, so recent buckets are sent too, not just those past the cutoff.
  aggregator_->flush(true);
}

}  // namespace rurere
