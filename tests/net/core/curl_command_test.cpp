// The cURL text of a request: its pieces and separator, quoting, masked
// secrets, and what the session configuration adds.
#include "net/core/curl_command.h"

#include <gtest/gtest.h>

#include <cctype>

#include "platform/urlsession/http_header_fields.h"
#include "platform/urlsession/secret_header_names.h"

namespace pneumatic {
namespace {

constexpr std::string_view kSeparator = " \\\n\t";

platform::URLRequest requestFor(std::string url, std::string method = "GET") {
  platform::URLRequest request(*platform::URL::parse(url));
  request.httpMethod = std::move(method);
  return request;
}

std::string joined(std::initializer_list<std::string> pieces) {
  std::string text;
  for (const auto& piece : pieces) {
    if (!text.empty()) text += kSeparator;
    text += piece;
  }
  return text;
}

TEST(CURLCommand, AGetWithOneHeaderHasFourPieces) {
  auto request = requestFor("https://example.invalid/path?q=1");
  request.setValue("application/json", "Accept");
  EXPECT_EQ(buildCURLCommand({request, std::nullopt, std::nullopt}),
            joined({"$ curl -v", "-X 'GET'", "-H 'Accept: application/json'",
                    "'https://example.invalid/path?q=1'"}));
}

TEST(CURLCommand, CannotBeCreatedWithoutURLHostOrMethod) {
  EXPECT_EQ(buildCURLCommand({}), "$ curl command could not be created");
  EXPECT_EQ(buildCURLCommand({requestFor("file:///tmp/x"), std::nullopt, std::nullopt}),
            "$ curl command could not be created");
  EXPECT_EQ(
      buildCURLCommand({requestFor("https://example.invalid/", ""), std::nullopt, std::nullopt}),
      "$ curl command could not be created");
}

// Every name of the shared secret list, as written, in lower and in upper case.
TEST(CURLCommand, MasksEverySecretHeaderNameInAnyCase) {
  for (const std::string_view name : platform::kSecretHeaderNames) {
    std::string upper(name);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& spelled : {std::string(name), platform::lowercased(name), upper}) {
      if (spelled == "Cookie") continue;  // the exact name comes from the cookie store (below)
      auto request = requestFor("https://example.invalid/");
      request.setValue("the-value-4801", spelled);
      const auto text = buildCURLCommand({request, std::nullopt, std::nullopt});
      EXPECT_EQ(text.find("the-value-4801"), std::string::npos) << text;
      EXPECT_NE(text.find("-H '" + spelled + ": ***'"), std::string::npos) << text;
    }
  }
}

TEST(CURLCommand, QuotesEveryValueAndMasksSecrets) {
  auto request = requestFor("https://user:pw@example.invalid/it's", "POST");
  request.setValue("a \"quoted\" 'single' $(x) `y`", "X-Note");
  request.setValue("Bearer top-secret", "authorization");
  request.setValue("SECRET=1", "Proxy-Authorization");
  request.setValue("session=abc", "Cookie");
  request.httpBody = platform::Bytes{'{', '"', 'k', '"', ':', '\'', '\\', '"', '\'', '}'};
  const auto text = buildCURLCommand({request, std::nullopt, std::nullopt});
  EXPECT_EQ(text.find("top-secret"), std::string::npos);
  EXPECT_EQ(text.find("SECRET=1"), std::string::npos);
  EXPECT_EQ(text.find("session=abc"), std::string::npos);
  EXPECT_EQ(text.find(":pw@"), std::string::npos);
  EXPECT_EQ(text,
            joined({"$ curl -v", "-X 'POST'", "-H 'X-Note: a \"quoted\" '\\''single'\\'' $(x) `y`'",
                    "-H 'authorization: ***'", "-H 'Proxy-Authorization: ***'",
                    "--data-raw '{\"k\":'\\''\\\"'\\''}'",
                    "'https://user:***@example.invalid/it'\\''s'"}));
  // A header named "cookie" in another case is written, masked.
  request.allHTTPHeaderFields.remove("Cookie");
  request.setValue("other=1", "cookie");
  EXPECT_NE(buildCURLCommand({request, std::nullopt, std::nullopt}).find("-H 'cookie: ***'"),
            std::string::npos);
}

TEST(CURLCommand, TheConfigurationAddsHeadersCredentialsAndCookies) {
  auto configuration = platform::URLSessionConfiguration::ephemeral();
  configuration.httpAdditionalHeaders.set("User-Agent", "Session/1");
  configuration.httpAdditionalHeaders.set("Accept", "*/*");
  configuration.urlCredentialStorage = std::make_shared<platform::URLCredentialStorage>();
  configuration.httpCookieStorage = std::make_shared<platform::HTTPCookieStorage>();
  auto request = requestFor("https://example.invalid:8443/a");
  request.setValue("application/json", "accept");

  // No stored credential: the request's own is used.
  const auto own =
      platform::URLCredential::withUser("me", "mine", platform::URLCredentialPersistence::none);
  EXPECT_EQ(buildCURLCommand({request, configuration, own}),
            joined({"$ curl -v", "-X 'GET'", "-u 'me:***'", "-H 'User-Agent: Session/1'",
                    "-H 'accept: application/json'", "'https://example.invalid:8443/a'"}));

  const platform::URLProtectionSpace space("example.invalid", 8443, "https", "example.invalid",
                                           std::string(platform::AuthenticationMethod::httpBasic));
  configuration.urlCredentialStorage->setCredential(
      platform::URLCredential::withUser("stored", "pw",
                                        platform::URLCredentialPersistence::forSession),
      space);
  platform::HTTPCookie cookie;
  cookie.name = "sid";
  cookie.value = "cookie-secret";
  cookie.domain = "example.invalid";
  configuration.httpCookieStorage->setCookie(cookie);
  const auto text = buildCURLCommand({request, configuration, own});
  EXPECT_EQ(text, joined({"$ curl -v", "-X 'GET'", "-u 'stored:***'", "-b 'sid=***'",
                          "-H 'User-Agent: Session/1'", "-H 'accept: application/json'",
                          "'https://example.invalid:8443/a'"}));
  configuration.httpShouldSetCookies = false;
  EXPECT_EQ(buildCURLCommand({request, configuration, own}).find("-b "), std::string::npos);
}

TEST(CURLCommand, ShellQuotingKeepsOneWord) {
  EXPECT_EQ(shellQuoted(""), "''");
  EXPECT_EQ(shellQuoted("it's"), "'it'\\''s'");
  EXPECT_EQ(shellQuoted("$HOME `x` \"y\" \\"), "'$HOME `x` \"y\" \\'");
}

}  // namespace
}  // namespace pneumatic
