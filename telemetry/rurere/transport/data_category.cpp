/*
 * Maps categories and discard reasons to their wire names and back through two constant tables. An
 * enum's numeric value is the index into its table, so table order and enum values must change
 * together. Lookups by name scan the table and cast the matching index back.
 */
#include "telemetry/rurere/transport/data_category.h"

#include <array>

namespace rurere {
namespace {

// Index 0 is the empty name of all; index 8, "metric_bucket", belongs to metricBucket = 8.
constexpr std::array<std::string_view, 11> kCategoryNames = {
    "",        "default",       "error",  "session", "transaction", "attachment", "user_report",
    "profile", "metric_bucket", "replay", "unknown"};

constexpr std::array<std::string_view, 8> kReasonNames = {
    "before_send",    "event_processor", "sample_rate",       "network_error",
    "queue_overflow", "cache_overflow",  "ratelimit_backoff", "insufficient_data"};

}  // namespace

std::string data_category_name(RurereDataCategory category) {
  const auto index = static_cast<std::uint64_t>(category);
  return std::string(index < kCategoryNames.size() ? kCategoryNames[index] : "");
}

RurereDataCategory data_category_for_name(std::string_view name) {
  for (std::size_t i = 0; i < kCategoryNames.size(); ++i) {
    if (name == kCategoryNames[i]) return static_cast<RurereDataCategory>(i);
  }
  return RurereDataCategory::unknown;
}

// 9 gives replay; 10 gives unknown either way, as that is its own value.
RurereDataCategory data_category_for_number(std::uint64_t number) {
  return number < 10 ? static_cast<RurereDataCategory>(number) : RurereDataCategory::unknown;
}

// Item types not listed, "client_report" for one, count as the default category.
RurereDataCategory data_category_for_item_type(std::string_view itemType) {
  if (itemType == "event") return RurereDataCategory::error;
  if (itemType == "session") return RurereDataCategory::session;
  if (itemType == "transaction") return RurereDataCategory::transaction;
  if (itemType == "attachment") return RurereDataCategory::attachment;
  if (itemType == "profile") return RurereDataCategory::profile;
  if (itemType == "replay_video") return RurereDataCategory::replay;
  if (itemType == "statsd") return RurereDataCategory::metricBucket;
  return RurereDataCategory::defaultCategory;
}

std::string discard_reason_name(RurereDiscardReason reason) {
  const auto index = static_cast<std::uint64_t>(reason);
  return std::string(index < kReasonNames.size() ? kReasonNames[index] : kReasonNames[0]);
}

// Reasons have no unknown value to fall back on, so the caller must handle nullopt; the client
// report reader drops such entries.
std::optional<RurereDiscardReason> discard_reason_for_name(std::string_view name) {
  for (std::size_t i = 0; i < kReasonNames.size(); ++i) {
    if (name == kReasonNames[i]) return static_cast<RurereDiscardReason>(i);
  }
  return std::nullopt;
}

}  // namespace rurere
