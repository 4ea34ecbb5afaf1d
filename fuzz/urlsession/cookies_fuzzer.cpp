// Arbitrary text as Set-Cookie fields: the first line is the URL they came
// from (a fixed one when it is no URL), every further line one field.
// Parsing never crashes; an accepted cookie has a name, a path starting with
// "/", a domain the URL may set, and safe text; the store hands back only
// cookies that match and a Cookie value that is safe to send.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/urlsession/cookies.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool endsWithLabel(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.substr(host.size() - domain.size()) == domain &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size() && lines.size() < 32) {
    const auto end = text.find('\n', start);
    lines.emplace_back(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  auto url = platform::URL::parse(lines.front());
  if (!url || !url->host() || url->host()->empty()) {
    url = platform::URL::parse("https://www.shop.example/a/b");
  }
  const std::string host = platform::lowercased(*url->host());

  std::vector<std::string> fields(lines.begin() + 1, lines.end());
  for (const auto& field : fields) {
    const auto cookie = platform::HTTPCookie::parse(field, *url);
    if (!cookie) continue;
    check(!cookie->name.empty());
    check(platform::isSafeHeaderValue(cookie->name) && platform::isSafeHeaderValue(cookie->value));
    check(!cookie->path.empty() && cookie->path.front() == '/');
    const std::string_view domain = cookie->domain;
    check(!domain.empty());
    check(endsWithLabel(host, domain.front() == '.' ? domain.substr(1) : domain));
    (void)cookie->matches(*url);
  }

  platform::HTTPCookieStorage storage;
  storage.setCookies(fields, *url, std::nullopt, platform::HTTPCookieAcceptPolicy::always);
  const auto matching = storage.cookies(*url);
  for (const auto& cookie : matching) check(cookie.matches(*url));
  if (const auto value = platform::HTTPCookieStorage::requestHeaderValue(matching)) {
    check(platform::isSafeHeaderValue(*value));
  }
  return 0;
}
