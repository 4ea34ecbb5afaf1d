/*
 * Wraps getenv in the lookup type that the rest of the code takes as a parameter, returning owned
 * strings rather than pointers into the environment.
 */
#include "platform/system/environment.h"

#include <cstdlib>

namespace platform::system {

std::optional<std::string> environmentVariable(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise.
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

const EnvironmentLookup& processEnvironment() {
  static const EnvironmentLookup lookup = [](std::string_view name) {
    return environmentVariable(name);
  };
  return lookup;
}

std::optional<std::string> nonEmptyVariable(const EnvironmentLookup& env, std::string_view name) {
  auto value = env(name);
  // Merges "unset" and "set but empty" for callers that treat them alike.
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace platform::system
