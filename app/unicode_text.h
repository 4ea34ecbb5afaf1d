// Text helpers on ICU: UTF-8/UTF-16 conversion and the platform's trimming of
// white space and line breaks. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace pexamo {

// UTF-8 to UTF-16; malformed bytes become U+FFFD.
std::u16string toUtf16(std::string_view utf8);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string toUtf8(std::u16string_view utf16);

// The platform's white-space-and-newline set: Unicode space separators, tab,
// line feed, vertical tab, form feed, carriage return, next line, line
// separator and paragraph separator.
bool isWhitespaceOrNewline(char32_t c);

// `text` without leading and trailing characters of that set. Malformed UTF-8
// is never removed (it is not white space). Throws std::length_error beyond
// 2 GiB.
std::string_view trimWhitespaceAndNewlines(std::string_view text);

}  // namespace pexamo
