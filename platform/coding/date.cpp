/*
 * Converts between points on the system clock and either text or floating-point seconds.
 * Formatting shifts a date by the UTC offset, splits it into calendar fields and writes them token
 * by token; parsing walks the same tokens over the input, fills the fields, joins them and takes
 * the offset off again. The constructor and both directions share tokenize, so a pattern that
 * passes construction is accepted later too. Malformed text gives nullopt, while an unsupported
 * pattern throws.
 */
#include "platform/coding/date.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "platform/foundation/value.h"

namespace platform::coding {
namespace {

using namespace std::chrono;

// The defaults matter when parsing: a field the pattern leaves out keeps its value here, so
// "HH:mm" yields a time on 1970-01-01.
struct Fields {
  int year = 1970;
  unsigned month = 1, day = 1;
  int hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
};

Fields split(Date date) {
  // Rounding down, not toward zero, keeps the rest of the day non-negative for dates before 1970:
  // one second before the epoch is 1969-12-31 plus 86399 seconds, giving 23:59:59.
  const auto localDays = floor<days>(date);
  const year_month_day ymd(localDays);
  const auto rest = date - localDays;
  Fields f;
  f.year = static_cast<int>(ymd.year());
  f.month = static_cast<unsigned>(ymd.month());
  f.day = static_cast<unsigned>(ymd.day());
  const auto secs = duration_cast<seconds>(rest);
  f.hour = static_cast<int>(secs.count() / 3600);
  f.minute = static_cast<int>(secs.count() / 60 % 60);
  f.second = static_cast<int>(secs.count() % 60);
  f.nanos = duration_cast<nanoseconds>(rest - secs).count();
  return f;
}

std::optional<Date> join(const Fields& f) {
  const year_month_day ymd{year{f.year}, month{f.month}, day{f.day}};
  // Only upper bounds are tested because the digit reader never yields a negative number. Second
  // 60 passes and carries over in the sum, so 23:59:60 becomes 00:00:00 of the next day.
  if (!ymd.ok() || f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
  return Date(sys_days(ymd)) + hours(f.hour) + minutes(f.minute) + seconds(f.second) +
         duration_cast<Date::duration>(nanoseconds(f.nanos));
}

// The width is a minimum and leaves out the sign: -5 at width 4 gives "-0005", and a longer number
// is written in full.
void appendNumber(std::string& out, std::int64_t value, int width) {
  if (value < 0) {
    out += '-';
    value = -value;
  }
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  for (auto digits = end - buffer; digits < width; ++digits) out += '0';
  out.append(buffer, end);
}

void appendOffset(std::string& out, minutes offset, bool colon, bool zForUTC) {
  if (zForUTC && offset.count() == 0) {
    out += 'Z';
    return;
  }
  out += offset.count() < 0 ? '-' : '+';
  // The sign is already written, so hours and minutes both come from the magnitude: -330 gives 5
  // and 30, hence "-05:30".
  const auto total = std::abs(offset.count());
  appendNumber(out, total / 60, 2);
  if (colon) out += ':';
  appendNumber(out, total % 60, 2);
}

// Reads exactly `width` digits (or 1..2 digits when width is 0).
std::optional<int> readDigits(std::string_view text, std::size_t& pos, int width) {
  std::size_t count = 0;
  int value = 0;
  const std::size_t limit = width == 0 ? 2 : static_cast<std::size_t>(width);
  while (count < limit && pos + count < text.size() && text[pos + count] >= '0' &&
         text[pos + count] <= '9') {
    value = value * 10 + (text[pos + count] - '0');
    ++count;
  }
  if (count == 0 || (width != 0 && count != static_cast<std::size_t>(width))) return std::nullopt;
  // The position moves only on success, so a failed read leaves it at the first character tried.
  pos += count;
  return value;
}

std::optional<minutes> readOffset(std::string_view text, std::size_t& pos) {
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
    return minutes(0);
  }
  if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
  const bool negative = text[pos++] == '-';
  const auto h = readDigits(text, pos, 2);
  if (!h) return std::nullopt;
  // The colon is optional whichever pattern letter asked for the offset, so "+0530" and "+05:30"
  // both give 330 minutes.
  if (pos < text.size() && text[pos] == ':') ++pos;
  const auto m = readDigits(text, pos, 2);
  if (!m || *h > 23 || *m > 59) return std::nullopt;
  const minutes offset(*h * 60 + *m);
  return negative ? -offset : offset;
}

// One token of a pattern: a run of one letter, or literal text.
struct Token {
  char letter = 0;  // 0 for a literal
  int count = 0;
  std::string literal;
};

std::vector<Token> tokenize(std::string_view pattern) {
  std::vector<Token> tokens;
  for (std::size_t i = 0; i < pattern.size();) {
    const char c = pattern[i];
    if (c == '\'') {
      Token t;
      ++i;
      // A doubled quote outside a literal is one quote character; the loop below treats a doubled
      // quote inside a literal the same way.
      if (i < pattern.size() && pattern[i] == '\'') {
        t.literal = "'";
        ++i;
      } else {
        while (i < pattern.size()) {
          if (pattern[i] == '\'') {
            if (i + 1 < pattern.size() && pattern[i + 1] == '\'') {
              t.literal += '\'';
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          t.literal += pattern[i++];
        }
      }
      tokens.push_back(std::move(t));
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      Token t;
      t.letter = c;
      while (i < pattern.size() && pattern[i] == c) {
        ++t.count;
        ++i;
      }
      // The limit of nine on S keeps a fraction within nanoseconds and its digits within the int
      // that readDigits builds, since 999999999 still fits.
      const bool known =
          (c == 'y' && (t.count == 2 || t.count == 4)) ||
          ((c == 'M' || c == 'd' || c == 'H' || c == 'm' || c == 's') && t.count <= 2) ||
          (c == 'S' && t.count <= 9) || (c == 'Z' && t.count == 1) || (c == 'X' && t.count == 3);
      if (!known) throw std::invalid_argument("unsupported date pattern letter");
      tokens.push_back(std::move(t));
    } else {
      Token t;
      t.literal = std::string(1, c);
      ++i;
      tokens.push_back(std::move(t));
    }
  }
  return tokens;
}

}  // namespace

double secondsSince1970(Date date) {
  const auto since = date.time_since_epoch();
  // Whole seconds and fraction are converted apart to keep the low digits. Rounding down makes the
  // fraction non-negative: -0.25 s becomes -1 + 0.75.
  const auto whole = floor<std::chrono::seconds>(since);
  return static_cast<double>(whole.count()) +
         static_cast<double>(duration_cast<nanoseconds>(since - whole).count()) / 1e9;
}
double secondsSince2001(Date date) {
  return secondsSince1970(date) - kSecondsFrom1970To2001;
}

Date dateFromSecondsSince1970(double seconds) {
  // Out-of-range or non-finite input clamps instead of overflowing the clock.
  constexpr double limit = 9.2e9;  // about 290 years either side, within nanosecond ticks
  // NaN and both infinities become 0, the 1970 epoch. This must precede the clamp, because fmin
  // ignores a NaN and would return the upper limit.
  if (!std::isfinite(seconds)) seconds = 0;
  seconds = std::fmax(-limit, std::fmin(limit, seconds));
  // Whole seconds and the fraction apart: one product in nanoseconds would lose
  // the low digits (a double holds about 16).
  const double whole = std::floor(seconds);
  // Rounding can reach a full 1000000000 nanoseconds; the duration sum below then carries it into
  // the next second.
  const auto nanos = static_cast<std::int64_t>(std::llround((seconds - whole) * 1e9));
  return Date(duration_cast<Date::duration>(std::chrono::seconds(static_cast<std::int64_t>(whole)) +
                                            nanoseconds(nanos)));
}
Date dateFromSecondsSince2001(double seconds) {
  return dateFromSecondsSince1970(seconds + kSecondsFrom1970To2001);
}

std::string iso8601Text(Date date) {
  // Dropping the fraction by rounding down means 59.9 seconds prints as 59, never as 60.
  const Fields f = split(floor<seconds>(date));
  std::string out;
  appendNumber(out, f.year, 4);
  out += '-';
  appendNumber(out, f.month, 2);
  out += '-';
  appendNumber(out, f.day, 2);
  out += 'T';
  appendNumber(out, f.hour, 2);
  out += ':';
  appendNumber(out, f.minute, 2);
  out += ':';
  appendNumber(out, f.second, 2);
  out += 'Z';
  return out;
}

std::optional<Date> parseISO8601(std::string_view text) {
  // The platform:: qualifier is needed: without it the name would resolve to this very function
  // and recurse.
  return platform::parseISO8601(text);
}

DateFormatter::DateFormatter(std::string pattern, std::chrono::minutes utcOffset)
    : pattern_(std::move(pattern)), utcOffset_(utcOffset) {
  (void)tokenize(pattern_);  // rejects unsupported patterns at construction
}

std::string DateFormatter::string(Date date) const {
  // Adding the offset first makes the UTC-based split yield local fields; date() subtracts it to
  // reverse this.
  const Fields f = split(date + utcOffset_);
  std::string out;
  for (const auto& t : tokenize(pattern_)) {
    switch (t.letter) {
      case 0:
        out += t.literal;
        break;
      case 'y':
        appendNumber(out, t.count == 2 ? f.year % 100 : f.year, t.count);
        break;
      case 'M':
        appendNumber(out, f.month, t.count);
        break;
      case 'd':
        appendNumber(out, f.day, t.count);
        break;
      case 'H':
        appendNumber(out, f.hour, t.count);
        break;
      case 'm':
        appendNumber(out, f.minute, t.count);
        break;
      case 's':
        appendNumber(out, f.second, t.count);
        break;
      case 'S': {
        std::int64_t fraction = f.nanos;
        // Digits beyond the requested count are cut, not rounded: 123456789 with SSS is divided
        // six times and leaves 123. Padding then restores leading zeros, so 5000000 gives "005".
        for (int i = t.count; i < 9; ++i) fraction /= 10;
        appendNumber(out, fraction, t.count);
        break;
      }
      case 'Z':
        appendOffset(out, utcOffset_, false, false);
        break;
      case 'X':
        appendOffset(out, utcOffset_, true, true);
        break;
    }
  }
  return out;
}

std::optional<Date> DateFormatter::date(std::string_view text) const {
  Fields f;
  // An offset read from the text takes precedence over the formatter's own, which applies only
  // when the pattern has no Z or XXX.
  std::optional<minutes> offset;
  std::size_t pos = 0;
  for (const auto& t : tokenize(pattern_)) {
    if (t.letter == 0) {
      // The position never passes the end of the text, so substr can't throw; text that is too
      // short gives a shorter piece, which fails the comparison.
      if (text.substr(pos, t.literal.size()) != t.literal) return std::nullopt;
      pos += t.literal.size();
      continue;
    }
    if (t.letter == 'Z' || t.letter == 'X') {
      offset = readOffset(text, pos);
      if (!offset) return std::nullopt;
      continue;
    }
    // A single letter such as d or H takes one or two digits, so "d" reads both 7 and 17; repeated
    // letters demand exactly that many digits.
    const int width = t.count == 1 ? 0 : t.count;
    const auto value = readDigits(text, pos, width);
    if (!value) return std::nullopt;
    switch (t.letter) {
      case 'y':
        // Two-digit years always land in 2000 to 2099, so 24 means 2024.
        f.year = t.count == 2 ? 2000 + *value : *value;
        break;
      case 'M':
        f.month = static_cast<unsigned>(*value);
        break;
      case 'd':
        f.day = static_cast<unsigned>(*value);
        break;
      case 'H':
        f.hour = *value;
        break;
      case 'm':
        f.minute = *value;
        break;
      case 's':
        f.second = *value;
        break;
      case 'S': {
        std::int64_t nanos = *value;
        // Scales the digits up to nanoseconds: "045" under SSS is 45, multiplied by ten six times,
        // giving 45000000.
        for (int i = t.count; i < 9; ++i) nanos *= 10;
        f.nanos = nanos;
        break;
      }
    }
  }
  // Leftover text after the last token is a mismatch, not something to ignore.
  if (pos != text.size()) return std::nullopt;
  const auto local = join(f);
  if (!local) return std::nullopt;
  // Local time minus offset is UTC: 12:00 read with +02:00 becomes 10:00.
  return *local - offset.value_or(utcOffset_);
}

}  // namespace platform::coding
