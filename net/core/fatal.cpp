/*
 * Passes the message with an explicit length, since a string_view need not end in a null byte,
 * then aborts.
 */
#include "net/core/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace pneumatic {

void fatalError(std::string_view message, const char* file, int line) noexcept {
  std::fprintf(stderr, "Fatal error: %.*s: file %s, line %d\n", static_cast<int>(message.size()),
               message.data(), file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace pneumatic
