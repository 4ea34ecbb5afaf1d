#include "platform/dispatch/detail/fatal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace platform::dispatch::detail {

void fatal(std::string_view message) {
  std::string line = "dispatch: ";
  line.append(message);
  line.push_back('\n');
  // write(2) rather than iostreams: the caller may hold locks stdio also wants.
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  std::abort();
}

}  // namespace platform::dispatch::detail
