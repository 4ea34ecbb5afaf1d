// Comparison of version texts with numbers in them, without locale: runs of
// ASCII digits compare by their numeric value, every other character by its
// code point, left to right; when one text is a prefix of the other, the
// shorter orders first. "17.10" orders after "17.4", "17" before "17.4".
#pragma once

#include <compare>
#include <string_view>

namespace pexamo {

std::strong_ordering compareNumerically(std::string_view a, std::string_view b);

}  // namespace pexamo
