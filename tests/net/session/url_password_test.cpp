// A password in a request's URL stays out of every text the library gives
// of the request: its description, its cURL command, the request part of the
// debug descriptions and the response's debug description, for data,
// download, stream and WebSocket requests alike.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "net/requests/data_stream_request.h"
#include "net/requests/download_request.h"
#include "net/requests/websocket_request.h"
#include "platform/foundation/base64.h"
#include "tests/net/session/session_test_support.h"
#include "tests/support/websocket_server.h"

namespace pneumatic::test {
namespace {

using platform::dispatch::Queue;

struct UserInfo {
  std::string user;             // as written in the URL
  std::string password;         // as written in the URL
  std::string decodedUser;      // what it stands for
  std::string decodedPassword;  // what it stands for
};

const std::vector<UserInfo>& userInfos() {
  static const std::vector<UserInfo> infos = {
      {"alice", "plain-secret-1701", "alice", "plain-secret-1701"},
      {"bob", "p%40ss%3Aword-1702", "bob", "p@ss:word-1702"},
      {"", "only-a-password-1703", "", "only-a-password-1703"},
      {"carol%20d", "spaced%20secret-1704", "carol d", "spaced secret-1704"},
  };
  return infos;
}

// `url` with the user information put in after its scheme.
std::string withUserInfo(const std::string& url, const UserInfo& info) {
  const auto schemeEnd = url.find("://") + 3;
  return url.substr(0, schemeEnd) + info.user + ":" + info.password + "@" + url.substr(schemeEnd);
}

// The texts of one request, taken once it has been sent.
using Texts = std::vector<std::pair<std::string, std::string>>;

Texts requestTexts(const Request& request) {
  Texts texts = {{"description", request.description()}, {"cURL command", request.cURLCommand()}};
  if (const auto sent = request.request())
    texts.emplace_back("request text", requestDescription(*sent));
  return texts;
}

// Every form of the password, and the basic credential made of it. (The
// replies chosen do not echo the request's headers back.)
void expectNoPassword(const Texts& texts, const UserInfo& info) {
  const std::vector<std::string> secrets = {
      info.password, info.decodedPassword,
      platform::base64Encode(info.decodedUser + ":" + info.decodedPassword)};
  for (const auto& [name, text] : texts) {
    for (const auto& secret : secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << name << " shows " << secret << ":\n"
                                                      << text;
    }
  }
  // Where the password was, the description says so.
  ASSERT_FALSE(texts.empty());
  EXPECT_NE(texts.front().second.find(":***@"), std::string::npos) << texts.front().second;
}

// Events a handler saw on its own queue. Shared with the handler, whose last
// events may come after the round that made it.
struct Seen {
  std::mutex mutex;
  bool connected = false;
  bool completed = false;

  void note(bool Seen::*event) {
    std::lock_guard lock(mutex);
    this->*event = true;
  }
  bool waitFor(bool Seen::*event) {
    return test::waitFor([&] {
      std::lock_guard lock(mutex);
      return this->*event;
    });
  }
};

class URLPasswordTest : public SessionTest {
 protected:
  static void SetUpTestSuite() {
    SessionTest::SetUpTestSuite();
    webSocket_ = pexamo::test::WebSocketServer::shared();
  }
  static inline std::shared_ptr<pexamo::test::WebSocketServer> webSocket_;
};

// Registers a response handler on `request` through `respond`, waits for the
// response, and checks the request's texts and the response's debug
// description.
template <class Response, class R, class Respond>
void expectRepliedWithoutPassword(const std::shared_ptr<R>& request, Respond respond,
                                  const UserInfo& info) {
  std::optional<Response> reply;
  respond(*request, [&](const Response& r) { reply = r; });
  ASSERT_TRUE(waitFor([&] { return reply.has_value(); }));
  auto texts = requestTexts(*request);
  texts.emplace_back("response debug description", reply->debugDescription());
  expectNoPassword(texts, info);
}

TEST_F(URLPasswordTest, DataAndDownloadRequestsMaskThePassword) {
  const auto session = makeSession();
  for (const auto& info : userInfos()) {
    SCOPED_TRACE(info.user + ":" + info.password);
    expectRepliedWithoutPassword<DataResponse<SharedBytes>>(
        session->request(withUserInfo(url("/robots.txt"), info)),
        [](DataRequest& request, auto handler) { request.response(Queue::main(), handler); }, info);
    expectRepliedWithoutPassword<DownloadResponse<platform::URL>>(
        session->download(withUserInfo(url("/bytes/16"), info)),
        [](DownloadRequest& request, auto handler) { request.responseURL(handler); }, info);
  }
}

TEST_F(URLPasswordTest, StreamRequestsMaskThePassword) {
  const auto session = makeSession();
  for (const auto& info : userInfos()) {
    SCOPED_TRACE(info.user + ":" + info.password);
    const auto request = session->streamRequest(withUserInfo(url("/stream/2"), info));
    const auto seen = std::make_shared<Seen>();
    request->responseStream(
        Queue::makeSerial("test.password.stream"),
        [seen](const DataStreamRequest::Stream<Bytes, DataStreamRequest::Never>& stream) {
          if (stream.completion()) seen->note(&Seen::completed);
        });
    ASSERT_TRUE(seen->waitFor(&Seen::completed));
    expectNoPassword(requestTexts(*request), info);
  }
}

TEST_F(URLPasswordTest, WebSocketRequestsMaskThePassword) {
  const auto session = makeSession();
  for (const auto& info : userInfos()) {
    SCOPED_TRACE(info.user + ":" + info.password);
    const auto request = session->webSocketRequest(withUserInfo(webSocket_->url("/"), info));
    const auto seen = std::make_shared<Seen>();
    request->streamMessageEvents(
        Queue::makeSerial("test.password.websocket"),
        [seen](const WebSocketRequest::Event<WebSocketRequest::Message, WebSocketRequest::Never>&
                   event) {
          if (std::holds_alternative<websocket::Connected>(event.kind)) {
            seen->note(&Seen::connected);
          }
          if (std::holds_alternative<websocket::Completion>(event.kind)) {
            seen->note(&Seen::completed);
          }
        });
    ASSERT_TRUE(seen->waitFor(&Seen::connected));
    expectNoPassword(requestTexts(*request), info);
    request->cancel();
    ASSERT_TRUE(seen->waitFor(&Seen::completed));
  }
}

}  // namespace
}  // namespace pneumatic::test
