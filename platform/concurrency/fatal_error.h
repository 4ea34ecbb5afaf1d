// Process-stopping and diagnostic messages of the concurrency layer.
#pragma once

#include <string_view>

namespace platform::concurrency {

// Writes "Fatal error: <message>" and a newline to standard error, then aborts.
// Used for misuse that leaves no sound way to go on (a continuation resumed
// twice, two consumers of one stream). Callable from any thread, with any lock
// held: it writes with write(2), not through stdio.
[[noreturn]] void fatalError(std::string_view message) noexcept;

// Writes "Warning: <message>" and a newline to standard error and returns.
void reportDiagnostic(std::string_view message) noexcept;

}  // namespace platform::concurrency
