// Tag keys of metric series and the statsd text of flushed buckets. Pure
// functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/rurere/metrics/metric.h"

namespace rurere {

using MetricBuckets = std::map<std::uint64_t, std::vector<std::shared_ptr<MetricBase>>>;

// "a=1,b=2": pairs sorted by name, unchanged; "" without tags.
std::string metric_tags_key(const MetricTags& tags);

// Runs of characters outside [a-zA-Z0-9_.-] become one "_".
std::string statsd_sanitize_key(std::string_view key);
// Characters outside [a-zA-Z0-9_] are removed.
std::string statsd_sanitize_unit(std::string_view unit);
// Characters outside [a-zA-Z0-9_/.-] are removed.
std::string statsd_sanitize_tag_name(std::string_view name);
// Backslash, line feed, carriage return, tab, "|" and "," escaped with two
// backslashes (a backslash becomes four). Bytes that are not UTF-8 become
// U+FFFD, so one bad value cannot void a whole flush.
std::string statsd_escape_tag_value(std::string_view value);

// One line per metric: key@unit:values|type[|#tags]|T<timestamp>\n. Empty
// input gives an empty buffer.
std::vector<std::uint8_t> statsd_encode_buckets(const MetricBuckets& buckets);

}  // namespace rurere
