// A request written as a shell command line for the curl tool, for logs and
// for people to replay by hand.
//
// Pieces are joined by " \\\n\t" (a line continuation). Every argument that
// carries data is one single-quoted shell word, so nothing in a header, body
// or URL can reach the shell as syntax. Secrets are written "***": values of
// the secret headers (platform::kSecretHeaderNames, any letter case),
// credential passwords, cookie values and a password in the URL. The body is
// sent with --data-raw, which never reads a file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/urlsession/configuration.h"
#include "platform/urlsession/credentials.h"
#include "platform/urlsession/url_request.h"

namespace pneumatic {

struct CURLCommandParts {
  // The request's last URL request.
  std::optional<platform::URLRequest> request;
  // The session's configuration; none when the session is gone.
  std::optional<platform::URLSessionConfiguration> configuration;
  // The request's own credential.
  std::optional<platform::URLCredential> credential;
};

// "$ curl -v", "-X 'GET'", credentials, cookies, headers, body and the URL;
// "$ curl command could not be created" without a URL, host or method.
std::string buildCURLCommand(const CURLCommandParts& parts);

// The text as one single-quoted shell word ("'" becomes "'\''").
std::string shellQuoted(std::string_view text);

}  // namespace pneumatic
