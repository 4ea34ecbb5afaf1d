/*
 * Folds each value into a running min, max, count and sum, so a summary grows with the number of
 * distinct metrics and tag sets, not with the number of values. Samples are grouped first by type,
 * key and unit, then by the text of their tags. One mutex guards both levels, and serialize()
 * holds it for the whole walk, so its output is a consistent snapshot.
 */
#include "telemetry/rurere/metrics/local_metrics_aggregator.h"

#include "telemetry/rurere/metrics/statsd.h"

namespace rurere {

void LocalMetricsAggregator::add(MetricType type, const std::string& key, double value,
                                 const std::shared_ptr<const RurereMeasurementUnit>& unit,
                                 const MetricTags& tags) {
  std::string exportKey(metric_type_raw_value(type));
  exportKey += ':';
  exportKey += key;
  // A missing unit and an empty one share a key: a counter "clicks" gives "c:clicks", with unit
  // "second" "c:clicks@second".
  if (unit && !unit->unit().empty()) {
    exportKey += '@';
    exportKey += unit->unit();
  }
  const auto tagsKey = metric_tags_key(tags);

  const std::lock_guard lock(mutex_);
  auto& bucket = metricBuckets_[exportKey];
  const auto found = bucket.find(tagsKey);
  if (found == bucket.end()) {
    // The first sample seeds all the figures. Adding 3 and then 1 ends with min 1, max 3, count 2
    // and sum 4.
    bucket.emplace(tagsKey, Metric{value, value, 1, value, tags});
    return;
  }
  auto& metric = found->second;
  metric.count += 1;
  metric.sum += value;
  if (metric.max <= value) metric.max = value;
  if (metric.min > value) metric.min = value;
  metric.tags = tags;
}

platform::ValueDictionary LocalMetricsAggregator::serialize() const {
  const std::lock_guard lock(mutex_);
  platform::ValueDictionary out;
  for (const auto& [exportKey, bucket] : metricBuckets_) {
    platform::Value::Array records;
    for (const auto& [tagsKey, metric] : bucket) {
      platform::ValueDictionary record{
          {"min", metric.min}, {"max", metric.max}, {"count", metric.count}, {"sum", metric.sum}};
      if (!metric.tags.empty()) {
        platform::ValueDictionary tags;
        for (const auto& [name, value] : metric.tags) tags.set(name, value);
        record.set("tags", std::move(tags));
      }
      records.emplace_back(std::move(record));
    }
    out.set(exportKey, std::move(records));
  }
  return out;
}

}  // namespace rurere
