// A random identifier (version 4 UUID) for requests.
//
// A plain value: copied, compared and hashed freely from any thread.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pneumatic {

struct UUID {
  std::array<std::uint8_t, 16> bytes{};

  // A new random identifier.
  static UUID random();
  // Parses "E621E1F8-C36C-495A-93FC-0C247A3E6E5F" (any letter case).
  static std::optional<UUID> parse(std::string_view text);

  // Upper-case hexadecimal in the 8-4-4-4-12 form.
  std::string uuidString() const;

  bool operator==(const UUID&) const = default;
  auto operator<=>(const UUID&) const = default;
};

}  // namespace pneumatic

template <>
struct std::hash<pneumatic::UUID> {
  std::size_t operator()(const pneumatic::UUID& id) const noexcept;
};
