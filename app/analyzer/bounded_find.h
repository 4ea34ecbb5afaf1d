// Searching large texts in windows of bounded size.
#pragma once

#include <cstddef>
#include <string_view>

#include "app/analyzer/stop_check.h"

namespace pexamo {

// The first occurrence of `needle` (not empty) that starts at or after
// `from`, or npos. Each call of memmem sees one window of the text, never the
// rest of it: checked builds inspect the whole range handed to memmem on every
// call, so a search from each of many hits to the end of a long text would
// cost the square of its length there. The windows start small and double up
// to a bound, so a hit close by costs little and a distant one costs in
// proportion to its distance.
//
// `stop`, when given, is asked before each window: a search through a large
// text can be ended between two of them, and then gives npos.
std::size_t findFrom(std::string_view text, std::size_t from, std::string_view needle,
                     const StopCheck* stop = nullptr);

}  // namespace pexamo
