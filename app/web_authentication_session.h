// The desktop sign-in page of the "App Store" flow: a page opened for the
// developer that ends by redirecting to the app's callback scheme with
// "access_token" and "user_email" in the query.
//
// WebAuthenticationSession describes one sign-in; a WebAuthenticator
// (web_authenticator.h) runs it. handleWebAuthCallback() turns what the
// sign-in ended with into the result or the error, the same whatever runs it.
// Values and pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/error.h"

namespace pexamo {

struct WebAuthenticationSession {
  std::string oAuthURL;           // the page to open
  std::string callbackURLScheme;  // the scheme whose redirect ends the sign-in
  // The page is to share no cookies or website data with the user's browser.
  bool prefersEphemeralWebBrowserSession = true;

  // The error of a sign-in that ended without both values, or was cancelled.
  // It has no message of its own: its description is the platform's generic
  // one, "The operation couldn’t be completed. (<type> error 0.)".
  class Error final : public platform::TypedError<Error> {
   public:
    enum class Kind { unknown };
    static Error unknown() { return Error(); }

    Kind kind() const { return Kind::unknown; }
    std::string description() const override;
    std::optional<std::string> domain() const override;
    std::optional<std::int64_t> code() const override { return 0; }
    friend bool operator==(const Error&, const Error&) { return true; }
  };
};

struct WebAuthenticationResult {
  std::string accessToken;
  std::string userEmail;

  friend bool operator==(const WebAuthenticationResult&, const WebAuthenticationResult&) = default;
};

// The code of the platform error for a sign-in that the user cancelled.
inline constexpr std::int64_t kWebAuthenticationCanceledCode = 1;

// How a sign-in ended, as its result or a thrown error:
// - an error with code 1 (cancelled by the user; only the code is compared)
//   throws Error::unknown; any other error is thrown unchanged;
// - no callback URL, one that does not parse, or one without a query throws
//   Error::unknown;
// - the query items are folded in order into a map (a later item replaces an
//   earlier one of the same name; an item without "=" removes it), and both
//   "access_token" and "user_email" must be in it, else Error::unknown.
// Values are percent-decoded; "+" stays "+".
WebAuthenticationResult handleWebAuthCallback(const std::optional<std::string>& callbackURL,
                                              const std::optional<platform::Error>& error);

// Whether `url` is a redirect to `callbackURLScheme`: its scheme (the text
// before the first ":") is that scheme, compared without regard to case. The
// rest of the URL is not looked at: a callback that does not parse is still
// one.
bool isCallbackURL(std::string_view url, std::string_view callbackURLScheme);

}  // namespace pexamo
