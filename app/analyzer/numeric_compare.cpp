#include "app/analyzer/numeric_compare.h"

#include <cstddef>

namespace pexamo {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The digit run starting at `i`, without its leading zeros.
std::string_view digitRun(std::string_view text, std::size_t& i) {
  const std::size_t start = i;
  while (i < text.size() && isDigit(text[i])) ++i;
  std::string_view run = text.substr(start, i - start);
  while (run.size() > 1 && run.front() == '0') run.remove_prefix(1);
  return run;
}

}  // namespace

std::strong_ordering compareNumerically(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      const std::string_view x = digitRun(a, i);
      const std::string_view y = digitRun(b, j);
      // Without leading zeros, the longer run is the larger number.
      if (x.size() != y.size()) return x.size() <=> y.size();
      if (const int order = x.compare(y); order != 0) return order <=> 0;
      continue;
    }
    // UTF-8 byte order is code point order.
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[j]);
    if (x != y) return x <=> y;
    ++i;
    ++j;
  }
  const bool aEnded = i == a.size();
  const bool bEnded = j == b.size();
  if (aEnded && bEnded) return std::strong_ordering::equal;
  return aEnded ? std::strong_ordering::less : std::strong_ordering::greater;
}

}  // namespace pexamo
