/*
 * Walks from banner to banner and remembers only the latest non-empty piece.
 */
#include "app/analyzer/brief_info_section.h"

#include "app/analyzer/bounded_find.h"

namespace pexamo {

std::optional<std::string_view> briefInfoSection(std::string_view log, const StopCheck* stop) {
  std::optional<std::string_view> last;
  std::size_t start = 0;
  while (true) {
    const std::size_t hit = findFrom(log, start, kBriefInfoBanner, stop);
    // A stopped search also gives npos, which would otherwise pass for the end of the log.
    if (stop && stop->stopped()) return std::nullopt;
    const std::size_t end = hit == std::string_view::npos ? log.size() : hit;
    // Adjacent banners give end == start and keep the earlier piece.
    if (end > start) last = log.substr(start, end - start);
    if (hit == std::string_view::npos) return last;
    start = end + kBriefInfoBanner.size();
  }
}

}  // namespace pexamo
