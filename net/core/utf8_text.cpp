#include "net/core/utf8_text.h"

namespace pneumatic {

std::string decodeUTF8Replacing(std::string_view bytes) {
  return decodeUTF8Replacing(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string decodeUTF8Replacing(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    // The well-formed ranges of Unicode's table 3-7: the second byte's range
    // depends on the lead byte, the others are 80..BF.
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t taken = 1;
    bool valid = true;
    while (taken < length) {
      if (i + taken >= bytes.size()) {
        valid = false;
        break;
      }
      const std::uint8_t b = bytes[i + taken];
      const std::uint8_t lo = taken == 1 ? low : 0x80;
      const std::uint8_t hi = taken == 1 ? high : 0xBF;
      if (b < lo || b > hi) {
        valid = false;
        break;
      }
      ++taken;
    }
    if (valid) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), length);
    } else {
      // The maximal subpart (the bytes that were still a valid prefix) is one error.
      out += kReplacement;
    }
    i += taken;
  }
  return out;
}

}  // namespace pneumatic
