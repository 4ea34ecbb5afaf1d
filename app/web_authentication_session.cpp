/*
 * Turns the outcome of a browser sign-in into an access token and e-mail address, or into a thrown
 * error. handleWebAuthCallback() deals with a platform error first, then parses the callback URL,
 * splits its query by hand and looks up the two required items. isCallbackURL() is a separate
 * check on the scheme alone, so a URL it accepts can still fail in the parser.
 */
#include "app/web_authentication_session.h"

#include <strings.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <map>

#include "app/error_text.h"

namespace pexamo {
namespace {

// Serves as both the error's domain and the type name inside its description, so the two stay the
// same.
constexpr std::string_view kErrorTypeName = "pexamo.WebAuthenticationSession.Error";

// Returns 0 to 15, or -1 for a character that is not a hex digit; percentDecoded() relies on the
// negative value.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a query component; "+" stays "+". A "%" without two hex
// digits stays as it is (the parser has refused such URLs already).
std::string percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text. For "%41", 0 + 2 < 3 holds and 4 * 16 + 1 gives 65,
    // "A"; skipping two here plus the loop's own step passes all three characters.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::string WebAuthenticationSession::Error::description() const {
  return genericErrorDescription(kErrorTypeName, 0);
}

std::optional<std::string> WebAuthenticationSession::Error::domain() const {
  return std::string(kErrorTypeName);
}

WebAuthenticationResult handleWebAuthCallback(const std::optional<std::string>& callbackURL,
                                              const std::optional<platform::Error>& error) {
  // An error takes precedence over a callback URL, even when both are given.
  if (error) {
    if (error->code() == kWebAuthenticationCanceledCode) {
      throw WebAuthenticationSession::Error::unknown();
    }
    error->raise();
  }
  if (!callbackURL) throw WebAuthenticationSession::Error::unknown();
  const auto parsed = boost::urls::parse_uri(*callbackURL);
  // A bare "?" counts as a query and gets past this test, but then fails below because both items
  // are missing.
  if (!parsed || !parsed->has_query()) throw WebAuthenticationSession::Error::unknown();

  // The query is split here rather than through the URL library's parameter
  // view, which runs past the end of an empty query that a fragment follows.
  std::map<std::string, std::string, std::less<>> items;
  const std::string_view query = parsed->encoded_query();
  std::size_t start = 0;
  // For "a=1&b", the last item ends at 5, so start becomes 6 and the loop stops. An empty item
  // merely erases the empty name.
  while (start <= query.size()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view item = query.substr(start, end - start);
    const std::size_t equals = item.find('=');
    std::string name = percentDecoded(item.substr(0, equals));
    if (equals == std::string_view::npos) {
      items.erase(name);
    } else {
      // Only the first "=" separates name from value, so "access_token=ab==" yields "ab==".
      items.insert_or_assign(std::move(name), percentDecoded(item.substr(equals + 1)));
    }
    start = end + 1;
  }
  const auto accessToken = items.find("access_token");
  const auto userEmail = items.find("user_email");
  if (accessToken == items.end() || userEmail == items.end()) {
    throw WebAuthenticationSession::Error::unknown();
  }
  return WebAuthenticationResult{accessToken->second, userEmail->second};
}

bool isCallbackURL(std::string_view url, std::string_view callbackURLScheme) {
  const std::size_t colon = url.find(':');
  // Equal lengths keep the comparison below within both views, which need not end in a null
  // character.
  if (colon == std::string_view::npos || colon != callbackURLScheme.size()) return false;
  return ::strncasecmp(url.data(), callbackURLScheme.data(), colon) == 0;
}

}  // namespace pexamo
