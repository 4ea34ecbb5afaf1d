// Writing a diagnostic line to standard error from anywhere.
#pragma once

#include <string_view>

namespace platform::dispatch {

// Writes `prefix`, `message` and a newline to standard error with write(2)
// rather than stdio, so it is safe with any lock held and from any thread.
// When the line cannot be assembled (no memory), `message` alone is written.
void writeStderrLine(std::string_view prefix, std::string_view message) noexcept;

}  // namespace platform::dispatch
