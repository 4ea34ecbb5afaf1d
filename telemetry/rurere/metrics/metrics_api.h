// RurereMetricsAPI: counters, gauges, distributions, sets and timed blocks.
// Values go to the bucket aggregator when metrics are enabled (the no-op one
// otherwise) and, while a span is current, into that span's local
// aggregator. Any thread; the only state besides the aggregator is the weak
// delegate, read anew for every step.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "telemetry/rurere/core/current_date_provider.h"
#include "telemetry/rurere/core/dispatch_queue_wrapper.h"
#include "telemetry/rurere/core/random.h"
#include "telemetry/rurere/metrics/metrics_aggregator.h"
#include "telemetry/rurere/performance/span.h"

namespace rurere {

// What the API asks of its owner (the hub). Callable from any thread.
class RurereMetricsAPIDelegate {
 public:
  virtual ~RurereMetricsAPIDelegate() = default;
  virtual MetricTags getDefaultTagsForMetrics() = 0;
  virtual std::shared_ptr<RurereSpan> getCurrentSpan() = 0;
  virtual std::shared_ptr<LocalMetricsAggregator> getLocalMetricsAggregatorWithSpan(
      const std::shared_ptr<RurereSpan>& span) = 0;
};

class RurereMetricsAPI final {
 public:
  // Enabled: a bucket aggregator (budget 1000, flush every 10 s, tolerance
  // 0.5 s); a missing callback keeps every value. Disabled: no-op.
  RurereMetricsAPI(bool enabled, std::shared_ptr<RurereMetricsClient> client,
                   std::shared_ptr<const RurereCurrentDateProvider> currentDate,
                   std::shared_ptr<RurereDispatchQueueWrapper> dispatchQueue,
                   std::shared_ptr<RurereRandomProtocol> random,
                   RurereBeforeEmitMetric beforeEmitMetric);

  void setDelegate(std::weak_ptr<RurereMetricsAPIDelegate> delegate);

  void incrementWithKey(const std::string& key, double value = 1.0,
                        std::shared_ptr<const RurereMeasurementUnit> unit = nullptr,
                        const MetricTags& tags = {});
  void gaugeWithKey(const std::string& key, double value,
                    std::shared_ptr<const RurereMeasurementUnit> unit = nullptr,
                    const MetricTags& tags = {});
  void distributionWithKey(const std::string& key, double value,
                           std::shared_ptr<const RurereMeasurementUnit> unit = nullptr,
                           const MetricTags& tags = {});
  // The text counts by its CRC-32.
  void setWithKey(const std::string& key, const std::string& value,
                  std::shared_ptr<const RurereMeasurementUnit> unit = nullptr,
                  const MetricTags& tags = {});

  // Runs the block inside a "metric.timing" child of the current span and
  // records its duration in seconds as a distribution, also when the block
  // throws (the exception then passes on). Without a current span it only
  // runs the block.
  template <class Block>
  std::invoke_result_t<Block&> timing(const std::string& key, const MetricTags& tags,
                                      Block&& block);

  // Flushes everything, stops the timer and forgets the delegate.
  void close();
  // Sends everything held now.
  void flush();

  const std::shared_ptr<MetricsAggregator>& aggregator() const { return aggregator_; }

 private:
  std::shared_ptr<RurereMetricsAPIDelegate> delegate() const;
  MetricTags mergedTags(const std::shared_ptr<RurereMetricsAPIDelegate>& delegate,
                        const MetricTags& tags) const;
  std::shared_ptr<LocalMetricsAggregator> localAggregator(
      const std::shared_ptr<RurereMetricsAPIDelegate>& delegate) const;
  // Starts the timing span; nullptr when there is no current span.
  struct TimingSpan {
    std::shared_ptr<RurereSpan> span;
    std::shared_ptr<LocalMetricsAggregator> local;
    MetricTags tags;
  };
  std::optional<TimingSpan> startTiming(const std::string& key, const MetricTags& tags);
  void finishTiming(const std::string& key, const TimingSpan& timing);

  std::shared_ptr<MetricsAggregator> aggregator_;
  std::shared_ptr<const RurereCurrentDateProvider> currentDate_;
  mutable std::mutex delegateMutex_;
  std::weak_ptr<RurereMetricsAPIDelegate> delegate_;
};

template <class Block>
std::invoke_result_t<Block&> RurereMetricsAPI::timing(const std::string& key,
                                                      const MetricTags& tags, Block&& block) {
  const auto started = startTiming(key, tags);
  if (!started) return block();
  struct Finisher {
    RurereMetricsAPI& api;
    const std::string& key;
    const TimingSpan& timing;
    ~Finisher() { api.finishTiming(key, timing); }
  } finisher{*this, key, *started};
  return block();
}

}  // namespace rurere
