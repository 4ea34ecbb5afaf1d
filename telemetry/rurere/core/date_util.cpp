/*
 * Converts between RurereDate and UTC ISO 8601 text, and compares dates against a clock handed in
 * from outside. Parsing is a strict left-to-right scan: one cursor moves through the text, the
 * helpers advance it only on success, and the fields are checked for range before they are
 * combined into a time point. Writing is left to the platform formatter.
 */
#include "telemetry/rurere/core/date_util.h"

#include <chrono>

#include "platform/foundation/value.h"

namespace rurere {
namespace {

// Reads exactly `count` ASCII digits.
bool readDigits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  // On failure neither `pos` nor `out` changes. Signs and spaces are refused because each
  // character must be a digit.
  if (pos + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  out = value;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

std::optional<RurereDate> parse(std::string_view text, bool withMilliseconds) {
  using namespace std::chrono;
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
  if (!readDigits(text, pos, 4, year) || !expect(text, pos, '-') ||
      !readDigits(text, pos, 2, month) || !expect(text, pos, '-') ||
      !readDigits(text, pos, 2, day) || !expect(text, pos, 'T') ||
      !readDigits(text, pos, 2, hour) || !expect(text, pos, ':') ||
      !readDigits(text, pos, 2, minute) || !expect(text, pos, ':') ||
      !readDigits(text, pos, 2, second)) {
    return std::nullopt;
  }
  if (withMilliseconds && (!expect(text, pos, '.') || !readDigits(text, pos, 3, millis))) {
    return std::nullopt;
  }
  // The cursor must end exactly at the end of the text, so anything after the 'Z' makes it
  // invalid.
  if (!expect(text, pos, 'Z') || pos != text.size()) return std::nullopt;
  const year_month_day ymd{std::chrono::year{year},
                           std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  // ok() knows the month lengths and leap years: 2023-02-29 is refused, 2024-02-29 passes. A leap
  // second written as :60 is refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const auto time =
      sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second} + milliseconds{millis};
  // Dates are nanoseconds in 64 bits (about 1678 to 2262); later or earlier
  // texts would overflow, so they read as no date.
  constexpr auto kMin = floor<milliseconds>(RurereDate::min().time_since_epoch());
  constexpr auto kMax = floor<milliseconds>(RurereDate::max().time_since_epoch());
  const auto since = time_point_cast<milliseconds>(time).time_since_epoch();
  // floor rounds kMin down to a millisecond that lies below the smallest RurereDate, so equality
  // has to be refused as well. The check runs in milliseconds because the cast to the finer unit
  // below could overflow.
  if (since <= kMin || since >= kMax) return std::nullopt;
  return time_point_cast<RurereDate::duration>(time);
}

}  // namespace

std::string iso8601_string_from_date(RurereDate date) {
  return platform::formatISO8601(date);
}

std::optional<RurereDate> date_from_iso8601_string(std::string_view text) {
  // "2024-05-06T07:08:09Z" fails the first scan at the missing '.', then passes the second, which
  // starts again from the beginning. A fraction such as ".12" fails both.
  if (auto date = parse(text, true)) return date;
  return parse(text, false);
}

RurereDateUtil::RurereDateUtil(std::shared_ptr<const RurereCurrentDateProvider> currentDateProvider)
    : currentDateProvider_(std::move(currentDateProvider)) {}

bool RurereDateUtil::isInFuture(const std::optional<RurereDate>& date) const {
  // A missing date returns before the provider is used; with a date present the provider must not
  // be null.
  if (!date) return false;
  return currentDateProvider_->date() < *date;
}

std::optional<RurereDate> RurereDateUtil::getMaximumDate(const std::optional<RurereDate>& first,
                                                         const std::optional<RurereDate>& other) {
  if (!first) return other;
  if (!other) return first;
  return *first > *other ? first : other;
}

std::int64_t RurereDateUtil::millisecondsSince1970(RurereDate date) {
  const double seconds = std::chrono::duration<double>(date.time_since_epoch()).count();
  return static_cast<std::int64_t>(seconds * 1000.0);
}

}  // namespace rurere
