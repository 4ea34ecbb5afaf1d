// Arbitrary text as WWW-Authenticate / Proxy-Authenticate field values (one
// per line): parsing never crashes, every challenge has a lower-case scheme
// and parameter names, and the chosen offer is one we can answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/urlsession/auth_challenge.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool isLowerCase(std::string_view s) {
  for (const char c : s) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> values;
  std::size_t start = 0;
  while (start <= text.size() && values.size() < 32) {
    const auto end = text.find('\n', start);
    values.emplace_back(
        text.substr(start, end == std::string_view::npos ? text.npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const auto offers = platform::detail::parseAuthenticateFields(values);
  for (const auto& offer : offers) {
    check(!offer.scheme.empty() && isLowerCase(offer.scheme));
    for (const auto& [name, value] : offer.parameters) check(!name.empty() && isLowerCase(name));
  }
  if (const auto chosen = platform::detail::chooseAuthOffer(offers)) {
    check(chosen->scheme == "basic" || chosen->scheme == "digest");
  }
  return 0;
}
