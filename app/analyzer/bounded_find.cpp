#include "app/analyzer/bounded_find.h"

#include <string.h>

#include <algorithm>

namespace pexamo {
namespace {

constexpr std::size_t kFirstWindow = 4 * 1024;
constexpr std::size_t kLargestWindow = 256 * 1024;

}  // namespace

std::size_t findFrom(std::string_view text, std::size_t from, std::string_view needle) {
  if (needle.size() == 1) {
    // memchr is checked only up to what it found.
    if (from >= text.size()) return std::string_view::npos;
    const void* hit = memchr(text.data() + from, needle[0], text.size() - from);
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data())
               : std::string_view::npos;
  }
  std::size_t window = kFirstWindow;
  while (from < text.size() && needle.size() <= text.size() - from) {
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
