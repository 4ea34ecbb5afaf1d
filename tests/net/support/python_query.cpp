/*
 * Runs the form text through a Python child process and reads back the pairs it parsed. The text
 * goes in on standard input, the script prints a hex-coded key and value on each line, and
 * parseQslWithPython splits those words and turns them back into bytes with unhex.
 */
#include "python_query.h"

#include <sstream>
#include <stdexcept>

#include "tests/support/process.h"

namespace pneumatic::test {
namespace {

// Hex keeps spaces, newlines and non-UTF-8 bytes from breaking the line format. An empty string
// prints "-", since a blank would leave the reader one word short.
constexpr const char* kScript =
    "import sys, urllib.parse\n"
    "text = sys.stdin.buffer.read().decode('utf-8', 'surrogateescape')\n"
    "for k, v in urllib.parse.parse_qsl(text, keep_blank_values=True, encoding='utf-8',\n"
    "                                   errors='surrogateescape'):\n"
    "    print(k.encode('utf-8', 'surrogateescape').hex() or '-',\n"
    "          v.encode('utf-8', 'surrogateescape').hex() or '-')\n";

std::string unhex(const std::string& hex) {
  if (hex == "-") return {};
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

}  // namespace

QueryPairs parseQslWithPython(const std::string& text) {
  const auto ran = pexamo::test::runCommand({"/usr/bin/python3", "-c", kScript}, text);
  // A failed run throws, so it cannot pass for an empty list of pairs.
  if (!ran.status().succeeded()) {
    throw std::runtime_error("python failed: " + ran.status().describe() + "\n" + ran.stderrText);
  }
  const std::string& output = ran.stdoutText;
  QueryPairs pairs;
  std::istringstream lines(output);
  std::string key, value;
  while (lines >> key >> value) pairs.emplace_back(unhex(key), unhex(value));
  return pairs;
}

}  // namespace pneumatic::test
