/*
 * Joins prefix, message and newline into one buffer, then repeats write(2) until all of it is out.
 */
#include "platform/dispatch/stderr_line.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace platform::dispatch {

void writeStderrLine(std::string_view prefix, std::string_view message) noexcept {
  std::string line;
  try {
    line.reserve(prefix.size() + message.size() + 1);
    line.append(prefix).append(message).push_back('\n');
  } catch (...) {
    line.clear();
  }
  // An empty line marks a failed assembly, since a successful one holds at least the newline.
  const char* data = line.empty() ? message.data() : line.data();
  std::size_t left = line.empty() ? message.size() : line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace platform::dispatch
