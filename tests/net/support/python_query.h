// Parses form text with python's urllib (a reference parser), through
// /usr/bin/python3 started with posix_spawn (no shell).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace pneumatic::test {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// urllib.parse.parse_qsl(text, keep_blank_values=True), keys and values as bytes.
QueryPairs parseQslWithPython(const std::string& text);

}  // namespace pneumatic::test
