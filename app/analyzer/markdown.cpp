#include "app/analyzer/markdown.h"

#include <algorithm>

namespace pexamo {

std::string markdownCodeSpan(std::string_view text) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (const char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  const std::string fence(longest + 1, '`');
  // A code span strips one blank from each end when both ends have one; the
  // padding then comes off again and the text stays as it is.
  const bool pad = longest > 0 && (text.front() == '`' || text.back() == '`' ||
                                   (text.front() == ' ' && text.back() == ' '));
  std::string out = fence;
  if (pad) out.push_back(' ');
  out.append(text);
  if (pad) out.push_back(' ');
  out.append(fence);
  return out;
}

}  // namespace pexamo
