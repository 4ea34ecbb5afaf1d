// The text form of 16-byte identifiers: 8-4-4-4-12 hexadecimal digits,
// written upper-case ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"). Pure
// functions, callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform::system {

using UuidBytes = std::array<std::uint8_t, 16>;

// Upper-case digits, hyphens after bytes 4, 6, 8 and 10. The bytes are written
// as they are: no version or variant bits are checked or set.
std::string uuidText(std::span<const std::uint8_t, 16> bytes);

// Reads the 36-character form in any letter case; nullopt for any other length,
// a misplaced or missing hyphen, or a character that is not a hex digit.
std::optional<UuidBytes> parseUuidText(std::string_view text);

}  // namespace platform::system
