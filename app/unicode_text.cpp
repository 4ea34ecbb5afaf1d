/*
 * Wraps ICU's C functions, which count in int32_t, behind standard string types. Both converters
 * allocate for the worst case, let ICU report the true length and shrink to it; trimming only
 * moves two indexes inward and copies nothing.
 */
#include "app/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <climits>
#include <stdexcept>

namespace pexamo {

std::u16string toUtf16(std::string_view utf8) {
  if (utf8.empty()) return {};
  if (utf8.size() > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("text too long");
  std::u16string out(utf8.size(), u'\0');  // UTF-16 never needs more units than UTF-8 bytes
  int32_t length = 0;
  // Must start at U_ZERO_ERROR, as ICU does nothing when handed a failure. A text that fills the
  // buffer exactly, such as pure ASCII, leaves a "not terminated" warning, which U_FAILURE does
  // not count.
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                       &length, utf8.data(), static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr,
                       &status);
  if (U_FAILURE(status)) throw std::runtime_error("UTF-8 conversion failed");
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::string toUtf8(std::u16string_view utf16) {
  if (utf16.empty()) return {};
  if (utf16.size() > static_cast<std::size_t>(INT32_MAX / 3)) {
    throw std::length_error("text too long");
  }
  // One unit needs at most three bytes, U+FFFD included; a surrogate pair makes four from two
  // units.
  std::string out(utf16.size() * 3, '\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length,
                     reinterpret_cast<const UChar*>(utf16.data()),
                     static_cast<int32_t>(utf16.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) throw std::runtime_error("UTF-16 conversion failed");
  out.resize(static_cast<std::size_t>(length));
  return out;
}

bool isWhitespaceOrNewline(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x85:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      // Takes in the no-break space U+00A0 but not the zero-width space U+200B, a format
      // character.
      return u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
  }
}

// The result points into `text`, so it is valid only as long as that buffer.
std::string_view trimWhitespaceAndNewlines(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("text too long");
  const auto length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !isWhitespaceOrNewline(static_cast<char32_t>(c))) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c = 0;
    // Never steps back past begin, so a text of nothing but white space ends up empty.
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !isWhitespaceOrNewline(static_cast<char32_t>(c))) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace pexamo
