// LocalMetricsAggregator: the per-span sums of the metric values recorded
// while a span was current, written as the span's "_metrics_summary". Any
// thread; its lock is taken after the bucket aggregator's, never before.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/foundation/value.h"
#include "telemetry/rurere/metrics/metric.h"

namespace rurere {

class LocalMetricsAggregator final {
 public:
  struct Metric {
    double min = 0;
    double max = 0;
    std::int64_t count = 0;
    double sum = 0;
    MetricTags tags;
  };

  void add(MetricType type, const std::string& key, double value,
           const std::shared_ptr<const RurereMeasurementUnit>& unit, const MetricTags& tags);

  // {"<type letter>:<key>[@<unit>]": [{"min", "max", "count", "sum",
  // "tags" when any}, ...]}.
  platform::ValueDictionary serialize() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::string, Metric>> metricBuckets_;
};

}  // namespace rurere
