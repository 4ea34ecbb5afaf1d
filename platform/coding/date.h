// Dates and byte buffers as the coders see them, and the date texts they write.
//
// A Date is a point on the system clock (the same type as platform::Value's
// dates). Nothing here reads the C library's locale or time zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::coding {

using Date = std::chrono::system_clock::time_point;
using Data = std::vector<std::uint8_t>;

// Seconds between 1970-01-01T00:00:00Z and 2001-01-01T00:00:00Z.
inline constexpr double kSecondsFrom1970To2001 = 978307200.0;

double secondsSince1970(Date date);
double secondsSince2001(Date date);
Date dateFromSecondsSince1970(double seconds);
Date dateFromSecondsSince2001(double seconds);

// "2024-01-02T03:04:05Z": whole seconds in UTC, the internet date-time form.
std::string iso8601Text(Date date);
// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM|±HHMM)"; nullopt when malformed.
std::optional<Date> parseISO8601(std::string_view text);

// A fixed-pattern date formatter: no names of months or days (those would
// depend on a locale), a fixed offset from UTC. Pattern letters: yyyy, yy, MM,
// M, dd, d, HH, H, mm, ss, S..S (fraction, as many digits as letters), Z
// (+0000), XXX (Z or +00:00), and 'quoted literals' ('' is one quote). Other
// ASCII letters are not allowed; every other character is written as is.
class DateFormatter final {
 public:
  explicit DateFormatter(std::string pattern, std::chrono::minutes utcOffset = {});

  const std::string& pattern() const { return pattern_; }
  std::chrono::minutes utcOffset() const { return utcOffset_; }

  std::string string(Date date) const;
  // The exact pattern must match; nullopt otherwise.
  std::optional<Date> date(std::string_view text) const;

 private:
  std::string pattern_;
  std::chrono::minutes utcOffset_;
};

}  // namespace platform::coding
