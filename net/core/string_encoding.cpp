/*
 * Turns a charset name into an encoding value, and an encoding value into fixed display text. The
 * two functions share no state and are not inverses: the display text is not accepted back as a
 * charset name.
 */
#include "net/core/string_encoding.h"

#include "net/core/http_headers.h"

namespace pneumatic {

std::optional<StringEncoding> stringEncoding(std::string_view ianaCharsetName) {
  // The name is folded first because the comparisons below are exact: "UTF-8" matches as "utf-8",
  // while "utf8" matches nothing and yields std::nullopt.
  const std::string name = headerNameKey(ianaCharsetName);
  if (name == "utf-8") return StringEncoding::utf8;
  if (name == "iso-8859-1") return StringEncoding::isoLatin1;
  if (name == "unicode-1-1" || name == "iso-10646-ucs-2" || name == "utf-16") {
    return StringEncoding::utf16;
  }
  if (name == "utf-16be") return StringEncoding::utf16BigEndian;
  if (name == "utf-16le") return StringEncoding::utf16LittleEndian;
  if (name == "utf-32") return StringEncoding::utf32;
  if (name == "utf-32be") return StringEncoding::utf32BigEndian;
  if (name == "utf-32le") return StringEncoding::utf32LittleEndian;
  return std::nullopt;
}

std::string description(StringEncoding encoding) {
  switch (encoding) {
    case StringEncoding::utf8:
      return "Unicode (UTF-8)";
    case StringEncoding::isoLatin1:
      return "Western (ISO Latin 1)";
    case StringEncoding::utf16:
      return "Unicode (UTF-16)";
    case StringEncoding::utf16BigEndian:
      return "Unicode (UTF-16BE)";
    case StringEncoding::utf16LittleEndian:
      return "Unicode (UTF-16LE)";
    case StringEncoding::utf32:
      return "Unicode (UTF-32)";
    case StringEncoding::utf32BigEndian:
      return "Unicode (UTF-32BE)";
    case StringEncoding::utf32LittleEndian:
      return "Unicode (UTF-32LE)";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "Unknown";
}

}  // namespace pneumatic
