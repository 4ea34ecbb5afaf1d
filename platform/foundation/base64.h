// Standard base64 (RFC 4648, section 4) with padding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

std::string base64Encode(std::span<const std::uint8_t> bytes);
std::string base64Encode(std::string_view bytes);
// Accepts text with or without padding; nullopt on any other character or a
// length that no encoding produces.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace platform
