// ISO 8601 date texts as the SDK writes them ("2024-05-06T07:08:09.123Z",
// always UTC, independent of the process's locale and time zone) and the
// small date rules of RurereDateUtil. All functions are thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "telemetry/rurere/core/current_date_provider.h"

namespace rurere {

// "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'" in UTC; fractions of a millisecond are cut.
std::string iso8601_string_from_date(RurereDate date);
// "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'", else "yyyy-MM-dd'T'HH:mm:ss'Z'", read as
// UTC; nullopt when the text matches neither exactly, or names a time outside
// what RurereDate holds (about the years 1678 to 2262).
std::optional<RurereDate> date_from_iso8601_string(std::string_view text);

// Date comparisons against a date provider it shares. Immutable.
class RurereDateUtil final {
 public:
  explicit RurereDateUtil(std::shared_ptr<const RurereCurrentDateProvider> currentDateProvider);

  // True when the date is strictly later than the provider's now; false for none.
  bool isInFuture(const std::optional<RurereDate>& date) const;

  // The later of two dates (the second on a tie), the one present when the
  // other is missing, none when both are.
  static std::optional<RurereDate> getMaximumDate(const std::optional<RurereDate>& first,
                                                  const std::optional<RurereDate>& other);
  // Seconds since 1970 times 1000, truncated toward zero.
  static std::int64_t millisecondsSince1970(RurereDate date);

  const std::shared_ptr<const RurereCurrentDateProvider>& currentDateProvider() const {
    return currentDateProvider_;
  }

 private:
  std::shared_ptr<const RurereCurrentDateProvider> currentDateProvider_;
};

}  // namespace rurere
