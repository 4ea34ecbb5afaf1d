/*
 * Renders a request as a multi-line curl command, masking passwords, cookie values and the values
 * of headers known as secret. buildCURLCommand gathers the pieces in order, from method to URL,
 * and joins them at the end; text taken from the request passes through shellQuoted.
 */
#include "net/core/curl_command.h"

#include <vector>

#include "net/core/http_headers.h"
#include "net/core/pn_error.h"
#include "net/core/utf8_text.h"
#include "platform/urlsession/secret_header_names.h"

namespace pneumatic {

namespace {

// The backslash before the newline makes the shell read the next line as part of the same command.
constexpr std::string_view kSeparator = " \\\n\t";
constexpr std::string_view kMask = "***";

// The caller must have checked that the user is present. User ana gives -u 'ana:***'.
std::string credentialPiece(const platform::URLCredential& credential) {
  return "-u " + shellQuoted(*credential.user() + ":" + std::string(kMask));
}

}  // namespace

// A single quote cannot be escaped inside single quotes, so it closes the text, adds an escaped
// quote and reopens: it's becomes 'it'\''s'. Empty text gives ''.
std::string shellQuoted(std::string_view text) {
  std::string quoted = "'";
  quoted.reserve(text.size() + 2);
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('\'');
  return quoted;
}

std::string buildCURLCommand(const CURLCommandParts& parts) {
  const auto& request = parts.request;
  // The host test also guards the dereference of url.host() below.
  if (!request || !request->url || request->url->host().value_or("").empty() ||
      request->httpMethod.empty()) {
    return "$ curl command could not be created";
  }
  const auto& url = *request->url;
  std::vector<std::string> pieces;
  pieces.emplace_back("$ curl -v");
  pieces.push_back("-X " + shellQuoted(request->httpMethod));

  const auto& configuration = parts.configuration;
  if (configuration && configuration->urlCredentialStorage) {
    const std::string host = *url.host();
    const platform::URLProtectionSpace space(
        host, url.port().value_or(0), url.scheme(), host,
        std::string(platform::AuthenticationMethod::httpBasic));
    const auto stored = configuration->urlCredentialStorage->credentials(space);
    // Stored credentials take precedence: the request's own is used just when the storage returns
    // none for this space, not when the stored ones are incomplete.
    if (!stored.empty()) {
      for (const auto& [user, credential] : stored) {
        if (credential.user() && credential.password())
          pieces.push_back(credentialPiece(credential));
      }
    } else if (parts.credential && parts.credential->user() && parts.credential->password()) {
      pieces.push_back(credentialPiece(*parts.credential));
    }
  }

  if (configuration && configuration->httpShouldSetCookies && configuration->httpCookieStorage) {
    const auto cookies = configuration->httpCookieStorage->cookies(url);
    if (!cookies.empty()) {
      std::string list;
      for (const auto& cookie : cookies) {
        // Cookies a and b give -b 'a=***;b=***'.
        if (!list.empty()) list += ";";
        list += cookie.name + "=" + std::string(kMask);
      }
      pieces.push_back("-b " + shellQuoted(list));
    }
  }

  HTTPHeaders headers;
  const auto addHeaders = [&](const platform::HTTPHeaderFields& fields) {
    for (const auto& [name, value] : fields.fields()) {
      if (name == "Cookie") continue;
      headers.update(name, value);
    }
  };
  // Session-wide headers go in first, so the request's own fields have the last update.
  if (configuration) addHeaders(configuration->httpAdditionalHeaders);
  addHeaders(request->allHTTPHeaderFields);
  for (const auto& header : headers) {
    const std::string value =
        platform::isSecretHeaderName(header.name) ? std::string(kMask) : header.value;
    pieces.push_back("-H " + shellQuoted(header.name + ": " + value));
  }

  if (request->httpBody) {
    // Invalid UTF-8 is replaced, so a binary body stays printable but is not reproduced exactly.
    pieces.push_back("--data-raw " + shellQuoted(decodeUTF8Replacing(*request->httpBody)));
  }

  pieces.push_back(shellQuoted(maskedURLText(url)));

  std::string text;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // No separator follows the last piece, as a trailing backslash would join whatever is pasted
    // next.
    if (i > 0) text += kSeparator;
    text += pieces[i];
  }
  return text;
}

}  // namespace pneumatic
