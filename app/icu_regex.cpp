/*
 * Wraps ICU's C regex calls so that each handle has one owner and match errors become exceptions.
 * A pattern is compiled first, then a subject is bound with setText, then one of the match calls
 * runs, and group reads the ranges that call left in the handle. Each call starts with a fresh
 * status, because ICU functions return at once when handed a failed one.
 */
#include "app/icu_regex.h"

#include <unicode/uregex.h>
#include <unicode/utypes.h>

#include <climits>
#include <cstdio>

namespace pexamo {
namespace {

void checkMatchStatus(UErrorCode status) {
  if (U_FAILURE(status)) {
    throw RegexMatchFault(std::string("regular expression match failed: ") + u_errorName(status));
  }
}

}  // namespace

void IcuRegex::Closer::operator()(URegularExpression* regex) const {
  uregex_close(regex);
}

std::optional<IcuRegex> IcuRegex::compile(std::u16string_view pattern, std::string* error) {
  // ICU takes lengths as int32_t, so a longer pattern would be garbled by the cast below.
  if (pattern.size() > static_cast<std::size_t>(INT32_MAX)) {
    if (error) *error = "pattern too long";
    return std::nullopt;
  }
  UParseError parseError{};
  UErrorCode status = U_ZERO_ERROR;
  URegularExpression* regex =
      uregex_open(reinterpret_cast<const UChar*>(pattern.data()),
                  static_cast<int32_t>(pattern.size()), 0, &parseError, &status);
  if (U_FAILURE(status)) {
    if (regex) uregex_close(regex);
    if (error) {
      *error = std::string(u_errorName(status)) + " at offset " +
               std::to_string(parseError.offset < 0 ? 0 : parseError.offset);
    }
    return std::nullopt;
  }
  // From here the returned object owns the handle and closes it through Closer.
  return IcuRegex(regex);
}

void IcuRegex::setStackLimit(std::int32_t bytes) {
  UErrorCode status = U_ZERO_ERROR;
  uregex_setStackLimit(regex_.get(), bytes, &status);
  checkMatchStatus(status);
}

void IcuRegex::setText(std::u16string_view text) {
  if (text.size() >= static_cast<std::size_t>(INT32_MAX)) throw std::length_error("text too long");
  static const UChar kEmpty[1] = {0};
  UErrorCode status = U_ZERO_ERROR;
  uregex_setText(regex_.get(), text.empty() ? kEmpty : reinterpret_cast<const UChar*>(text.data()),
                 static_cast<int32_t>(text.size()), &status);
  checkMatchStatus(status);
}

bool IcuRegex::matches() {
  UErrorCode status = U_ZERO_ERROR;
  // The start index -1 makes ICU match against the whole subject instead of from a given offset.
  const UBool found = uregex_matches(regex_.get(), -1, &status);
  checkMatchStatus(status);
  return found != 0;
}

bool IcuRegex::find(std::int32_t start) {
  UErrorCode status = U_ZERO_ERROR;
  const UBool found = uregex_find(regex_.get(), start, &status);
  checkMatchStatus(status);
  return found != 0;
}

bool IcuRegex::lookingAt(std::int32_t start) {
  UErrorCode status = U_ZERO_ERROR;
  const UBool found = uregex_lookingAt(regex_.get(), start, &status);
  checkMatchStatus(status);
  return found != 0;
}

// Group 0 is the whole match. Unlike the match calls, this one does not throw: an ICU error, such
// as a group number the pattern lacks or no current match, also gives nullopt. ICU reports -1 for
// a group that took no part.
std::optional<std::pair<std::int32_t, std::int32_t>> IcuRegex::group(std::int32_t n) const {
  UErrorCode status = U_ZERO_ERROR;
  const int32_t begin = uregex_start(regex_.get(), n, &status);
  const int32_t end = uregex_end(regex_.get(), n, &status);
  if (U_FAILURE(status) || begin < 0 || end < begin) return std::nullopt;
  return std::pair{begin, end};
}

void printInvalidRegularExpression(std::string_view error) {
  std::string line = "Invalid regular expression: ";
  line.append(error);
  line.push_back('\n');
  // The line is built first and written with its length, so it goes out in one call and a null
  // character in the error does not cut it short.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace pexamo
