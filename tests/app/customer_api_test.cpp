/*
 * Checks the client side of the customer API without a network. Token replies are decoded from
 * text, and requests are plain values whose method, URL, headers and body can be compared before
 * anything is sent. A scripted transport then shows that the client builds those same requests and
 * returns the id from each token reply. The remaining tests cover the host facts that go into the
 * session token request, partly against the machine they run on.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/customer_api_client.h"
#include "app/customer_api_requests.h"
#include "app/device_identifier.h"
#include "app/host_facts.h"
#include "platform/system/host.h"

namespace pexamo {
namespace {

// Fixed values keep the expected request body independent of the machine running the test.
const SessionTokenFacts kFacts{
    .hardwareUUID = "1F0E2D3C-4B5A-6978-8796-A5B4C3D2E1F0",
    .hostName = "build-host",
    .hostUserName = "dev",
    .osLocale = "en_US",
    .osVersion = "12.0.0",
};

TEST(TokenResponse, DecodesTheDataRecordAndIgnoresOtherKeys) {
  const platform::coding::JSONDecoder decoder;
  const auto reply = decoder.decode<TokenResponse>(
      R"({"data":{"id":"tok-1","type":"auth_token","extra":1},"meta":{}})");
  // The outer braces are the reply, the inner ones its data record.
  EXPECT_EQ(reply, (TokenResponse{{"tok-1", "auth_token"}}));
  // Encodes back to the same form.
  const auto json = nlohmann::json::parse(platform::coding::JSONEncoder().encodeToString(reply));
  EXPECT_EQ(json, nlohmann::json::parse(R"({"data":{"id":"tok-1","type":"auth_token"}})"));
}

TEST(TokenResponse, BothFieldsAreRequired) {
  const platform::coding::JSONDecoder decoder;
  // In order: no type, no id, no data wrapper, a number as id, a null record and text that isn't
  // JSON. All end in the same DecodingError, so a caller has one type to catch.
  for (const char* body : {R"({"data":{"id":"x"}})", R"({"data":{"type":"x"}})", R"({"id":"x"})",
                           R"({"data":{"id":1,"type":"x"}})", R"({"data":null})", "not json"}) {
    EXPECT_THROW(decoder.decode<TokenResponse>(body), platform::coding::DecodingError) << body;
  }
}

TEST(CustomerApiRequests, AccessTokenExchange) {
  const CustomerApiRequests requests("https://api.example.test");
  const auto request = requests.accessTokenExchange("acc-123");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "https://api.example.test/v5/auth_by_access_token");
  // The request names no content type although it has a JSON body; adding one is left to the
  // sending side.
  EXPECT_TRUE(request.headers.empty());
  EXPECT_EQ(nlohmann::json::parse(request.jsonBody()),
            nlohmann::json::parse(R"({"access_token":"acc-123"})"));
}

TEST(CustomerApiRequests, SessionTokenCarriesTheSixKeys) {
  // This base URL ends in a slash and the others don't; the result must have a single slash before
  // "v5" either way.
  const CustomerApiRequests requests("http://127.0.0.1:8080/");
  const auto request = requests.sessionToken("auth-9", kFacts);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "http://127.0.0.1:8080/v5/token");
  EXPECT_EQ(nlohmann::json::parse(request.jsonBody()), nlohmann::json::parse(R"({
      "auth_token": "auth-9",
      "hardware_uuid": "1F0E2D3C-4B5A-6978-8796-A5B4C3D2E1F0",
      "host_name": "build-host",
      "host_user_name": "dev",
      "os_locale": "en_US",
      "os_version": "12.0.0"})"));
}

TEST(CustomerApiRequests, ChildSessionCodeHasOnlyTheAuthorizationHeader) {
  const CustomerApiRequests requests("https://api.example.test");
  const auto request = requests.childSessionAuthCode(std::string("sess-1"));
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "https://api.example.test/v5/ios_auth_token");
  EXPECT_EQ(request.parameters, std::nullopt);
  // Absent parameters give an empty body, not "{}" or "null".
  EXPECT_EQ(request.jsonBody(), "");
  EXPECT_EQ(
      request.headers,
      (std::vector<std::pair<std::string, std::string>>{{"Authorization", "AuthToken sess-1"}}));
  // Without a token the header is still sent, ending in the blank.
  EXPECT_EQ(requests.childSessionAuthCode(std::nullopt).headers.at(0).second, "AuthToken ");
}

TEST(CustomerApiRequests, RevokeEncodesTheTokenAsOnePathSegment) {
  const CustomerApiRequests requests("https://api.example.test");
  // Characters allowed inside a path segment stay as they are, including ":", "@" and "+".
  // Slashes, "?" and "#" are encoded, so "../../admin" can't climb out of /v5/token/. "%" becomes
  // %25, so a token can't bring in escapes of its own, and the line break becomes %0D%0A, which
  // keeps it from starting a header. "é" is encoded as its two UTF-8 bytes.
  const std::pair<const char*, const char*> cases[] = {
      {"abc-DEF_123.~", "abc-DEF_123.~"},
      {"a+b=c:d@e!$&'()*,;", "a+b=c:d@e!$&'()*,;"},
      {"../../admin?x=1#f", "..%2F..%2Fadmin%3Fx=1%23f"},
      {"50% off", "50%25%20off"},
      {"tok\r\nX: y", "tok%0D%0AX:%20y"},
      {"é", "%C3%A9"},
  };
  for (const auto& [token, encoded] : cases) {
    const auto request = requests.revokeSessionToken(token);
    EXPECT_EQ(request.method, "DELETE");
    EXPECT_EQ(request.url, std::string("https://api.example.test/v5/token/") + encoded) << token;
    EXPECT_EQ(request.parameters, std::nullopt);
    EXPECT_TRUE(request.headers.empty());
  }
}

// Records the requests and answers from a script.
class ScriptedTransport final : public CustomerApiTransport {
 public:
  // The id uses the count after the push, so the first request is answered with "id-1". Requests
  // without a reply are counted too.
  platform::Task<TokenResponse> requestToken(CustomerApiRequest request) override {
    sent.push_back(request);
    co_return TokenResponse{{"id-" + std::to_string(sent.size()), "token"}};
  }
  platform::Task<void> requestWithoutReply(CustomerApiRequest request) override {
    sent.push_back(request);
    co_return;
  }
  std::vector<CustomerApiRequest> sent;
};

TEST(RequestingCustomerApiClient, BuildsEachRequestAgainstTheCurrentBaseURL) {
  auto transport = std::make_shared<ScriptedTransport>();
  std::string base = "https://one.example.test";
  // The client gets a function, not a string, and base is captured by reference: changing it later
  // changes the next request, and it must outlive the client.
  RequestingCustomerApiClient client(transport, [&] { return base; });

  EXPECT_EQ(client.requestAccessTokenExchange("acc").get(), "id-1");
  base = "https://two.example.test";
  // The same client now has to use the second address, which shows that it doesn't keep the first.
  EXPECT_EQ(client.requestSessionToken("auth", kFacts).get(), "id-2");
  EXPECT_EQ(client.requestChildSessionAuthCode(std::string("sess")).get(), "id-3");
  client.revokeSessionToken("sess").get();

  const CustomerApiRequests one("https://one.example.test");
  const CustomerApiRequests two("https://two.example.test");
  // Whole requests are compared in sending order, so a wrong base URL, token or order fails here.
  EXPECT_EQ(transport->sent, (std::vector<CustomerApiRequest>{
                                 one.accessTokenExchange("acc"),
                                 two.sessionToken("auth", kFacts),
                                 two.childSessionAuthCode(std::string("sess")),
                                 two.revokeSessionToken("sess"),
                             }));
}

TEST(HostFacts, OsVersionIsTheDistributionVersionInThreeParts) {
  // Missing parts are filled with zeros, so "12" gives 12.0.0. The value may be bare or in either
  // kind of quotes.
  EXPECT_EQ(
      customerApiOsVersion("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n"),
      "12.0.0");
  EXPECT_EQ(customerApiOsVersion("VERSION_ID=14.5\n"), "14.5.0");
  // Parts are read as numbers, so "04" loses its leading zero.
  EXPECT_EQ(customerApiOsVersion("VERSION_ID='24.04'\n"), "24.4.0");
  // A fourth part is dropped.
  EXPECT_EQ(customerApiOsVersion("VERSION_ID=1.2.3.4\n"), "1.2.3");
  // Text without a number gives no version at all, not 0.0.0, so the caller can tell that it needs
  // the fallback.
  EXPECT_EQ(threePartVersion("rolling"), std::nullopt);
  EXPECT_EQ(threePartVersion(""), std::nullopt);
  // Without a numeric VERSION_ID the kernel's version stands in: still three parts.
  const std::string fallback = customerApiOsVersion("ID=arch\nVERSION_ID=rolling\n");
  // The kernel version differs between machines, so only the form is checked: two dots make three
  // parts.
  EXPECT_EQ(std::count(fallback.begin(), fallback.end(), '.'), 2) << fallback;
  EXPECT_EQ(customerApiOsVersion(""), fallback);
}

TEST(HostFacts, CurrentFactsComeFromTheSystemLayer) {
  const std::string osRelease = testing::TempDir() + "/appcore-os-release";
  {
    // The file is closed before the facts are read, so the buffered text has reached it.
    std::FILE* file = std::fopen(osRelease.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("NAME=\"Test OS\"\nVERSION_ID=\"14.5\"\n", file);
    std::fclose(file);
  }
  const SessionTokenFacts facts = currentSessionTokenFacts(osRelease);
  EXPECT_EQ(facts.osVersion, "14.5.0");
  // Expected values come from the same system calls, which lets the test hold on whichever host
  // runs it.
  EXPECT_EQ(facts.hardwareUUID, hardwareUUID());
  EXPECT_EQ(facts.hostName, platform::system::hostName());
  EXPECT_EQ(facts.hostUserName, platform::system::userName());
  EXPECT_FALSE(facts.osLocale.empty());
  // An encoding suffix, as in "en_US.UTF-8", must not be part of the locale.
  EXPECT_EQ(facts.osLocale.find('.'), std::string::npos) << facts.osLocale;
  std::remove(osRelease.c_str());
}

TEST(DeviceIdentifier, SameOnEveryCallAndNeverTheRawMachineId) {
  const std::string first = hardwareUUID();
  EXPECT_EQ(hardwareUUID(), first);
  // An empty identifier is a valid answer on a machine without an id. The check for equal answers
  // has already run by then.
  if (first.empty()) GTEST_SKIP() << "this machine has no machine id";
  // 32 hex digits and four dashes.
  EXPECT_EQ(first.size(), 36u);
  std::string machineId;
  if (std::FILE* file = std::fopen("/etc/machine-id", "r")) {
    char buffer[64] = {};
    // fgets keeps the line break, so the comparison below takes only the first 32 characters.
    if (std::fgets(buffer, sizeof buffer, file)) machineId = buffer;
    std::fclose(file);
  }
  if (machineId.size() >= 32) {
    // Dashes and letter case are removed first; otherwise the machine id merely rewritten as a
    // UUID would look different and pass.
    std::string compact = first;
    compact.erase(std::remove(compact.begin(), compact.end(), '-'), compact.end());
    std::transform(compact.begin(), compact.end(), compact.begin(), ::tolower);
    EXPECT_NE(compact, machineId.substr(0, 32));
  }
}

}  // namespace
}  // namespace pexamo
