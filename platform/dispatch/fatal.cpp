#include "platform/dispatch/detail/fatal.h"

#include <cstdlib>

#include "platform/dispatch/stderr_line.h"

namespace platform::dispatch::detail {

void fatal(std::string_view message) {
  // write(2) rather than iostreams: the caller may hold locks stdio also wants.
  writeStderrLine("dispatch: ", message);
  std::abort();
}

}  // namespace platform::dispatch::detail
