// Secret header values stay out of the diagnostic texts: the request's cURL
// command and description and the response's debug description, for headers
// sent and headers received alike.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/net/session/session_test_support.h"

namespace pneumatic::test {
namespace {

using platform::dispatch::Queue;

// Sends known secret values in both directions and searches the diagnostic texts for them. The six
// strings are repeated in the server's directives and in the request's headers, three sent and
// three received, and the spellings must agree: a value changed in one place would never be found,
// and the search would prove nothing. The test exchanges the headers, builds the texts from
// request and reply, and looks for each value in each text.
const std::vector<std::string>& secretValues() {
  static const std::vector<std::string> values = {"sent-api-key-4711",     "sent-csrf-token-4712",
                                                  "sent-cookie-4713",      "reply-api-key-4721",
                                                  "reply-csrf-token-4722", "reply-cookie-4723"};
  return values;
}

TEST(SecretHeadersTest, NoSecretValueSentOrReceivedAppearsInTheDiagnosticTexts) {
  pexamo::test::NginxOptions options;
  // The reply spells x-csrf-token in lower case while the request sends X-CSRF-Token, so hiding
  // the value must not depend on the case of the name.
  options.extraServerDirectives =
      "    location = /secret-reply {\n"
      "      add_header X-Api-Key reply-api-key-4721;\n"
      "      add_header x-csrf-token reply-csrf-token-4722;\n"
      "      add_header Set-Cookie \"session=reply-cookie-4723; Path=/\";\n"
      "      add_header X-Plain shown-4730;\n"
      "      default_type text/plain;\n"
      "      return 200 \"ok\";\n"
      "    }";
  // Server and session are made once, outside the loop, because the cookie from the first reply
  // has to last into the second round.
  const pexamo::test::NginxServer nginx(options);
  const auto session = Session::make(platform::URLSessionConfiguration::ephemeral());

  // Two rounds: the second sends the cookie the first reply set too.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto request = session->request(nginx.httpUrl("/secret-reply"), HTTPMethod::get,
                                          std::nullopt, std::make_shared<const URLEncoding>(),
                                          HTTPHeaders{{"X-Api-Key", "sent-api-key-4711"},
                                                      {"X-CSRF-Token", "sent-csrf-token-4712"},
                                                      {"Cookie", "sent=sent-cookie-4713"},
                                                      {"X-Plain", "shown-4731"}});
    std::optional<DataResponse<SharedBytes>> reply;
    request->response(Queue::main(), [&](const DataResponse<SharedBytes>& r) { reply = r; });
    ASSERT_TRUE(waitFor([&] { return reply.has_value(); }));
    ASSERT_TRUE(reply->response);
    ASSERT_EQ(reply->response->statusCode(), 200);
    // Proves that the secret did arrive; had the header been missing, the search below would pass
    // for nothing.
    ASSERT_EQ(reply->response->value("X-Api-Key"), "reply-api-key-4721");

    // Built after the reply, so the request's texts describe what was sent.
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"cURL command", request->cURLCommand()},
        {"request description", request->description()},
        {"request text", requestDescription(*request->request())},
        {"response debug description", reply->debugDescription()}};
    for (const auto& [name, text] : texts) {
      // Every text is searched for all six values, so a sent secret is also caught in the reply's
      // text: 4 x 6 = 24 searches a round.
      for (const auto& secret : secretValues()) {
        EXPECT_EQ(text.find(secret), std::string::npos) << name << " shows " << secret << ":\n"
                                                        << text;
      }
    }
    // The texts still show what is not secret, and where a secret was.
    EXPECT_NE(reply->debugDescription().find("shown-4730"), std::string::npos);
    EXPECT_NE(reply->debugDescription().find("shown-4731"), std::string::npos);
    EXPECT_NE(reply->debugDescription().find("X-Api-Key: ***"), std::string::npos);
    // The name stays readable and the value becomes ***, so a text that dropped the header
    // altogether would fail here.
    EXPECT_NE(request->cURLCommand().find("X-Api-Key: ***"), std::string::npos);
  }
}

}  // namespace
}  // namespace pneumatic::test
