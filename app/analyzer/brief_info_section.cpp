#include "app/analyzer/brief_info_section.h"

#include <string.h>

namespace pexamo {

std::optional<std::string_view> briefInfoSection(std::string_view log) {
  std::optional<std::string_view> last;
  std::size_t start = 0;
  while (true) {
    const void* hit = start < log.size() ? memmem(log.data() + start, log.size() - start,
                                                  kBriefInfoBanner.data(), kBriefInfoBanner.size())
                                         : nullptr;
    const std::size_t end =
        hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - log.data()) : log.size();
    if (end > start) last = log.substr(start, end - start);
    if (!hit) return last;
    start = end + kBriefInfoBanner.size();
  }
}

}  // namespace pexamo
