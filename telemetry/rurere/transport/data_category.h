// Data categories and discard reasons: how the ingestion service limits, and
// the SDK accounts for, data it sends or throws away. Plain functions; any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rurere {

enum class RurereDataCategory : std::uint64_t {
  all = 0,
  defaultCategory = 1,
  error = 2,
  session = 3,
  transaction = 4,
  attachment = 5,
  userFeedback = 6,
  profile = 7,
  metricBucket = 8,
  replay = 9,
  unknown = 10,
};

enum class RurereDiscardReason : std::uint64_t {
  beforeSend = 0,
  eventProcessor = 1,
  sampleRate = 2,
  networkError = 3,
  queueOverflow = 4,
  cacheOverflow = 5,
  rateLimitBackoff = 6,
  insufficientData = 7,
};

// The wire name of 1 to 10; "" for 0 and every value above 10.
std::string data_category_name(RurereDataCategory category);
// The inverse for the eleven names ("" is all); any other text is unknown.
RurereDataCategory data_category_for_name(std::string_view name);
// Numbers below 10 as they are, 10 and above unknown.
RurereDataCategory data_category_for_number(std::uint64_t number);
// The category rate limits and lost-event counts use for an item type.
RurereDataCategory data_category_for_item_type(std::string_view itemType);
// The wire name of 1 to 7; "before_send" for 0 and every value above 7.
std::string discard_reason_name(RurereDiscardReason reason);
// The inverse for the eight wire names; none for any other text.
std::optional<RurereDiscardReason> discard_reason_for_name(std::string_view name);

}  // namespace rurere
