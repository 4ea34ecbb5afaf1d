// Bytes from outside as valid UTF-8 text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pneumatic {

// Decodes bytes as UTF-8; each maximal invalid subsequence becomes U+FFFD.
std::string decodeUTF8Replacing(std::span<const std::uint8_t> bytes);
std::string decodeUTF8Replacing(std::string_view bytes);

}  // namespace pneumatic
