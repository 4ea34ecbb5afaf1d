// The four kinds of metric the bucket aggregator keeps: how each folds in new
// values, its weight against the aggregator's budget, and its values as
// statsd text. Plain data: the aggregator's lock guards every change.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/rurere/performance/measurement.h"

namespace rurere {

enum class MetricType { counter, gauge, distribution, set };

using MetricTags = std::map<std::string, std::string>;

// "c", "g", "d", "s": the statsd letter and the span summaries' form.
std::string_view metric_type_raw_value(MetricType type);
// "counter", "gauge", "distribution", "set": the bucket key's form.
std::string_view metric_type_case_name(MetricType type);
// Exactly one of the four letters; anything else gives none.
std::optional<MetricType> metric_type_from_raw_value(std::string_view raw);

// What the aggregator and the encoder need of a metric.
class MetricProtocol {
 public:
  virtual ~MetricProtocol() = default;
  // The metric's share of the aggregator's weight budget.
  virtual std::uint64_t weight() const = 0;
  // The values in statsd order.
  virtual std::vector<std::string> serialize() const = 0;
};

// A metric as the caller named it: type, key (not sanitized), unit and tags.
class MetricBase : public MetricProtocol {
 public:
  MetricBase(MetricType type, std::string key, std::shared_ptr<const RurereMeasurementUnit> unit,
             MetricTags tags)
      : type_(type), key_(std::move(key)), unit_(std::move(unit)), tags_(std::move(tags)) {}

  MetricType type() const { return type_; }
  const std::string& key() const { return key_; }
  // "" for a missing unit.
  std::string unitText() const { return unit_ ? unit_->unit() : std::string(); }
  const std::shared_ptr<const RurereMeasurementUnit>& unit() const { return unit_; }
  const MetricTags& tags() const { return tags_; }

 private:
  MetricType type_;
  std::string key_;
  std::shared_ptr<const RurereMeasurementUnit> unit_;
  MetricTags tags_;
};

class CounterMetric final : public MetricBase {
 public:
  CounterMetric(double first, std::string key, std::shared_ptr<const RurereMeasurementUnit> unit,
                MetricTags tags)
      : MetricBase(MetricType::counter, std::move(key), std::move(unit), std::move(tags)),
        value_(first) {}
  void add(double value) { value_ += value; }
  double value() const { return value_; }
  std::uint64_t weight() const override { return 1; }
  std::vector<std::string> serialize() const override;

 private:
  double value_;
};

class GaugeMetric final : public MetricBase {
 public:
  GaugeMetric(double first, std::string key, std::shared_ptr<const RurereMeasurementUnit> unit,
              MetricTags tags)
      : MetricBase(MetricType::gauge, std::move(key), std::move(unit), std::move(tags)),
        last_(first),
        min_(first),
        max_(first),
        sum_(first) {}
  void add(double value);
  std::uint64_t weight() const override { return 5; }
  // last, min, max, sum, count.
  std::vector<std::string> serialize() const override;

 private:
  double last_;
  double min_;
  double max_;
  double sum_;
  std::uint64_t count_ = 1;
};

class DistributionMetric final : public MetricBase {
 public:
  DistributionMetric(double first, std::string key,
                     std::shared_ptr<const RurereMeasurementUnit> unit, MetricTags tags)
      : MetricBase(MetricType::distribution, std::move(key), std::move(unit), std::move(tags)),
        values_{first} {}
  void add(double value) { values_.push_back(value); }
  std::uint64_t weight() const override { return values_.size(); }
  std::vector<std::string> serialize() const override;

 private:
  std::vector<double> values_;
};

class SetMetric final : public MetricBase {
 public:
  SetMetric(std::uint64_t first, std::string key, std::shared_ptr<const RurereMeasurementUnit> unit,
            MetricTags tags)
      : MetricBase(MetricType::set, std::move(key), std::move(unit), std::move(tags)),
        set_{first} {}
  void add(std::uint64_t value) { set_.insert(value); }
  std::uint64_t weight() const override { return set_.size(); }
  std::vector<std::string> serialize() const override;

 private:
  std::set<std::uint64_t> set_;
};

// The shortest text that reads back as the same double, whole numbers with a
// trailing ".0" ("1.0", "0.5", "1e-05").
std::string metric_double_text(double value);

}  // namespace rurere
