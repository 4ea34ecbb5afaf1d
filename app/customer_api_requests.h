// The customer API (version 5) of the "App Store" flow, as data: the reply
// record and the four requests, built without sending anything so that URLs,
// bodies and headers can be checked on their own.
//
// Requests carry secrets (tokens in bodies, headers and one path): nothing here
// logs or prints them. Values and pure functions, safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/coding/coding.h"

namespace pexamo {

// The reply of the three POST requests: {"data": {"id": ..., "type": ...}},
// both texts required, other keys ignored.
struct TokenResponse {
  struct Data {
    std::string id;    // the token: auth token, session token or child-session code
    std::string type;  // the kind of token; decoded and not used

    void encode(platform::coding::Encoder& encoder) const;
    static Data decode(platform::coding::Decoder& decoder);
    friend bool operator==(const Data&, const Data&) = default;
  };
  Data data;

  void encode(platform::coding::Encoder& encoder) const;
  static TokenResponse decode(platform::coding::Decoder& decoder);
  friend bool operator==(const TokenResponse&, const TokenResponse&) = default;
};

// What "/v5/token" is told about this machine and user. All texts.
struct SessionTokenFacts {
  std::string hardwareUUID;
  std::string hostName;
  std::string hostUserName;
  std::string osLocale;   // ICU form, e.g. "en_US"
  std::string osVersion;  // always three parts, e.g. "12.0.0"

  friend bool operator==(const SessionTokenFacts&, const SessionTokenFacts&) = default;
};

// One request as the HTTP layer is to send it.
struct CustomerApiRequest {
  std::string method;  // "POST" or "DELETE"
  std::string url;
  // The JSON object body (sent with "Content-Type: application/json" by the
  // JSON parameter encoder); nullopt: no parameters, no body, no query.
  std::optional<std::map<std::string, std::string>> parameters;
  // The headers this layer sets; the HTTP layer adds its defaults.
  std::vector<std::pair<std::string, std::string>> headers;

  // The body as JSON text through the project's encoder; empty without parameters.
  std::string jsonBody() const;

  friend bool operator==(const CustomerApiRequest&, const CustomerApiRequest&) = default;
};

// Builds the requests against one customer API base URL ("https://host").
class CustomerApiRequests final {
 public:
  explicit CustomerApiRequests(std::string baseURL) : baseURL_(std::move(baseURL)) {}

  // POST "/v5/auth_by_access_token" with {"access_token"}.
  CustomerApiRequest accessTokenExchange(std::string_view accessToken) const;
  // POST "/v5/token" with {"auth_token", "hardware_uuid", "host_name",
  // "host_user_name", "os_locale", "os_version"}.
  CustomerApiRequest sessionToken(std::string_view authToken, const SessionTokenFacts& facts) const;
  // POST "/v5/ios_auth_token" without body, "Authorization: AuthToken <token>"
  // ("AuthToken " alone when no token is known).
  CustomerApiRequest childSessionAuthCode(const std::optional<std::string>& sessionToken) const;
  // DELETE "/v5/token/<token>", the token percent-encoded as one path segment.
  CustomerApiRequest revokeSessionToken(std::string_view sessionToken) const;

 private:
  std::string baseURL_;
};

// `text` percent-encoded as one URL path segment: everything but unreserved
// characters, sub-delimiters, ":" and "@" is encoded ("/", "?", "#", "%" and
// blanks among them), so the text can neither leave its segment nor change
// the rest of the URL.
std::string percentEncodePathSegment(std::string_view text);

}  // namespace pexamo
