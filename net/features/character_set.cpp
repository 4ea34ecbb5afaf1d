/*
 * Edits a 128-bit membership table of ASCII characters and escapes text byte by byte against such
 * a table.
 */
#include "net/features/character_set.h"

namespace pneumatic {

CharacterSet& CharacterSet::insert(std::string_view characters) {
  for (const char c : characters) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 128 up are silently ignored; bitset::set would throw out_of_range for them.
    if (byte < 128) members_.set(byte);
  }
  return *this;
}

CharacterSet& CharacterSet::remove(std::string_view characters) {
  for (const char c : characters) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 128) members_.reset(byte);
  }
  return *this;
}

const CharacterSet& CharacterSet::urlQueryAllowed() {
  static const CharacterSet set(
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=:@/?");
  return set;
}

// A percent sign is escaped too unless the set holds it: with urlQueryAllowed(), "%20" becomes
// "%2520".
std::string percentEscaped(std::string_view text, const CharacterSet& allowed) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (allowed.contains(c)) {
      out += c;
    } else {
      // Where char is signed, shifting a negative value would index outside kHex.
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

}  // namespace pneumatic
