/*
 * Turns counts of discarded events into the dictionary form of a client report.
 */
#include "telemetry/Sources/Rurere/transport/client_report.h"

#include "telemetry/Sources/Rurere/core/event.h"
#include "telemetry/Sources/Rurere/core/shared_date_provider.h"

namespace rurere {

platform::ValueDictionary RurereDiscardedEvent::serialize() const {
  return platform::ValueDictionary{{"reason", discard_reason_name(reason_)},
                                   {"category", data_category_name(category_)},
                                   {"quantity", quantity_}};
}

// The time is taken once, here, so serializing the report again later gives the same timestamp.
RurereClientReport::RurereClientReport(std::vector<RurereDiscardedEvent> discardedEvents)
    : timestamp_(shared_date_provider()->date()), discardedEvents_(std::move(discardedEvents)) {}

platform::ValueDictionary RurereClientReport::serialize() const {
  platform::Value::Array events;
  events.reserve(discardedEvents_.size());
  // Keeps the order of the list and merges nothing; with no events the report still carries an
  // empty array.
  for (const auto& event : discardedEvents_) events.emplace_back(event.serialize());
  return platform::ValueDictionary{{"timestamp", seconds_since_1970(timestamp_)},
                                   {"discarded_events", std::move(events)}};
}

}  // namespace rurere
