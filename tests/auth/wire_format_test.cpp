// The account library's wire and storage formats: the stored session record,
// the account API's answers and statuses, the sign-in page URL and the
// redirect's code. Pure values; nothing is sent.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "auth/aggregate_storage.h"
#include "auth/auth_networking.h"
#include "auth/errors.h"
#include "auth/session.h"
#include "platform/coding/errors.h"
#include "platform/coding/json_decoder.h"
#include "platform/coding/json_encoder.h"

namespace varnel::auth {
namespace {

namespace coding = platform::coding;
using std::chrono::system_clock;

// Copies the characters alone, without a terminating NUL, so "" gives an empty body.
platform::Bytes bytes(std::string_view text) {
  return platform::Bytes(text.begin(), text.end());
}

TEST(SessionRecord, StoresExactlyFourKeysWithDatesSince2001) {
  // 100.5 and 200.25 have exact binary forms, so the dates can be compared for equality after the
  // round trip.
  const Session session{"tok", coding::dateFromSecondsSince2001(100.5), "ref",
                        coding::dateFromSecondsSince2001(200.25)};
  const nlohmann::json json = nlohmann::json::parse(coding::JSONEncoder().encodeToString(session));
  // Compares parsed objects: the order of the keys doesn't matter, but an additional or missing
  // key fails.
  EXPECT_EQ(json, nlohmann::json::parse(R"({"t":"tok","t_exp":100.5,"r":"ref","r_exp":200.25})"));
  EXPECT_EQ(coding::JSONDecoder().decode<Session>(json.dump()), session);
}

TEST(SessionRecord, ARecordMissingAKeyIsADecodingFailure) {
  for (const char* key : {"t", "t_exp", "r", "r_exp"}) {
    // Parsed anew in each round, so exactly one key is missing at a time.
    nlohmann::json json = nlohmann::json::parse(R"({"t":"a","t_exp":1,"r":"b","r_exp":2})");
    json.erase(key);
    EXPECT_THROW(coding::JSONDecoder().decode<Session>(json.dump()), coding::DecodingError) << key;
  }
}

TEST(SessionRecord, TheAggregateEntryWrapsItUnderValueWithADate) {
  const Session session{"tok", coding::dateFromSecondsSince2001(1), "ref",
                        coding::dateFromSecondsSince2001(2)};
  const AnyCodable entry =
      AggregateStorage::makeEntry(AnyCodable::make(session), coding::dateFromSecondsSince2001(3));
  const std::string text = coding::JSONEncoder().encodeToString(entry);
  // The session's own dates and the entry's date are separate: t_exp and r_exp belong to the token
  // lifetimes, while the outer one tells the aggregate which copy is newer.
  EXPECT_EQ(
      nlohmann::json::parse(text),
      nlohmann::json::parse(R"({"value":{"t":"tok","t_exp":1,"r":"ref","r_exp":2},"date":3})"));
  // And back, through the entry type the members are given.
  const CodableType type = AggregateStorage::entryType(CodableType::of<Session>());
  const coding::JSONDecoder json;
  auto decoder = json.makeDecoder(coding::JSONDecoder::parse(text));
  const AnyCodable decoded = type.decode(*decoder);
  // The decoded value is type-erased, so it is checked by encoding it again. The comparison is on
  // the text, so it also needs the encoder to write the keys in the same order both times.
  EXPECT_EQ(coding::JSONEncoder().encodeToString(decoded), text);
  // An entry with a date but no value must throw rather than pass for an empty one.
  EXPECT_THROW(
      {
        auto bad = json.makeDecoder(coding::JSONDecoder::parse(R"({"date":3})"));
        type.decode(*bad);
      },
      coding::DecodingError);
}

TEST(AccountAPIReplies, SessionAnswersDecodeWithSnakeOrCamelCaseAndAnyNumber) {
  // Taken before decoding, so the expiry has to lie between this time plus the lifetime and the
  // time after makeSession() plus the lifetime.
  const auto before = system_clock::now();
  for (
      const char* body : {
          R"({"data":{"access_token":"a","access_token_ttl":60,"refresh_token":"r","refresh_token_ttl":120.5},"extra":1})",
          R"({"data":{"accessTokenTtl":60.0,"access_token":"a","refresh_token":"r","refresh_token_ttl":120.5}})",
      }) {
    // The first body has snake_case names and an unknown member, which is ignored. The second
    // mixes in accessTokenTtl with 60.0, so spelling and number form may vary within one answer.
    const auto result = AuthNetworkingImpl::decodeReply<BackendSessionResponse>(bytes(body));
    ASSERT_TRUE(result.isSuccess()) << body << ": " << result.failure()->description();
    const Session session = result.success()->makeSession();
    EXPECT_EQ(session.sessionToken, "a");
    EXPECT_EQ(session.refreshToken, "r");
    EXPECT_GE(session.sessionTokenExpirationDate, before + std::chrono::seconds(60));
    EXPECT_LE(session.sessionTokenExpirationDate, system_clock::now() + std::chrono::seconds(60));
    // 120.5 seconds are 120500 ms, so a lifetime cut down to whole seconds could fall short of
    // this bound.
    EXPECT_GE(session.refreshTokenExpirationDate, before + std::chrono::milliseconds(120500));
  }
}

TEST(AccountAPIReplies, MalformedAnswersAreDecodingErrors) {
  for (const char* body : {
           R"({"code":"c"})",         // no "data" wrapper
           R"({"data":{"code":1}})",  // wrong type
           R"({"data":{}})",          // missing member
           R"(not json)",
           "",
           R"({"data":{"code":"\u00"}})",
       }) {
    const auto result = AuthNetworkingImpl::decodeReply<AuthCodeResponse>(bytes(body));
    ASSERT_TRUE(result.isFailure()) << body;
    // Broken JSON, an empty body and a wrong shape all end as the same error type, so callers need
    // no separate case for unparsable text.
    EXPECT_TRUE(result.failure()->is<coding::DecodingError>()) << body;
  }
  // The counterpart to the loop: the right wrapper and type decode, so the failures above come
  // from the bodies themselves.
  const auto code =
      AuthNetworkingImpl::decodeReply<AuthCodeResponse>(bytes(R"({"data":{"code":"c"}})"));
  ASSERT_TRUE(code.isSuccess());
  EXPECT_EQ(code.success()->code, "c");
}

TEST(AccountAPIReplies, SessionLifetimesOutsideAnyReasonStayUsable) {
  for (const char* ttl : {"1e300", "-1e300", "1e-300"}) {
    // The lifetime is spliced in as raw text, which makes it a JSON number in exponent form
    // instead of a string.
    const std::string body = std::string(R"({"data":{"access_token":"a","access_token_ttl":)") +
                             ttl + R"(,"refresh_token":"r","refresh_token_ttl":)" + ttl + "}}";
    // 1e300 seconds is a valid double but far outside what a clock's time point can hold, and
    // converting such a value to an integer tick count unchecked is undefined behaviour.
    const auto result = AuthNetworkingImpl::decodeReply<BackendSessionResponse>(bytes(body));
    ASSERT_TRUE(result.isSuccess()) << ttl;
    (void)result.success()->makeSession();  // no overflow (UBSan watches)
  }
}

TEST(AccountAPIReplies, StatusesMapToTheClientsErrors) {
  const platform::URL url = *platform::URL::parse("http://127.0.0.1/v1/token");
  const auto statusOf = [&](int status) {
    return AuthNetworkingImpl::checkResponse(
        std::make_shared<platform::HTTPURLResponse>(url, status, "HTTP/1.1",
                                                    platform::HTTPHeaderFields()),
        std::nullopt);
  };
  using Kind = AuthNetworkingError::Kind;
  // Pairs of neighbours fix the limits of success: 199 fails and 200 passes, 299 passes and 300
  // fails. An empty expectation stands for success.
  const struct {
    int status;
    std::optional<AuthNetworkingError> expected;
  } cases[] = {
      {199, AuthNetworkingError::httpError(199)},
      {200, std::nullopt},
      {299, std::nullopt},
      {300, AuthNetworkingError::httpError(300)},
      {400, AuthNetworkingError(Kind::badRequest)},
      {401, AuthNetworkingError(Kind::authenticationRequired)},
      {403, AuthNetworkingError::httpError(403)},
      {500, AuthNetworkingError::httpError(500)},
  };
  for (const auto& c : cases) {
    const auto result = statusOf(c.status);
    if (!c.expected) {
      EXPECT_TRUE(result.isSuccess()) << c.status;
      continue;
    }
    // as() gives null for an error of another type, and the ASSERT below turns that into a test
    // failure instead of a null dereference.
    const auto* error = result.failure() ? result.failure()->as<AuthNetworkingError>() : nullptr;
    ASSERT_NE(error, nullptr) << c.status;
    EXPECT_EQ(*error, *c.expected) << c.status;
  }
  // No response and no transport error either: this must still be a failure, not a success by
  // default.
  const auto noResponse = AuthNetworkingImpl::checkResponse(nullptr, std::nullopt);
  ASSERT_TRUE(noResponse.isFailure());
  EXPECT_EQ(*noResponse.failure()->as<AuthNetworkingError>(),
            AuthNetworkingError(Kind::invalidServerResponse));
  // A body that is needed but absent.
  const auto noBody = AuthNetworkingImpl::handleResponse<AuthCodeResponse>(
      std::nullopt,
      std::make_shared<platform::HTTPURLResponse>(url, 200, "HTTP/1.1",
                                                  platform::HTTPHeaderFields()),
      std::nullopt);
  // The status was 200, but a reply type has to be decoded, so an absent body counts as an invalid
  // answer.
  EXPECT_EQ(*noBody.failure()->as<AuthNetworkingError>(),
            AuthNetworkingError(Kind::invalidServerResponse));
}

TEST(AccountAPIErrors, TheFacadesMappingTurnsOnly400And401IntoAuthenticationRequired) {
  using Kind = AuthNetworkingError::Kind;
  const AuthenticationServiceError required(
      AuthenticationServiceError::Kind::authenticationRequired);
  // badRequest and authenticationRequired are what checkResponse() makes of 400 and 401, so this
  // is the second half of that path.
  for (const auto kind : {Kind::badRequest, Kind::authenticationRequired}) {
    const platform::Error mapped = mapNetworkingError(AuthNetworkingError(kind));
    ASSERT_TRUE(mapped.is<AuthenticationServiceError>());
    EXPECT_EQ(*mapped.as<AuthenticationServiceError>(), required);
  }
  const platform::Error server = mapNetworkingError(AuthNetworkingError::httpError(500));
  // Other networking errors pass through with their type and status kept.
  EXPECT_EQ(*server.as<AuthNetworkingError>(), AuthNetworkingError::httpError(500));
  EXPECT_EQ(required.debugDescription(), "Authentication required");
  EXPECT_EQ(AuthenticationServiceError(AuthenticationServiceError::Kind::failToOpenBrowser)
                .debugDescription(),
            "Fail to open browser");
  // The text contains the domain and the number 5 as well as a typographic apostrophe, so a change
  // to any of them shows here.
  EXPECT_EQ(required.localizedDescription(),
            "The operation couldn\u2019t be completed. (VarnelAuth.AuthenticationServiceError "
            "error 5.)");
}

TEST(BrowserSignIn, ThePageURLCarriesTheThreeItemsPercentEncodedAsAWholeQuery) {
  // The first argument can be null because building the URL sends nothing. The page comes from the
  // second address, not from the API's.
  const AuthNetworkingImpl client(
      nullptr, AuthNetworkingImpl::Configuration(*platform::URL::parse("https://api.test"),
                                                 *platform::URL::parse("https://signin.test")));
  const auto urlFor = [&](const ClientInfo& client_) {
    std::optional<platform::Result<platform::URL>> out;
    client.browserAuthURL(client_, [&](platform::Result<platform::URL> url) { out = url; });
    return out->value().absoluteString();  // completes before returning
  };
  EXPECT_EQ(urlFor(ClientInfo("DEV 1", "client-1", "com.example.app")),
            "https://signin.test/oauth-authorize?device_id=DEV%201&client_id=client-1"
            "&redirect_url=com.example.app://auth/callback");
  // Values are not escaped one by one: '&' and '=' stay; '%', '#' and
  // non-ASCII letters are encoded.
  EXPECT_EQ(urlFor(ClientInfo("a&b=c", "x%y#z", "b\xC3\xA9")),
            "https://signin.test/oauth-authorize?device_id=a&b=c&client_id=x%25y%23z"
            "&redirect_url=b%C3%A9://auth/callback");
  // Without a client identifier the bundle identifier stands in.
  EXPECT_EQ(ClientInfo("d", std::nullopt, "bundle").clientID, "bundle");
}

TEST(BrowserSignIn, TheCodeIsTheFirstCodeItemWithAValue) {
  // An absent code and an empty one are kept apart: "?code" has no value and gives nothing,
  // "?code=" gives "". In "a%20b%2Bc+d" the escapes turn into a space and a plus, and the literal
  // plus stays a plus, giving "a b+c+d". Names match exactly, so "codes" and "Code" don't count.
  const struct {
    const char* url;
    std::optional<std::string> code;
  } cases[] = {
      {"app://auth/callback?code=abc", "abc"},
      {"app://auth/callback?state=1&x&code=first&code=second", "first"},
      {"app://auth/callback?code=a%20b%2Bc+d", "a b+c+d"},
      {"app://auth/callback?code", std::nullopt},
      {"app://auth/callback?code=", ""},
      {"app://auth/callback?codes=1&Code=2", std::nullopt},
      {"app://auth/callback", std::nullopt},
      {"app://auth/callback?", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AuthNetworkingImpl::authCode(*platform::URL::parse(c.url)), c.code) << c.url;
  }
}

TEST(Requests, AreBuiltAsTheAccountAPIExpects) {
  const AuthNetworkingImpl client(
      nullptr,
      AuthNetworkingImpl::Configuration(*platform::URL::parse("https://api.test/"), std::nullopt));
  EXPECT_EQ(client.endpoints().baseURL, "https://api.test/");  // kept as given
  const platform::URLRequest request = client.makeRequest(
      client.endpoints().baseURL + "/v1/auth_code", true,
      nlohmann::json{{"client_id", "c"}, {"device_id", "d"}}, std::string("tok"));
  // The base address is joined as it stands, so its trailing slash and the path's leading one both
  // remain.
  EXPECT_EQ(request.url->absoluteString(), "https://api.test//v1/auth_code");
  EXPECT_EQ(request.httpMethod, "POST");
  EXPECT_EQ(request.value("Content-Type"), "application/json");
  EXPECT_EQ(request.value("Authorization"), "Bearer tok");
  // The timeout is in seconds.
  EXPECT_EQ(request.timeoutInterval, 60.0);
  // The body is parsed before comparing, so the test doesn't depend on the order of its keys.
  EXPECT_EQ(nlohmann::json::parse(request.httpBody->begin(), request.httpBody->end()),
            (nlohmann::json{{"client_id", "c"}, {"device_id", "d"}}));

  // The second argument selects the method: true gave POST above, false gives GET. Without a token
  // and a body, neither the header nor an empty body is set.
  const platform::URLRequest plain =
      client.makeRequest("https://api.test/x", false, std::nullopt, std::nullopt);
  EXPECT_EQ(plain.httpMethod, "GET");
  EXPECT_FALSE(plain.value("Authorization"));
  EXPECT_FALSE(plain.httpBody);

  for (const char* bad : {"", "not a url", "/relative/path"}) {
    try {
      // Throws while the request is built, for an empty string, for text that is no URL and for a
      // path without scheme and host. Reaching the next line means that one was accepted.
      client.makeRequest(bad, true, std::nullopt, std::nullopt);
      ADD_FAILURE() << bad;
    } catch (const AuthNetworkingError& error) {
      EXPECT_EQ(error.kind(), AuthNetworkingError::Kind::failToConstructURL);
    }
  }
  // Text that is not UTF-8 cannot be sent, and the error does not quote it.
  try {
    // The byte 0xFF can't occur in UTF-8, so the JSON text can't be produced. The readable word
    // after it is there to be searched for in the message.
    client.makeRequest("https://api.test/x", true, nlohmann::json{{"code", "\xFF secret"}},
                       std::nullopt);
    ADD_FAILURE();
  } catch (const coding::EncodingError& error) {
    EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos);
  }
  // The default endpoints are deployment data on https.
  const AuthNetworkingImpl defaults(nullptr, AuthNetworkingImpl::Configuration());
  // Checks the scheme alone, so the addresses can change without touching the test.
  EXPECT_EQ(defaults.endpoints().baseURL.rfind("https://", 0), 0u);
  EXPECT_EQ(defaults.endpoints().redirectURL.rfind("https://", 0), 0u);
}

}  // namespace
}  // namespace varnel::auth
