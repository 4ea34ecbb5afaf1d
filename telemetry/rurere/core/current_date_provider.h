// The SDK's clock: wall-clock dates, the time-zone offset and a monotonic
// system time, behind a replaceable object (tests substitute their own), plus
// the plain monotonic-time helpers.
#pragma once

#include <chrono>
#include <cstdint>

namespace rurere {

using RurereDate = std::chrono::system_clock::time_point;

// The monotonic uptime clock in nanoseconds (CLOCK_MONOTONIC: never goes back,
// does not advance while the machine is suspended).
std::uint64_t absolute_time_ns();
// True when b is not earlier than a.
constexpr bool is_chronological(std::uint64_t a, std::uint64_t b) {
  return b >= a;
}
// b - a, or 0 when b is earlier than a.
constexpr std::uint64_t duration_ns(std::uint64_t a, std::uint64_t b) {
  return b < a ? 0 : b - a;
}

// Stateless and thread-safe; subclasses used in tests decide their own rules.
class RurereCurrentDateProvider {
 public:
  virtual ~RurereCurrentDateProvider() = default;

  // Now.
  virtual RurereDate date() const;
  // Seconds east of UTC of the local time zone at this moment.
  virtual std::int64_t timezoneOffset() const;
  // absolute_time_ns().
  virtual std::uint64_t systemTime() const;
  // Whole seconds since 1970 of date(), rounded down to a multiple of 10.
  virtual std::uint64_t bucketTimestamp() const;
};

}  // namespace rurere
