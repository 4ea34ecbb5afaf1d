/*
 * Turns counts of discarded data into a dictionary for sending, and reads such counts back from
 * stored JSON bytes. Writing goes from the report through each of its entries; reading returns
 * just the entries and ignores the report's timestamp. Reading skips a bad entry without giving up
 * the others.
 */
#include "telemetry/rurere/transport/client_report.h"

#include <nlohmann/json.hpp>

#include "telemetry/rurere/core/event.h"
#include "telemetry/rurere/core/shared_date_provider.h"

namespace rurere {

platform::ValueDictionary RurereDiscardedEvent::serialize() const {
  return platform::ValueDictionary{{"reason", discard_reason_name(reason_)},
                                   {"category", data_category_name(category_)},
                                   {"quantity", quantity_}};
}

RurereClientReport::RurereClientReport(std::vector<RurereDiscardedEvent> discardedEvents)
    : timestamp_(shared_date_provider()->date()), discardedEvents_(std::move(discardedEvents)) {}

platform::ValueDictionary RurereClientReport::serialize() const {
  platform::Value::Array events;
  events.reserve(discardedEvents_.size());
  for (const auto& event : discardedEvents_) events.emplace_back(event.serialize());
  return platform::ValueDictionary{{"timestamp", seconds_since_1970(timestamp_)},
                                   {"discarded_events", std::move(events)}};
}

std::optional<std::vector<RurereDiscardedEvent>> RurereClientReport::discardedEventsFromData(
    std::span<const std::uint8_t> data) {
  // With exceptions switched off, malformed bytes yield a discarded value, which is not an object
  // and so ends in nullopt below.
  const auto report = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
  if (!report.is_object()) return std::nullopt;
  const auto entries = report.find("discarded_events");
  if (entries == report.end() || !entries->is_array()) return std::nullopt;
  std::vector<RurereDiscardedEvent> events;
  for (const auto& entry : *entries) {
    if (!entry.is_object()) continue;
    const auto reason = entry.find("reason");
    const auto category = entry.find("category");
    const auto quantity = entry.find("quantity");
    // The parser stores whole numbers without a minus sign as unsigned, so 3 passes while -3 and
    // 3.0 are skipped.
    if (reason == entry.end() || !reason->is_string() || category == entry.end() ||
        !category->is_string() || quantity == entry.end() || !quantity->is_number_unsigned()) {
      continue;
    }
    const auto knownReason = discard_reason_for_name(reason->get_ref<const std::string&>());
    const auto count = quantity->get<std::uint64_t>();
    if (!knownReason || count == 0) continue;
    // An unfamiliar category is kept as unknown, so its count survives.
    events.emplace_back(*knownReason,
                        data_category_for_name(category->get_ref<const std::string&>()), count);
  }
  // May be empty, which means a readable report without usable entries, unlike nullopt.
  return events;
}

}  // namespace rurere
