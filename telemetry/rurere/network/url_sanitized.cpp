/*
 * Splits a URL into an address with its credentials masked, a query and a fragment, and filters
 * secret headers out of a header map. The constructor masks the credentials in the raw text first,
 * then cuts off the query or fragment, and percent-decodes last, so that escaped delimiters cannot
 * shift the cuts.
 */
#include "telemetry/rurere/network/url_sanitized.h"

#include <string_view>

#include "platform/foundation/percent_decoding.h"
#include "platform/urlsession/secret_header_names.h"

namespace rurere {
namespace {

constexpr std::string_view kFiltered = "[Filtered]";

// Text that does not decode strictly is kept in its raw form, so a malformed escape does not lose
// the part.
std::string decodeOrKeep(std::string_view text) {
  auto decoded = platform::percentDecodeStrict(text);
  return decoded ? *decoded : std::string(text);
}

}  // namespace

UrlSanitized::UrlSanitized(const platform::URL& url) {
  std::string text = url.absoluteString();
  // Replace the user and password inside the authority, keeping the rest of
  // the text exactly as given.
  const auto schemeEnd = text.find("://");
  if (schemeEnd != std::string::npos) {
    const std::size_t authorityStart = schemeEnd + 3;
    const std::size_t authorityEnd = text.find_first_of("/?#", authorityStart);
    const std::string_view authority = std::string_view(text).substr(
        authorityStart,
        authorityEnd == std::string::npos ? std::string::npos : authorityEnd - authorityStart);
    // The last '@' ends the user info, so a password holding a raw '@' is masked whole.
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
      const std::string_view userInfo = authority.substr(0, at);
      const auto colon = userInfo.find(':');
      std::string replaced;
      // "user:pw@" becomes "[Filtered]:[Filtered]@", while "user@" has no colon and becomes
      // "[Filtered]@".
      if (url.user() || colon != 0) replaced += kFiltered;
      if (colon != std::string_view::npos) {
        replaced += ':';
        if (url.password()) replaced += kFiltered;
      }
      // The '@' offset counts from the authority's start, so it is also the length to replace. The
      // views into the text must not be used after this.
      text.replace(authorityStart, at, replaced);
    }
  }
  std::string_view cut = text;
  if (const auto q = cut.find('?'); q != std::string_view::npos) {
    cut = cut.substr(0, q);
  } else if (const auto h = cut.find('#'); h != std::string_view::npos) {
    cut = cut.substr(0, h);
  }
  sanitizedUrl_ = platform::percentDecodeStrict(cut);

  if (const auto query = url.query()) {
    query_ = decodeOrKeep(*query);
    std::vector<std::pair<std::string, std::optional<std::string>>> items;
    std::string_view rest = *query;
    while (true) {
      const auto amp = rest.find('&');
      // Items are split before decoding, so an escaped '&' or '=' stays inside its value.
      // "a=1&b&c=x=y" gives a with "1", b with no value and c with "x=y".
      const std::string_view item = rest.substr(0, amp);
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        items.emplace_back(decodeOrKeep(item), std::nullopt);
      } else {
        items.emplace_back(decodeOrKeep(item.substr(0, eq)), decodeOrKeep(item.substr(eq + 1)));
      }
      if (amp == std::string_view::npos) break;
      rest = rest.substr(amp + 1);
    }
    queryItems_ = std::move(items);
  }
  if (const auto fragment = url.fragment()) fragment_ = decodeOrKeep(*fragment);
}

std::map<std::string, std::string> HTTPHeaderSanitizer::sanitizeHeaders(
    const std::map<std::string, std::string>& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) {
    if (!platform::isSecretHeaderName(name)) out.emplace(name, value);
  }
  return out;
}

}  // namespace rurere
