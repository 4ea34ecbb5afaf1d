/*
 * Builds, on first use, one linked list for each of the eight subsets of three constant header
 * lines and returns the list that a bit mask selects.
 */
#include "platform/urlsession/header_lines.h"

#include <array>

namespace platform::detail {

curl_slist* fixedHeaderLines(unsigned which) {
  // Every combination, built once; libcurl never writes to a header list.
  static constexpr std::array<const char*, 3> kLines = {
      "Expect:", "Accept-Encoding: deflate, gzip, br", "Content-Type:"};
  struct Lists {
    std::array<std::array<curl_slist, kLines.size()>, 1u << kLines.size()> nodes{};
    std::array<curl_slist*, 1u << kLines.size()> heads{};
    Lists() {
      for (unsigned set = 0; set < heads.size(); ++set) {
        curl_slist* next = nullptr;
        // Runs from the last line to the first, so each node's successor is already linked: set 5
        // gives "Expect:", then "Content-Type:".
        for (std::size_t line = kLines.size(); line-- > 0;) {
          if ((set & (1u << line)) == 0) continue;
          curl_slist& node = nodes[set][line];
          node.data = const_cast<char*>(kLines[line]);
          node.next = next;
          next = &node;
        }
        heads[set] = next;
      }
    }
  };
  static Lists lists;
  return lists.heads[which & (lists.heads.size() - 1)];
}

}  // namespace platform::detail
