// RurereBreadcrumb: one entry of the trail of things that happened before an
// event. Unknown entries of a dictionary it was read from are kept and
// written back unchanged.
//
// The plain fields are not synchronised: set them on one thread before the
// breadcrumb is shared. unknown() and setUnknown() may be called from any
// thread at any time.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/value.h"
#include "telemetry/rurere/core/current_date_provider.h"
#include "telemetry/rurere/core/event_level.h"
#include "telemetry/rurere/core/serializable.h"

namespace rurere {

class RurereBreadcrumb final : public RurereSerializable {
 public:
  // Level info, category "default", timestamp now.
  RurereBreadcrumb();
  // Timestamp now (the system clock, not the SDK's date provider).
  RurereBreadcrumb(RurereEventLevel level, std::optional<std::string> category);
  // Reads "level", "timestamp", "category", "type", "message" and "data";
  // every other entry, and known keys holding another kind, go to unknown.
  static std::shared_ptr<RurereBreadcrumb> initWithDictionary(
      const platform::ValueDictionary& dict);

  RurereBreadcrumb(const RurereBreadcrumb& other);
  RurereBreadcrumb& operator=(const RurereBreadcrumb& other);

  platform::ValueDictionary serialize() const override;
  bool isEqualToBreadcrumb(const RurereBreadcrumb& other) const;
  std::uint64_t hash() const;
  // "<RurereBreadcrumb: 0x..., {serialized dictionary}>"
  std::string description() const;

  std::optional<platform::ValueDictionary> unknown() const;
  void setUnknown(std::optional<platform::ValueDictionary> unknown);

  RurereEventLevel level = RurereEventLevel::none;
  std::optional<std::string> category;
  std::optional<RurereDate> timestamp;
  std::optional<std::string> type;
  std::optional<std::string> message;
  std::optional<platform::ValueDictionary> data;

 private:
  struct Empty {};
  explicit RurereBreadcrumb(Empty) {}

  mutable std::mutex unknownMutex_;
  std::optional<platform::ValueDictionary> unknown_;
};

bool operator==(const RurereBreadcrumb& a, const RurereBreadcrumb& b);

// Hash helpers shared by the records: 0 for absent values; dictionaries hash
// by their size so that equal dictionaries (compared as sets) hash alike.
std::uint64_t record_hash(const std::optional<std::string>& text);
std::uint64_t record_hash(const std::optional<RurereDate>& date);
std::uint64_t record_hash(const std::optional<platform::ValueDictionary>& dict);

}  // namespace rurere
