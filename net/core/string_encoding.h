// Text encodings named by IANA character-set names, as responses announce them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pneumatic {

enum class StringEncoding {
  utf8,
  isoLatin1,
  utf16,  // with a byte-order mark
  utf16BigEndian,
  utf16LittleEndian,
  utf32,
  utf32BigEndian,
  utf32LittleEndian,
};

// The encoding of a charset name (any letter case); none for names outside
// the table ("utf-8", "iso-8859-1", "unicode-1-1", "iso-10646-ucs-2", "utf-16",
// "utf-16be", "utf-16le", "utf-32", "utf-32be", "utf-32le").
std::optional<StringEncoding> stringEncoding(std::string_view ianaCharsetName);

// "Unicode (UTF-8)", "Western (ISO Latin 1)", ...
std::string description(StringEncoding encoding);

}  // namespace pneumatic
