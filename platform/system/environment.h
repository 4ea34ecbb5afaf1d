// Read access to environment variables, as a replaceable lookup so that the
// rules built on it (languages, directories) can be tested with tables.
//
// The process environment is read with getenv: callable from any thread, but
// nothing in the process may call setenv/putenv concurrently (the C library
// gives no protection there). Set the environment before starting threads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::system {

// Returns the variable's value, or nullopt when it is unset. A set but empty
// variable is returned as an empty string.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The lookup over the process environment.
const EnvironmentLookup& processEnvironment();

// The variable from the process environment, or nullopt when unset.
std::optional<std::string> environmentVariable(std::string_view name);

// The variable when it is set and not empty.
std::optional<std::string> nonEmptyVariable(const EnvironmentLookup& env, std::string_view name);

}  // namespace platform::system
