/*
 * Writes the concurrency layer's prefixed messages to standard error; the fatal form then aborts,
 * while the warning form returns.
 */
#include "platform/concurrency/fatal_error.h"

#include <cstdlib>

#include "platform/dispatch/stderr_line.h"

namespace platform::concurrency {

void fatalError(std::string_view message) noexcept {
  dispatch::writeStderrLine("Fatal error: ", message);
  std::abort();
}

void reportDiagnostic(std::string_view message) noexcept {
  dispatch::writeStderrLine("Warning: ", message);
}

}  // namespace platform::concurrency
