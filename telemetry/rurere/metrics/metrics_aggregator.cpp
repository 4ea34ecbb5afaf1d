/*
 * Folds incoming values into metrics held per time bucket and hands them to the client in batches.
 * The four public recording calls meet in add(), which finds or creates the metric, updates the
 * total weight and queues a forced flush once the budget is reached. flush() moves metrics out
 * under the lock and calls the client after releasing it. The timer has its own mutex, which is
 * never held together with the bucket mutex. Throughout, the total weight must equal the sum of
 * the weights of the metrics held.
 */
#include "telemetry/rurere/metrics/metrics_aggregator.h"

#include <chrono>

#include "telemetry/rurere/metrics/statsd.h"

namespace rurere {
namespace dispatch = platform::dispatch;

std::shared_ptr<BucketMetricsAggregator> BucketMetricsAggregator::make(
    std::shared_ptr<RurereMetricsClient> client,
    std::shared_ptr<const RurereCurrentDateProvider> currentDate,
    std::shared_ptr<RurereDispatchQueueWrapper> dispatchQueue,
    std::shared_ptr<RurereRandomProtocol> random, RurereBeforeEmitMetric beforeEmitMetric,
    std::uint64_t totalMaxWeight, double flushInterval, double flushTolerance) {
  auto aggregator = std::make_shared<BucketMetricsAggregator>(
      Key{}, std::move(client), std::move(currentDate), std::move(dispatchQueue), std::move(random),
      std::move(beforeEmitMetric), totalMaxWeight, flushInterval, flushTolerance);
  // Has to wait until the shared_ptr exists: inside the constructor weak_from_this() would be
  // empty and the timer's handler would never reach the aggregator.
  aggregator->startTimer();
  return aggregator;
}

BucketMetricsAggregator::BucketMetricsAggregator(
    Key, std::shared_ptr<RurereMetricsClient> client,
    std::shared_ptr<const RurereCurrentDateProvider> currentDate,
    std::shared_ptr<RurereDispatchQueueWrapper> dispatchQueue,
    std::shared_ptr<RurereRandomProtocol> random, RurereBeforeEmitMetric beforeEmitMetric,
    std::uint64_t totalMaxWeight, double flushInterval, double flushTolerance)
    : client_(std::move(client)),
      currentDate_(std::move(currentDate)),
      dispatchQueue_(std::move(dispatchQueue)),
      random_(std::move(random)),
      beforeEmitMetric_(std::move(beforeEmitMetric)),
      totalMaxWeight_(totalMaxWeight),
      flushShift_(random_->nextNumber() * 10.0),
      flushInterval_(flushInterval),
      flushTolerance_(flushTolerance) {}

BucketMetricsAggregator::~BucketMetricsAggregator() {
  const std::lock_guard lock(timerMutex_);
  if (timer_) timer_->cancel();
}

void BucketMetricsAggregator::startTimer() {
  const auto toDuration = [](double seconds) {
    return std::chrono::duration_cast<dispatch::Clock::duration>(
        std::chrono::duration<double>(seconds));
  };
  auto timer = dispatch::TimerSource::make(dispatchQueue_->queue());
  std::weak_ptr<BucketMetricsAggregator> weak = weak_from_this();
  // A strong capture would form a cycle, as the aggregator owns the timer and the timer its
  // handler, and the destructor would not run.
  timer->setEventHandler([weak] {
    if (const auto self = weak.lock()) self->flush(false);
  });
  // The tolerance is given in seconds and passed on in milliseconds: 0.5 becomes 500.
  timer->schedule(toDuration(flushInterval_), toDuration(flushInterval_),
                  std::chrono::milliseconds(static_cast<std::int64_t>(flushTolerance_ * 1000)));
  timer->resume();
  const std::lock_guard lock(timerMutex_);
  // A repeated start replaces the earlier timer instead of leaving two running.
  if (timer_) timer_->cancel();
  timer_ = std::move(timer);
}

void BucketMetricsAggregator::increment(const std::string& key, double value,
                                        const std::shared_ptr<const RurereMeasurementUnit>& unit,
                                        const MetricTags& tags,
                                        const std::shared_ptr<LocalMetricsAggregator>& local) {
  add(MetricType::counter, key, value, 0, unit, tags, local);
}

void BucketMetricsAggregator::gauge(const std::string& key, double value,
                                    const std::shared_ptr<const RurereMeasurementUnit>& unit,
                                    const MetricTags& tags,
                                    const std::shared_ptr<LocalMetricsAggregator>& local) {
  add(MetricType::gauge, key, value, 0, unit, tags, local);
}

void BucketMetricsAggregator::distribution(const std::string& key, double value,
                                           const std::shared_ptr<const RurereMeasurementUnit>& unit,
                                           const MetricTags& tags,
                                           const std::shared_ptr<LocalMetricsAggregator>& local) {
  add(MetricType::distribution, key, value, 0, unit, tags, local);
}

void BucketMetricsAggregator::set(const std::string& key, std::uint64_t value,
                                  const std::shared_ptr<const RurereMeasurementUnit>& unit,
                                  const MetricTags& tags,
                                  const std::shared_ptr<LocalMetricsAggregator>& local) {
  // A set carries its element in the integer argument; the 0.0 is a filler that add() does not
  // read for this type.
  add(MetricType::set, key, 0.0, value, unit, tags, local);
}

// Records one value in the bucket for the current time and, when a local aggregator is given, in
// the span's summary as well. Both the filter and the key building run before the lock is taken.
void BucketMetricsAggregator::add(MetricType type, const std::string& key, double value,
                                  std::uint64_t setValue,
                                  const std::shared_ptr<const RurereMeasurementUnit>& unit,
                                  const MetricTags& tags,
                                  const std::shared_ptr<LocalMetricsAggregator>& local) {
  // A rejected value is left out of the span's summary too.
  if (beforeEmitMetric_ && !beforeEmitMetric_(key, tags)) return;
  // Type, key, unit and tags together identify a metric, so a counter "clicks" without a unit
  // starts with "counter_clicks__", followed by the tags text. The leading type name also keeps
  // metrics of different types apart.
  std::string bucketKey(metric_type_case_name(type));
  bucketKey += '_';
  bucketKey += key;
  bucketKey += '_';
  if (unit) bucketKey += unit->unit();
  bucketKey += '_';
  bucketKey += metric_tags_key(tags);
  const std::uint64_t timestamp = currentDate_->bucketTimestamp();

  bool overWeight = false;
  {
    const std::lock_guard lock(mutex_);
    auto& bucket = buckets_[timestamp];
    // operator[] inserts a null pointer for a new key, which is how the code below tells creation
    // from update. It must be filled before the lock is released, because flush() dereferences
    // every entry.
    auto& metric = bucket[bucketKey];
    const std::uint64_t oldWeight = metric ? metric->weight() : 0;
    if (metric) {
      // The casts are unchecked; they rely on the type name at the front of the bucket key.
      switch (type) {
        case MetricType::counter:
          static_cast<CounterMetric&>(*metric).add(value);
          break;
        case MetricType::gauge:
          static_cast<GaugeMetric&>(*metric).add(value);
          break;
        case MetricType::distribution:
          static_cast<DistributionMetric&>(*metric).add(value);
          break;
        case MetricType::set:
          static_cast<SetMetric&>(*metric).add(setValue);
          break;
      }
    } else {
      switch (type) {
        case MetricType::counter:
          metric = std::make_shared<CounterMetric>(value, key, unit, tags);
          break;
        case MetricType::gauge:
          metric = std::make_shared<GaugeMetric>(value, key, unit, tags);
          break;
        case MetricType::distribution:
          metric = std::make_shared<DistributionMetric>(value, key, unit, tags);
          break;
        case MetricType::set:
          metric = std::make_shared<SetMetric>(setValue, key, unit, tags);
          break;
      }
    }
    // Only growth is charged. A new gauge adds 5 and its later samples 0, a distribution adds 1
    // per value, and a set adds 1 for a new element and 0 for a repeated one.
    const std::uint64_t addedWeight = metric->weight() - oldWeight;
    totalBucketsWeight_ += addedWeight;
    // Each bucket counts as one unit besides its metrics: with a limit of 1000, two buckets
    // holding a weight of 998 trigger a flush.
    overWeight = buckets_.size() + totalBucketsWeight_ >= totalMaxWeight_;
    if (local) {
      // For a set the summary receives 1 if the element was new to this bucket's metric and 0 if
      // not, so its sum counts new elements rather than adding up the elements themselves.
      local->add(type, key, type == MetricType::set ? static_cast<double>(addedWeight) : value,
                 unit, tags);
    }
  }
  if (overWeight) {
    std::weak_ptr<BucketMetricsAggregator> weak = weak_from_this();
    // Flushing on the queue spares the recording thread the client's work. Several threads may
    // queue a flush before the first one runs; a later one that finds nothing left does not call
    // the client.
    dispatchQueue_->dispatchAsyncWithBlock([weak] {
      if (const auto self = weak.lock()) self->flush(true);
    });
  }
}

void BucketMetricsAggregator::flush(bool force) {
  MetricBuckets flushable;
  {
    const std::lock_guard lock(mutex_);
    if (force) {
      for (auto& [timestamp, bucket] : buckets_) {
        auto& list = flushable[timestamp];
        for (auto& [key, metric] : bucket) list.push_back(std::move(metric));
      }
      // The buckets now hold moved-from null pointers, so they must be cleared, and the weight
      // reset, before the lock is released.
      buckets_.clear();
      totalBucketsWeight_ = 0;
    } else {
      const double now =
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      // With a shift of 4 and a current time of 1025, the cutoff is 1011: a bucket stamped 1010 is
      // sent and one stamped 1020 stays.
      const double cutoffSeconds = now - 10.0 - flushShift_;
      // Clamped first, because converting a negative double to an unsigned integer is undefined.
      const std::uint64_t cutoff =
          cutoffSeconds <= 0 ? 0 : static_cast<std::uint64_t>(cutoffSeconds);
      // The map is ordered by timestamp, so the first bucket past the cutoff ends the search.
      for (auto it = buckets_.begin(); it != buckets_.end() && it->first <= cutoff;) {
        auto& list = flushable[it->first];
        for (auto& [key, metric] : it->second) {
          // The weight has to be read before the move on the next line empties the pointer.
          totalBucketsWeight_ -= metric->weight();
          list.push_back(std::move(metric));
        }
        it = buckets_.erase(it);
      }
    }
  }
  // The metrics have already left the buckets, so without a client they are discarded here.
  if (!flushable.empty() && client_) client_->capture(flushable);
}

// A second call finds no timer and sends only what was added in between.
void BucketMetricsAggregator::close() {
  flush(true);
  const std::lock_guard lock(timerMutex_);
  if (timer_) timer_->cancel();
  timer_ = nullptr;
}

std::uint64_t BucketMetricsAggregator::totalBucketsWeight() const {
  const std::lock_guard lock(mutex_);
  return totalBucketsWeight_;
}

std::size_t BucketMetricsAggregator::bucketCount() const {
  const std::lock_guard lock(mutex_);
  return buckets_.size();
}

}  // namespace rurere
