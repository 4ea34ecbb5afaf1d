/*
 * Implements a variant-based value tree with an insertion-ordered dictionary, a readable text form
 * and ISO 8601 date conversion. The dictionary keeps its entries in a vector and the positions of
 * its string keys in a hash map. The two must change together: a new string key goes into both,
 * and an erase renumbers the entries behind it. Value's lookups and subscripts delegate to that
 * dictionary. Equality is built on the integer accessors, which convert only when the result is
 * exact, and dictionary lookup uses that equality for non-string keys. The text form walks the
 * tree recursively and sends dates through formatISO8601.
 */
#include "platform/foundation/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <stdexcept>

namespace platform {

// ValueDictionary -------------------------------------------------------------

std::size_t ValueDictionary::StringHash::operator()(std::string_view s) const noexcept {
  // std::hash gives a std::string and a std::string_view of equal text the same hash. Together
  // with is_transparent and std::equal_to<>, this lets the index be searched by a view without
  // building a std::string.
  return std::hash<std::string_view>{}(s);
}

// Defaulted here and not in the class body, because Value is still incomplete there and the vector
// of Value pairs needs the full type.
ValueDictionary::ValueDictionary() = default;
ValueDictionary::ValueDictionary(std::initializer_list<Entry> entries) {
  // Going through set() means a repeated key keeps its first position and takes the last value:
  // a:1, b:2, a:3 gives a:3, b:2.
  for (const auto& [key, value] : entries) set(key, value);
}
ValueDictionary::ValueDictionary(const ValueDictionary&) = default;
ValueDictionary::ValueDictionary(ValueDictionary&&) noexcept = default;
ValueDictionary& ValueDictionary::operator=(const ValueDictionary&) = default;
ValueDictionary& ValueDictionary::operator=(ValueDictionary&&) noexcept = default;
ValueDictionary::~ValueDictionary() = default;

std::size_t ValueDictionary::size() const noexcept {
  return entries_.size();
}
bool ValueDictionary::empty() const noexcept {
  return entries_.empty();
}
ValueDictionary::const_iterator ValueDictionary::begin() const noexcept {
  return entries_.begin();
}
ValueDictionary::const_iterator ValueDictionary::end() const noexcept {
  return entries_.end();
}
const ValueDictionary::Entry& ValueDictionary::entryAt(std::size_t index) const {
  // at() checks the range, so an index of size() or more throws std::out_of_range.
  return entries_.at(index);
}

// Finds a key's position in entries_: strings through the hash index, other kinds by a linear scan
// with Value's ==. A key stored as 1 is therefore also found by 1.0, but not by true or by "1".
std::optional<std::size_t> ValueDictionary::indexOf(const Value& key) const {
  if (const std::string* s = key.string()) {
    const auto it = stringIndex_.find(std::string_view(*s));
    if (it == stringIndex_.end()) return std::nullopt;
    return it->second;
  }
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!entries_[i].first.isString() && entries_[i].first == key) return i;
  }
  return std::nullopt;
}

const Value* ValueDictionary::find(std::string_view key) const {
  const auto it = stringIndex_.find(key);
  return it == stringIndex_.end() ? nullptr : &entries_[it->second].second;
}
Value* ValueDictionary::find(std::string_view key) {
  const auto it = stringIndex_.find(key);
  return it == stringIndex_.end() ? nullptr : &entries_[it->second].second;
}
const Value* ValueDictionary::find(const Value& key) const {
  const auto index = indexOf(key);
  return index ? &entries_[*index].second : nullptr;
}
Value* ValueDictionary::find(const Value& key) {
  const auto index = indexOf(key);
  return index ? &entries_[*index].second : nullptr;
}

// The returned reference points into entries_, so a later insert or erase may invalidate it.
Value& ValueDictionary::operator[](std::string_view key) {
  if (Value* existing = find(key)) return *existing;
  // The size before the append is the position the new entry will take, so this line has to run
  // before emplace_back.
  stringIndex_.emplace(std::string(key), entries_.size());
  entries_.emplace_back(Value(key), Value());
  return entries_.back().second;
}

Value& ValueDictionary::operator[](const Value& key) {
  // String keys must take the other overload, which also fills stringIndex_. A string appended
  // below would have no index record, and lookups by that string would miss it.
  if (const std::string* s = key.string()) return (*this)[std::string_view(*s)];
  if (Value* existing = find(key)) return *existing;
  entries_.emplace_back(key, Value());
  return entries_.back().second;
}

// Both arguments are taken by value, so a value copied from this same dictionary is already
// detached when operator[] grows entries_ and moves its elements.
void ValueDictionary::set(Value key, Value value) {
  (*this)[key] = std::move(value);
}

bool ValueDictionary::erase(std::string_view key) {
  const auto it = stringIndex_.find(key);
  if (it == stringIndex_.end()) return false;
  // The position is copied out because the next line destroys the index record that holds it.
  const std::size_t index = it->second;
  stringIndex_.erase(it);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
  reindexFrom(index);
  return true;
}

bool ValueDictionary::erase(const Value& key) {
  // Only the text overload removes the index record along with the entry.
  if (const std::string* s = key.string()) return erase(std::string_view(*s));
  const auto index = indexOf(key);
  if (!index) return false;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(*index));
  reindexFrom(*index);
  return true;
}

// Corrects the index after an erase at this position. With a, b, c at 0, 1, 2, erasing b moves c
// to 1, and reindexFrom(1) writes that 1 into c's record. Call it after the vector has shrunk; it
// makes an erase linear in the number of later entries.
void ValueDictionary::reindexFrom(std::size_t index) {
  for (std::size_t i = index; i < entries_.size(); ++i) {
    if (const std::string* s = entries_[i].first.string()) {
      // The result of find is used unchecked, which relies on every string key in entries_ having
      // an index record.
      stringIndex_.find(std::string_view(*s))->second = i;
    }
  }
}

void ValueDictionary::clear() noexcept {
  entries_.clear();
  stringIndex_.clear();
}

bool operator==(const ValueDictionary& a, const ValueDictionary& b) {
  // With equal sizes, finding all of a's keys in b leaves no room for an extra key in b, so one
  // direction is enough.
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    const Value* other = b.find(key);
    if (!other || !(*other == value)) return false;
  }
  return true;
}

// Value -----------------------------------------------------------------------

bool Value::isInteger() const noexcept {
  // kind() is a cast of the variant's index, so the order of the Kind enumerators has to match the
  // order of the variant's alternatives.
  return kind() == Kind::integer || kind() == Kind::unsignedInteger;
}

bool Value::isNumber() const noexcept {
  return isInteger() || kind() == Kind::real;
}

std::optional<bool> Value::boolValue() const noexcept {
  if (const bool* b = std::get_if<bool>(&storage_)) return *b;
  return std::nullopt;
}

// Converts only when nothing is lost: 3.0 gives 3, while 3.5, NaN, infinity and an unsigned value
// above INT64_MAX give nullopt. Bools do not count as numbers.
std::optional<std::int64_t> Value::intValue() const noexcept {
  if (const auto* i = std::get_if<std::int64_t>(&storage_)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&storage_)) {
    if (*u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
    return std::nullopt;
  }
  // The range has to be tested before the cast, since casting a double that does not fit is
  // undefined behaviour. The lower bound is inclusive because -2^63 itself fits.
  if (const auto* d = std::get_if<double>(&storage_)) {
    // 2^63 is exactly representable; anything at or above it does not fit.
    if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -9223372036854775808.0 &&
        *d < 9223372036854775808.0) {
      return static_cast<std::int64_t>(*d);
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Value::uintValue() const noexcept {
  if (const auto* u = std::get_if<std::uint64_t>(&storage_)) return *u;
  if (const auto* i = std::get_if<std::int64_t>(&storage_)) {
    if (*i >= 0) return static_cast<std::uint64_t>(*i);
    return std::nullopt;
  }
  if (const auto* d = std::get_if<double>(&storage_)) {
    // The upper bound is 2^64 and exclusive, as the largest uint64 value has no exact double. -0.0
    // passes the test and gives 0.
    if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= 0 && *d < 18446744073709551616.0) {
      return static_cast<std::uint64_t>(*d);
    }
  }
  return std::nullopt;
}

// Integers beyond 2^53 may be rounded here, so numbersEqual calls this only when both sides are
// doubles.
std::optional<double> Value::doubleValue() const noexcept {
  if (const auto* d = std::get_if<double>(&storage_)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&storage_)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&storage_)) return static_cast<double>(*u);
  return std::nullopt;
}

std::optional<Value::Date> Value::dateValue() const noexcept {
  if (const auto* d = std::get_if<Date>(&storage_)) return *d;
  return std::nullopt;
}

std::string Value::stringOr(std::string_view fallback) const {
  if (const std::string* s = string()) return *s;
  return std::string(fallback);
}

const Value* Value::find(std::string_view key) const {
  const Dictionary* dictionary = dictionaryValue();
  return dictionary ? dictionary->find(key) : nullptr;
}

Value* Value::find(std::string_view key) {
  Dictionary* dictionary = dictionaryValue();
  return dictionary ? dictionary->find(key) : nullptr;
}

Value& Value::operator[](std::string_view key) {
  // The conversion has to come before the pointer is fetched, or a null value would throw below.
  // It lets v["a"]["b"] = 1 build two nested dictionaries from a null v.
  if (isNull()) storage_ = Dictionary();
  Dictionary* dictionary = dictionaryValue();
  if (!dictionary) throw std::invalid_argument("Value: subscript by key on a non-dictionary");
  return (*dictionary)[key];
}

void Value::push_back(Value item) {
  if (isNull()) storage_ = Array();
  Array* array = arrayValue();
  if (!array) throw std::invalid_argument("Value: push_back on a non-array");
  array->push_back(std::move(item));
}

std::size_t Value::size() const noexcept {
  if (const Array* array = arrayValue()) return array->size();
  if (const Dictionary* dictionary = dictionaryValue()) return dictionary->size();
  return 0;
}

namespace {

// Compares two numbers of any kinds exactly (no rounding through double for
// large integers).
bool numbersEqual(const Value& a, const Value& b) {
  if (a.isInteger() && b.isInteger()) {
    const auto ia = a.intValue();
    const auto ib = b.intValue();
    if (ia && ib) return *ia == *ib;
    // Reached when at least one side is above INT64_MAX. Two such values compare as uint64; a
    // negative partner has no uintValue, so -1 and 2^63 are unequal.
    const auto ua = a.uintValue();
    const auto ub = b.uintValue();
    return ua && ub && *ua == *ub;
  }
  if (a.isInteger() || b.isInteger()) {
    const Value& integer = a.isInteger() ? a : b;
    const Value& real = a.isInteger() ? b : a;
    // The double must be integral and map back onto the same integer.
    if (const auto i = integer.intValue()) {
      // The double is converted, not the integer: 2^53 + 1 would round to 2^53 as a double and
      // wrongly match it.
      const auto r = real.intValue();
      return r && *r == *i;
    }
    // Only an unsigned integer above INT64_MAX gets here, so the double is read as uint64 too.
    const auto r = real.uintValue();
    return r && r == integer.uintValue();
  }
  // Plain double comparison: 0.0 equals -0.0, and NaN equals nothing, itself included.
  return *a.doubleValue() == *b.doubleValue();
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
  // Numbers are handled first because the variant's own == is false as soon as the stored types
  // differ, which would make 1 and 1u unequal. Arrays and dictionaries come back to this operator
  // for their elements.
  if (a.isNumber() && b.isNumber()) return numbersEqual(a, b);
  return a.storage_ == b.storage_;
}

// Description -----------------------------------------------------------------

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t length = 0;
  std::uint32_t min = 0;
  std::uint32_t cp = 0;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    length = 2;
    cp = c & 0x1F;
    // min is the smallest code point that needs this many bytes. It lets the final test reject
    // overlong forms: C0 80 decodes to 0, which is below 0x80.
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    length = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    length = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; the test also keeps the loop below
  // inside s.
  if (i + length > s.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

void appendHexByte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Copies valid UTF-8 sequences whole and escapes ASCII control characters and invalid bytes, so
// the result is valid UTF-8 whatever s holds.
void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            appendHexByte(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t length = utf8SequenceLength(s, i);
    if (length == 0) {
      out += "\\x";
      appendHexByte(out, c);
      // Only the bad byte is skipped, and decoding resumes right after it: the bytes C3 41 give
      // \xc3 followed by A.
      ++i;
    } else {
      out.append(s.substr(i, length));
      i += length;
    }
  }
  out += '"';
}

// to_chars ignores the locale and writes a double as the shortest text that reads back as the same
// number, so 1.0 appears as 1. The buffer is larger than any 64-bit integer or shortest double
// needs, which is why the error code is not examined.
template <class T>
void appendNumber(std::string& out, T number) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  out.append(buffer, result.ptr);
}

// Appends to one shared string and calls itself for nested items. The unchecked dereferences rely
// on each case using the accessor of its own kind.
void appendDescription(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::null:
      out += "null";
      break;
    case Value::Kind::boolean:
      out += *value.boolValue() ? "true" : "false";
      break;
    case Value::Kind::integer:
      appendNumber(out, *value.intValue());
      break;
    case Value::Kind::unsignedInteger:
      appendNumber(out, *value.uintValue());
      break;
    case Value::Kind::real: {
      const double d = *value.doubleValue();
      // to_chars could write a sign for a NaN whose sign bit is set; this branch gives the plain
      // word.
      if (std::isnan(d))
        out += "nan";
      else if (std::isinf(d))
        out += d > 0 ? "inf" : "-inf";
      else
        appendNumber(out, d);
      break;
    }
    case Value::Kind::string:
      appendQuoted(out, *value.string());
      break;
    case Value::Kind::bytes: {
      const auto& bytes = *value.bytes();
      constexpr std::size_t kShown = 32;
      out += '<';
      // Up to 32 bytes appear as 64 hex digits; 40 bytes give those digits, then "...> (40
      // bytes)".
      for (std::size_t i = 0; i < bytes.size() && i < kShown; ++i) appendHexByte(out, bytes[i]);
      if (bytes.size() > kShown) out += "...";
      out += "> (";
      appendNumber(out, bytes.size());
      out += " bytes)";
      break;
    }
    case Value::Kind::date:
      out += formatISO8601(*value.dateValue());
      break;
    case Value::Kind::array: {
      out += '[';
      bool first = true;
      for (const Value& item : *value.arrayValue()) {
        if (!first) out += ", ";
        first = false;
        appendDescription(out, item);
      }
      out += ']';
      break;
    }
    case Value::Kind::dictionary: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : *value.dictionaryValue()) {
        if (!first) out += ", ";
        first = false;
        // Keys take the same path as values, so the string key "1" keeps its quotes and the
        // integer key 1 has none.
        appendDescription(out, key);
        out += ": ";
        appendDescription(out, item);
      }
      out += '}';
      break;
    }
    case Value::Kind::error: {
      std::string text;
      // An exception from the error's own description is replaced by a fixed word, so that it does
      // not escape into the code that is logging.
      try {
        text = value.error()->description();
      } catch (...) {
        text = "error";
      }
      out += "Error(";
      appendQuoted(out, text);
      out += ')';
      break;
    }
  }
}

}  // namespace

std::string Value::description() const {
  std::string out;
  appendDescription(out, *this);
  return out;
}

std::ostream& operator<<(std::ostream& os, const Value& value) {
  return os << value.description();
}

// ISO 8601 --------------------------------------------------------------------

namespace {

// Days since 1970-01-01 of a proleptic Gregorian civil date (Howard Hinnant's
// algorithm), so that no C library time-zone or locale state is involved.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last.
  y -= m <= 2;
  // Rounds toward negative infinity: year -1 gives era -1, where plain division would give 0 and a
  // negative yoe.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The day within a year that starts on 1 March; for 1 January it is (153 * 10 + 2) / 5 + 1 - 1 =
  // 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01, era 4 and doe 135080 give 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::string formatISO8601(Value::Date date) {
  using namespace std::chrono;
  // floor, because duration_cast rounds toward zero: half a millisecond before 1970 must give
  // 1969-12-31T23:59:59.999Z and not a negative time of day.
  const auto ms = floor<milliseconds>(date);
  const auto days = floor<std::chrono::days>(ms);
  const year_month_day ymd{days};
  const hh_mm_ss<milliseconds> tod{ms - days};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(tod.hours().count()),
                static_cast<int>(tod.minutes().count()), static_cast<int>(tod.seconds().count()),
                static_cast<int>(tod.subseconds().count()));
  return buffer;
}

std::optional<Value::Date> parseISO8601(std::string_view text) {
  std::size_t pos = 0;
  // Reads exactly count digits; pos and out change only on success.
  const auto digits = [&](std::size_t count, int& out) {
    if (pos + count > text.size()) return false;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    out = value;
    pos += count;
    return true;
  };
  const auto expect = [&](char c) {
    if (pos < text.size() && text[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(4, year) || !expect('-') || !digits(2, month) || !expect('-') || !digits(2, day))
    return std::nullopt;
  if (!(expect('T') || expect('t') || expect(' '))) return std::nullopt;
  if (!digits(2, hour) || !expect(':') || !digits(2, minute) || !expect(':') || !digits(2, second))
    return std::nullopt;
  std::int64_t nanos = 0;
  if (expect('.') || expect(',')) {
    // The first digit is worth 100,000,000 ns and each further one a tenth of that, so .25 gives
    // 200,000,000 + 50,000,000. After nine digits scale is 0, and more digits are consumed without
    // effect.
    std::int64_t scale = 100'000'000;
    std::size_t count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
      ++count;
    }
    if (count == 0) return std::nullopt;
  }
  int offsetSeconds = 0;
  // Z leaves the offset at 0. The branch is empty but needed, since a text without any zone is
  // rejected below.
  if (expect('Z') || expect('z')) {
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    if (!digits(2, oh)) return std::nullopt;
    // The result is ignored because the colon is optional: +02:00 and +0200 both parse.
    expect(':');
    if (!digits(2, om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offsetSeconds = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{year},
                                        std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  // ok() rejects days such as 30 February. Second 60 is accepted as a leap second and runs into
  // the next minute, so 23:59:60 becomes 00:00:00 of the next day.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const std::int64_t days =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The text gives local time, so the offset is subtracted: 07:08:09+02:00 is 05:08:09 UTC.
  const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
  // The clock counts nanoseconds: a date it cannot hold is no date.
  constexpr std::int64_t kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(Value::Date::duration::max()).count() - 1;
  // Checked in whole seconds, before the conversion to clock ticks could overflow. kLimit stops
  // one second short of the maximum to leave room for the fraction.
  if (seconds > kLimit || seconds < -kLimit) return std::nullopt;
  return Value::Date(std::chrono::duration_cast<Value::Date::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

}  // namespace platform
