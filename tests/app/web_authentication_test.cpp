/*
 * Checks how a web sign-in callback is turned into an access token and an email address, or into
 * an error. handleWebAuthCallback() takes the callback URL and an optional platform error; the
 * error wins when both are given, and a URL lacking either item gives the session's unknown error.
 * Query items are applied in order and percent-decoded, and the fragment is ignored.
 * isCallbackURL() answers a narrower question, whether a URL belongs to this sign-in at all, and
 * looks no further than the scheme.
 */
#include <gtest/gtest.h>

#include "app/web_authentication_session.h"

namespace pexamo {
namespace {

using Result = WebAuthenticationResult;

TEST(WebAuthCallback, ReadsBothItemsWhateverElseAndInWhateverOrder) {
  EXPECT_EQ(handleWebAuthCallback("varnel://auth?access_token=A&user_email=B", std::nullopt),
            (Result{"A", "B"}));
  // Decoding is plain percent-decoding, not form decoding: "%2B" becomes "+", and a literal "+"
  // stays "+" instead of turning into a space, so "a%2Bb+c" reads as "a+b+c".
  EXPECT_EQ(handleWebAuthCallback("varnel://host/path?x=1&user_email=me%40example.test&y&"
                                  "access_token=a%2Bb+c",
                                  std::nullopt),
            (Result{"a+b+c", "me@example.test"}));
}

TEST(WebAuthCallback, LaterItemsReplaceAndBareItemsRemove) {
  EXPECT_EQ(
      handleWebAuthCallback("varnel://h?access_token=A&access_token=C&user_email=B", std::nullopt),
      (Result{"C", "B"}));
  // The bare access_token removes the "A" set before it, so the token counts as missing although
  // it was given once.
  EXPECT_THROW(
      handleWebAuthCallback("varnel://h?access_token=A&access_token&user_email=B", std::nullopt),
      WebAuthenticationSession::Error);
  // An empty value is a value.
  EXPECT_EQ(handleWebAuthCallback("varnel://h?access_token=&user_email=B", std::nullopt),
            (Result{"", "B"}));
}

TEST(WebAuthCallback, MissingPiecesAreTheUnknownError) {
  for (const char* url :
       {"varnel://h", "varnel://h?", "varnel://h?access_token=A", "varnel://h?user_email=B",
        "not a url", "://h?access_token=A&user_email=B"}) {
    EXPECT_THROW(handleWebAuthCallback(std::string(url), std::nullopt),
                 WebAuthenticationSession::Error)
        << url;
  }
  EXPECT_THROW(handleWebAuthCallback(std::nullopt, std::nullopt), WebAuthenticationSession::Error);
}

TEST(WebAuthCallback, CancellationBecomesUnknownOtherErrorsPassUnchanged) {
  const auto cancelled = platform::Error::make("AnyDomain", kWebAuthenticationCanceledCode);
  // The URL here is complete, yet the cancellation takes precedence over it.
  EXPECT_THROW(handleWebAuthCallback("varnel://h?access_token=A&user_email=B", cancelled),
               WebAuthenticationSession::Error);
  const auto other = platform::Error::make("AnyDomain", 2, "Browser gone");
  try {
    handleWebAuthCallback(std::nullopt, other);
    // Without this, a call that returned normally would skip the handler and let the test pass.
    FAIL() << "no error";
  } catch (const platform::GenericError& error) {
    EXPECT_EQ(error.localizedDescription(), "Browser gone");
    EXPECT_EQ(error.code(), 2);
  }
}

TEST(WebAuthenticationSessionError, HasOnlyThePlatformsGenericText) {
  const platform::Error error(WebAuthenticationSession::Error::unknown());
  EXPECT_EQ(error.localizedDescription(),
            "The operation couldn\u2019t be completed. (pexamo.WebAuthenticationSession.Error "
            "error 0.)");
  EXPECT_TRUE(WebAuthenticationSession::Error::unknown() ==
              WebAuthenticationSession::Error::unknown());
}

}  // namespace
}  // namespace pexamo

namespace pexamo {
namespace {

TEST(WebAuthCallback, EmptyQueryBeforeAFragmentIsNoCrash) {
  // The URL library's parameter view ran past such a query.
  EXPECT_THROW(handleWebAuthCallback("varnel://auth?#access_token=A&user_email=B", std::nullopt),
               WebAuthenticationSession::Error);
  // The fragment must be cut off before the items are split, or the email would read "B#frag".
  EXPECT_EQ(handleWebAuthCallback("varnel://auth?access_token=A&user_email=B#frag", std::nullopt),
            (WebAuthenticationResult{"A", "B"}));
  // Hex digits work in either case, and multi-byte characters are passed on as their UTF-8 bytes:
  // "%e2%82%ac" gives the three bytes of the euro sign.
  EXPECT_EQ(
      handleWebAuthCallback("varnel://auth?access_token=%41%2b&user_email=%e2%82%ac", std::nullopt),
      (WebAuthenticationResult{"A+", "\xE2\x82\xAC"}));
}

// Only the scheme decides, without regard to case; the rest need not parse.
TEST(WebAuthCallback, ACallbackIsKnownByItsSchemeAlone) {
  struct Case {
    std::string_view url;
    bool isCallback;
  };
  // The scheme must match in full and be followed by a colon: "varnelx" and "varne" fail on
  // length, a bare "varnel" on the missing colon, and a "varnel:" later in the path does not
  // count.
  for (const auto& [url, isCallback] : std::initializer_list<Case>{
           {"varnel://auth?access_token=A&user_email=B", true},
           {"VARNEL://auth", true},
           {"Varnel:", true},
           {"varnel:not%zz a url", true},
           {"varnelx://auth", false},
           {"varne://auth", false},
           {"com.brumor.marketplace.ios.eu://auth/callback?code=1", false},
           {"https://example.test/varnel:", false},
           {"varnel", false},
           {"", false},
       }) {
    EXPECT_EQ(isCallbackURL(url, "varnel"), isCallback) << url;
  }
}

}  // namespace
}  // namespace pexamo
