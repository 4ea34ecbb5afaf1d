// RurereEventLevel: the severity of events, breadcrumbs, the scope and the
// SDK's own log, with its names. Plain functions, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rurere {

// Unsigned; values above fatal can occur (they are named "none").
enum class RurereEventLevel : std::uint32_t {
  none = 0,
  debug = 1,
  info = 2,
  warning = 3,
  error = 4,
  fatal = 5,
};

// "debug", "info", "warning", "error", "fatal" for 1 to 5; "none" otherwise.
std::string level_name(RurereEventLevel level);
// The level of an exact, case-sensitive name; any other text, and no text,
// gives error.
RurereEventLevel level_from_name(std::optional<std::string_view> name);

}  // namespace rurere
