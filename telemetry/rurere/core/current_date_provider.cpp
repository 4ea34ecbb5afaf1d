/*
 * Reads two clocks that must not be mixed: date() and the bucket derived from it follow the wall
 * clock, which may be set back, while systemTime() is monotonic and suits measuring intervals.
 */
#include "telemetry/rurere/core/current_date_provider.h"

#include <time.h>

namespace rurere {

std::uint64_t absolute_time_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

RurereDate RurereCurrentDateProvider::date() const {
  return std::chrono::system_clock::now();
}

std::int64_t RurereCurrentDateProvider::timezoneOffset() const {
  const time_t now = ::time(nullptr);
  tm local{};
  // Seconds east of UTC, daylight saving included; a failed conversion counts as UTC.
  if (localtime_r(&now, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

std::uint64_t RurereCurrentDateProvider::systemTime() const {
  return absolute_time_ns();
}

std::uint64_t RurereCurrentDateProvider::bucketTimestamp() const {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(date().time_since_epoch()).count();
  if (seconds <= 0) return 0;
  const auto whole = static_cast<std::uint64_t>(seconds);
  // Rounds down to ten seconds: 1234 gives 1230.
  return whole - whole % 10;
}

}  // namespace rurere
