// Arbitrary bytes as the lines of response heads, each line with its line
// end, as libcurl hands them over. Reading never crashes; a status line
// starts a response with no fields and a version without spaces or line end;
// every field's name and value stay free of leading and trailing blanks and
// of line ends, a name holds no colon, and each line changes only what its
// kind says.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/urlsession/response_head.h"

namespace {

using platform::detail::ResponseHeadLine;

// A broken rule stops the run and says which.
#define CHECK(condition) checked((condition), #condition, __LINE__)

void checked(bool holds, const char* rule, int line) {
  if (holds) return;
  std::fprintf(stderr, "broken: %s (line %d)\n", rule, line);
  std::abort();
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

bool isTrimmed(std::string_view text) {
  if (text.find('\n') != std::string_view::npos) return false;
  if (text.empty()) return true;
  return !isBlank(text.front()) && !isBlank(text.back()) && text.back() != '\r';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string version;
  int status = 0;
  platform::detail::ResponseHeadFields fields;
  std::size_t start = 0;
  while (start < input.size()) {
    const auto newline = input.find('\n', start);
    const auto end = newline == std::string_view::npos ? input.size() : newline + 1;
    const auto line = input.substr(start, end - start);
    start = end;

    const auto before = fields;
    const std::string versionBefore = version;
    const int statusBefore = status;
    const auto kind = platform::detail::readResponseHeadLine(line, {version, status, fields});
    if (kind != ResponseHeadLine::status) {
      CHECK(version == versionBefore && status == statusBefore);
    }
    switch (kind) {
      case ResponseHeadLine::status: {
        CHECK(line.substr(0, 5) == "HTTP/" && fields.empty());
        // The version is the line up to its first space, or all of it
        // without the line end.
        CHECK(line.substr(0, version.size()) == version);
        CHECK(version.find(' ') == std::string::npos && version.find('\n') == std::string::npos);
        if (line.find(' ') == std::string_view::npos) CHECK(isTrimmed(version));
        // A number only where the version's space is followed by one.
        const auto rest = line.substr(std::min(line.size(), version.size() + 1));
        const bool digits =
            !rest.empty() && ((rest.front() >= '0' && rest.front() <= '9') || rest.front() == '-');
        if (!digits || line.size() <= version.size() || line[version.size()] != ' ') {
          CHECK(status == 0);
        }
        break;
      }
      case ResponseHeadLine::field:
        CHECK(fields.size() == before.size() + 1);
        CHECK(std::equal(before.begin(), before.end(), fields.begin()));
        CHECK(fields.back().first.find(':') == std::string::npos);
        CHECK(line.find(':') != std::string_view::npos);
        break;
      case ResponseHeadLine::continuation:
        CHECK(!before.empty() && (line.front() == ' ' || line.front() == '\t'));
        CHECK(fields.size() == before.size());
        CHECK(std::equal(before.begin(), before.end() - 1, fields.begin()));
        CHECK(fields.back().first == before.back().first);
        CHECK(fields.back().second.size() > before.back().second.size());
        CHECK(fields.back().second.substr(0, before.back().second.size()) == before.back().second);
        break;
      case ResponseHeadLine::end:
        CHECK(fields == before);
        for (const char c : line) CHECK(isBlank(c) || c == '\r' || c == '\n');
        break;
      case ResponseHeadLine::ignored:
        CHECK(fields == before);
        CHECK(line.find(':') == std::string_view::npos);
        break;
    }
    for (const auto& [name, value] : fields) {
      CHECK(isTrimmed(name) && isTrimmed(value));
    }
  }
  return 0;
}

#undef CHECK
