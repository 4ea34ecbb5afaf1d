/*
 * Translates severities to names and back through one table, in which a name's position is the
 * level's number.
 */
#include "telemetry/rurere/core/event_level.h"

#include <array>

namespace rurere {
namespace {

constexpr std::array<std::string_view, 6> kNames = {"none",    "debug", "info",
                                                    "warning", "error", "fatal"};

}  // namespace

std::string level_name(RurereEventLevel level) {
  // Read as unsigned, one bound check is enough: 6 or more falls back to entry 0.
  const auto index = static_cast<std::uint32_t>(level);
  return std::string(index < kNames.size() ? kNames[index] : kNames[0]);
}

RurereEventLevel level_from_name(std::optional<std::string_view> name) {
  if (name) {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (*name == kNames[i]) return static_cast<RurereEventLevel>(i);
    }
  }
  return RurereEventLevel::error;
}

}  // namespace rurere
