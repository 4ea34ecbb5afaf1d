/*
 * Maps metric types to their two text forms and turns each metric's folded state into the list of
 * strings that serialize() returns. Floating-point values go through metric_double_text(), while
 * gauge counts and set elements are written as plain integers.
 */
#include "telemetry/rurere/metrics/metric.h"

#include <charconv>

namespace rurere {

std::string_view metric_type_raw_value(MetricType type) {
  switch (type) {
    case MetricType::counter:
      return "c";
    case MetricType::gauge:
      return "g";
    case MetricType::distribution:
      return "d";
    case MetricType::set:
      return "s";
  }
  return "c";
}

std::string_view metric_type_case_name(MetricType type) {
  switch (type) {
    case MetricType::counter:
      return "counter";
    case MetricType::gauge:
      return "gauge";
    case MetricType::distribution:
      return "distribution";
    case MetricType::set:
      return "set";
  }
  return "counter";
}

// Compares against metric_type_raw_value(), so reading and writing cannot drift apart; a new type
// must also join this list.
std::optional<MetricType> metric_type_from_raw_value(std::string_view raw) {
  for (const auto type :
       {MetricType::counter, MetricType::gauge, MetricType::distribution, MetricType::set}) {
    if (raw == metric_type_raw_value(type)) return type;
  }
  return std::nullopt;
}

std::string metric_double_text(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  std::string text(buffer, result.ptr);
  // std::to_chars writes 1.0 as "1", which gets the suffix; "0.5" and "1e-05" already show they
  // are not integers.
  if (text.find_first_of(".en") == std::string::npos) text += ".0";  // "n": inf and nan
  return text;
}

std::vector<std::string> CounterMetric::serialize() const {
  return {metric_double_text(value_)};
}

// Samples 2, 5, 1 leave last 1, min 1, max 5, sum 8 and count 3. A NaN fails both comparisons, so
// it leaves min and max alone but turns last and sum into NaN.
void GaugeMetric::add(double value) {
  if (min_ > value) min_ = value;
  last_ = value;
  if (max_ <= value) max_ = value;
  sum_ += value;
  count_ += 1;
}

std::vector<std::string> GaugeMetric::serialize() const {
  return {metric_double_text(last_), metric_double_text(min_), metric_double_text(max_),
          metric_double_text(sum_), std::to_string(count_)};
}

// Keeps arrival order and duplicates.
std::vector<std::string> DistributionMetric::serialize() const {
  std::vector<std::string> out;
  out.reserve(values_.size());
  for (const double value : values_) out.push_back(metric_double_text(value));
  return out;
}

// Elements come out in ascending order, without duplicates.
std::vector<std::string> SetMetric::serialize() const {
  std::vector<std::string> out;
  out.reserve(set_.size());
  for (const auto value : set_) out.push_back(std::to_string(value));
  return out;
}

}  // namespace rurere
