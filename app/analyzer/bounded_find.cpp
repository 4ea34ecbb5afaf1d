#include "app/analyzer/bounded_find.h"

#include <string.h>

#include <algorithm>

namespace pexamo {
namespace {

constexpr std::size_t kFirstWindow = 4 * 1024;
constexpr std::size_t kLargestWindow = 256 * 1024;

}  // namespace

std::size_t findFrom(std::string_view text, std::size_t from, std::string_view needle,
                     const StopCheck* stop) {
  if (needle.size() == 1) {
    // memchr is checked only up to what it found; the windows are there only
    // to ask `stop` now and then.
    while (from < text.size()) {
      if (stop && (*stop)()) return std::string_view::npos;
      const std::size_t length = std::min(text.size() - from, kLargestWindow);
      const void* hit = memchr(text.data() + from, needle[0], length);
      if (hit) return static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
      from += length;
    }
    return std::string_view::npos;
  }
  std::size_t window = kFirstWindow;
  while (from < text.size() && needle.size() <= text.size() - from) {
    if (stop && (*stop)()) return std::string_view::npos;
    // Every start position in [from, from + window) is tried; the next window
    // begins right after them.
    const std::size_t length = std::min(text.size() - from, window + needle.size() - 1);
    const void* hit = memmem(text.data() + from, length, needle.data(), needle.size());
    if (hit) return static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    from += window;
    window = std::min(window * 2, kLargestWindow);
  }
  return std::string_view::npos;
}

}  // namespace pexamo
