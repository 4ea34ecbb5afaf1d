// Internal: HTTP authentication challenges (WWW-Authenticate and
// Proxy-Authenticate) as the session understands them: Basic and Digest.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::detail {

struct AuthChallengeOffer {
  std::string scheme;                             // lower case
  std::map<std::string, std::string> parameters;  // names lower case
};

// Every challenge in the given field values, in order.
std::vector<AuthChallengeOffer> parseAuthenticateFields(const std::vector<std::string>& values);

// The strongest offer we can answer (Digest before Basic), if any.
std::optional<AuthChallengeOffer> chooseAuthOffer(const std::vector<AuthChallengeOffer>& offers);

}  // namespace platform::detail
