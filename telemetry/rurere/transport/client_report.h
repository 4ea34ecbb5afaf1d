// Client reports: counts of data the SDK threw away, by reason and category,
// sent later as a "client_report" envelope item. Immutable values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/foundation/value.h"
#include "telemetry/rurere/core/current_date_provider.h"
#include "telemetry/rurere/core/serializable.h"
#include "telemetry/rurere/transport/data_category.h"

namespace rurere {

class RurereDiscardedEvent final : public RurereSerializable {
 public:
  RurereDiscardedEvent(RurereDiscardReason reason, RurereDataCategory category,
                       std::uint64_t quantity)
      : reason_(reason), category_(category), quantity_(quantity) {}

  RurereDiscardReason reason() const { return reason_; }
  RurereDataCategory category() const { return category_; }
  std::uint64_t quantity() const { return quantity_; }

  // {"reason", "category" (wire names), "quantity"}.
  platform::ValueDictionary serialize() const override;

 private:
  RurereDiscardReason reason_;
  RurereDataCategory category_;
  std::uint64_t quantity_;
};

class RurereClientReport final : public RurereSerializable {
 public:
  // Stamped with the shared date provider's now.
  explicit RurereClientReport(std::vector<RurereDiscardedEvent> discardedEvents);

  RurereDate timestamp() const { return timestamp_; }
  const std::vector<RurereDiscardedEvent>& discardedEvents() const { return discardedEvents_; }

  // {"timestamp": seconds since 1970, "discarded_events": [...]}.
  platform::ValueDictionary serialize() const override;

  // The entries of a serialised report (the payload of a "client_report"
  // item read back from disk), so that counts whose report is thrown away
  // can be counted again. Entries with an unknown reason, a category that is
  // not text or a quantity that is not a positive whole number are left
  // out; none when the bytes are not a report at all.
  static std::optional<std::vector<RurereDiscardedEvent>> discardedEventsFromData(
      std::span<const std::uint8_t> data);

 private:
  RurereDate timestamp_;
  std::vector<RurereDiscardedEvent> discardedEvents_;
};

}  // namespace rurere
