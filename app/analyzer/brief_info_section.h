// Cutting the analysed section out of a diagnostics log.
#pragma once

#include <optional>
#include <string_view>

#include "app/analyzer/stop_check.h"

namespace pexamo {

// The banner that starts the section the analyzer reads (36 characters).
inline constexpr std::string_view kBriefInfoBanner = "============ Brief Info ============";

// Splits `log` at every occurrence of the banner (left to right, occurrences
// not overlapping), drops the empty pieces and returns the last piece left: a
// log without the banner is returned whole, one that ends with the banner
// gives the text before it. nullopt when no piece is left (an empty log, or
// one of banners only). One pass in bounded windows (bounded_find.h): linear
// in the log's size, also in checked builds and with banners close together.
// `stop`, when given, is asked all along the pass; once it says stop the
// result is nullopt.
std::optional<std::string_view> briefInfoSection(std::string_view log,
                                                 const StopCheck* stop = nullptr);

}  // namespace pexamo
