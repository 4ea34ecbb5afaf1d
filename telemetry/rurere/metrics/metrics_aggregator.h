// MetricsAggregator and its two forms: the bucket aggregator, which folds
// values into metrics kept in ten-second buckets under a weight budget and
// hands old buckets to the metrics client on a timer, when over budget or
// when asked; and the no-op aggregator used while metrics are off.
//
// Any thread may add values and flush. The aggregator's lock guards its
// buckets and weight only; encoding and sending happen outside it. Timer
// ticks and over-budget flushes run on the dispatch queue and hold the
// aggregator weakly.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/dispatch.h"
#include "telemetry/rurere/core/current_date_provider.h"
#include "telemetry/rurere/core/dispatch_queue_wrapper.h"
#include "telemetry/rurere/core/random.h"
#include "telemetry/rurere/metrics/local_metrics_aggregator.h"
#include "telemetry/rurere/metrics/metric.h"
#include "telemetry/rurere/metrics/metrics_client.h"

namespace rurere {

class MetricsAggregator {
 public:
  virtual ~MetricsAggregator() = default;
  virtual void increment(const std::string& key, double value,
                         const std::shared_ptr<const RurereMeasurementUnit>& unit,
                         const MetricTags& tags,
                         const std::shared_ptr<LocalMetricsAggregator>& local) = 0;
  virtual void gauge(const std::string& key, double value,
                     const std::shared_ptr<const RurereMeasurementUnit>& unit,
                     const MetricTags& tags,
                     const std::shared_ptr<LocalMetricsAggregator>& local) = 0;
  virtual void distribution(const std::string& key, double value,
                            const std::shared_ptr<const RurereMeasurementUnit>& unit,
                            const MetricTags& tags,
                            const std::shared_ptr<LocalMetricsAggregator>& local) = 0;
  virtual void set(const std::string& key, std::uint64_t value,
                   const std::shared_ptr<const RurereMeasurementUnit>& unit, const MetricTags& tags,
                   const std::shared_ptr<LocalMetricsAggregator>& local) = 0;
  virtual void flush(bool force) = 0;
  virtual void close() = 0;
};

class NoOpMetricsAggregator final : public MetricsAggregator {
 public:
  void increment(const std::string&, double, const std::shared_ptr<const RurereMeasurementUnit>&,
                 const MetricTags&, const std::shared_ptr<LocalMetricsAggregator>&) override {}
  void gauge(const std::string&, double, const std::shared_ptr<const RurereMeasurementUnit>&,
             const MetricTags&, const std::shared_ptr<LocalMetricsAggregator>&) override {}
  void distribution(const std::string&, double, const std::shared_ptr<const RurereMeasurementUnit>&,
                    const MetricTags&, const std::shared_ptr<LocalMetricsAggregator>&) override {}
  void set(const std::string&, std::uint64_t, const std::shared_ptr<const RurereMeasurementUnit>&,
           const MetricTags&, const std::shared_ptr<LocalMetricsAggregator>&) override {}
  void flush(bool) override {}
  void close() override {}
};

// Answers false to drop a value before it is recorded.
using RurereBeforeEmitMetric = std::function<bool(const std::string& key, const MetricTags& tags)>;

class BucketMetricsAggregator final : public MetricsAggregator,
                                      public std::enable_shared_from_this<BucketMetricsAggregator> {
 public:
  // Starts the flush timer: first tick one interval from now, then every
  // interval.
  static std::shared_ptr<BucketMetricsAggregator> make(
      std::shared_ptr<RurereMetricsClient> client,
      std::shared_ptr<const RurereCurrentDateProvider> currentDate,
      std::shared_ptr<RurereDispatchQueueWrapper> dispatchQueue,
      std::shared_ptr<RurereRandomProtocol> random, RurereBeforeEmitMetric beforeEmitMetric,
      std::uint64_t totalMaxWeight, double flushInterval, double flushTolerance);

  struct Key {};
  BucketMetricsAggregator(Key, std::shared_ptr<RurereMetricsClient> client,
                          std::shared_ptr<const RurereCurrentDateProvider> currentDate,
                          std::shared_ptr<RurereDispatchQueueWrapper> dispatchQueue,
                          std::shared_ptr<RurereRandomProtocol> random,
                          RurereBeforeEmitMetric beforeEmitMetric, std::uint64_t totalMaxWeight,
                          double flushInterval, double flushTolerance);
  ~BucketMetricsAggregator() override;

  void increment(const std::string& key, double value,
                 const std::shared_ptr<const RurereMeasurementUnit>& unit, const MetricTags& tags,
                 const std::shared_ptr<LocalMetricsAggregator>& local) override;
  void gauge(const std::string& key, double value,
             const std::shared_ptr<const RurereMeasurementUnit>& unit, const MetricTags& tags,
             const std::shared_ptr<LocalMetricsAggregator>& local) override;
  void distribution(const std::string& key, double value,
                    const std::shared_ptr<const RurereMeasurementUnit>& unit,
                    const MetricTags& tags,
                    const std::shared_ptr<LocalMetricsAggregator>& local) override;
  void set(const std::string& key, std::uint64_t value,
           const std::shared_ptr<const RurereMeasurementUnit>& unit, const MetricTags& tags,
           const std::shared_ptr<LocalMetricsAggregator>& local) override;
  // With force everything held is sent; without, only buckets whose window
  // ended more than 10 s plus the flush shift ago.
  void flush(bool force) override;
  // Flushes everything and stops the timer.
  void close() override;

  // For tests and diagnostics: the weight held and the number of buckets.
  std::uint64_t totalBucketsWeight() const;
  std::size_t bucketCount() const;
  double flushShift() const { return flushShift_; }

 private:
  void startTimer();
  void add(MetricType type, const std::string& key, double value, std::uint64_t setValue,
           const std::shared_ptr<const RurereMeasurementUnit>& unit, const MetricTags& tags,
           const std::shared_ptr<LocalMetricsAggregator>& local);

  const std::shared_ptr<RurereMetricsClient> client_;
  const std::shared_ptr<const RurereCurrentDateProvider> currentDate_;
  const std::shared_ptr<RurereDispatchQueueWrapper> dispatchQueue_;
  const std::shared_ptr<RurereRandomProtocol> random_;
  const RurereBeforeEmitMetric beforeEmitMetric_;
  const std::uint64_t totalMaxWeight_;
  const double flushShift_;
  const double flushInterval_;
  const double flushTolerance_;

  std::mutex timerMutex_;
  std::shared_ptr<platform::dispatch::TimerSource> timer_;

  mutable std::mutex mutex_;
  std::uint64_t totalBucketsWeight_ = 0;
  std::map<std::uint64_t, std::map<std::string, std::shared_ptr<MetricBase>>> buckets_;
};

}  // namespace rurere
