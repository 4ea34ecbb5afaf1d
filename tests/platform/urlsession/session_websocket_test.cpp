// WebSocket tasks against the python3-websockets echo server (ws and wss).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/urlsession/url_error.h"
#include "tests/platform/urlsession/recording_delegate.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/fixtures.h"

namespace platform {

// Messages as test output shows them.
inline void PrintTo(const URLSessionWebSocketTask::Message& message, std::ostream* os) {
  const bool text = message.kind == URLSessionWebSocketTask::Message::Kind::string;
  *os << (text ? "text \"" : "data \"")
      << (text ? message.string : std::string(message.data.begin(), message.data.end())) << "\"";
}

namespace {

using testing::RecordingDelegate;
using Events = std::vector<std::string>;
using Message = URLSessionWebSocketTask::Message;
using CloseCode = URLSessionWebSocketTask::CloseCode;

class WebSocketTaskTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = pexamo::test::WebSocketServer::shared(); }
  void SetUp() override {
    delegate_ = std::make_shared<RecordingDelegate>();
    session_ = URLSession::make(URLSessionConfiguration::ephemeral(), delegate_);
  }
  void TearDown() override { session_->invalidateAndCancel(); }

  static Result<Message, Error> receive(URLSessionWebSocketTask& task) {
    std::promise<Result<Message, Error>> promise;
    task.receive([&](Result<Message, Error> r) { promise.set_value(std::move(r)); });
    auto future = promise.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
  }
  static std::optional<Error> send(URLSessionWebSocketTask& task, Message message) {
    std::promise<std::optional<Error>> promise;
    task.send(std::move(message), [&](std::optional<Error> e) { promise.set_value(std::move(e)); });
    return promise.get_future().get();
  }

  static inline std::shared_ptr<pexamo::test::WebSocketServer> server_;
  std::shared_ptr<RecordingDelegate> delegate_;
  std::shared_ptr<URLSession> session_;
};

TEST_F(WebSocketTaskTest, EchoesTextAndBinaryThenClosesWithACode) {
  auto task = session_->webSocketTask(*URL::parse(server_->url("/echo")), {"chat"});
  // Sent before the connection exists: it waits for it.
  std::promise<std::optional<Error>> early;
  task->send(Message::text("early"), [&](std::optional<Error> e) { early.set_value(e); });
  task->resume();
  EXPECT_FALSE(early.get_future().get());
  EXPECT_EQ(receive(*task).value(), Message::text("early"));
  EXPECT_FALSE(send(*task, Message::text("hello \xe2\x82\xac")));
  EXPECT_EQ(receive(*task).value(), Message::text("hello \xe2\x82\xac"));
  const Bytes binary = {0, 1, 2, 255, 254};
  EXPECT_FALSE(send(*task, Message::binary(binary)));
  EXPECT_EQ(receive(*task).value(), Message::binary(binary));

  task->cancel(CloseCode::normalClosure, Bytes{'b', 'y', 'e'});
  ASSERT_TRUE(delegate_->waitForCompletion(*task));
  const auto r = delegate_->record(*task);
  EXPECT_EQ(r.events, (Events{"open:chat", "close:1000:bye", "metrics", "complete"}));
  EXPECT_EQ(r.errorCode(), -999);
  EXPECT_EQ(r.status(), 101);
  EXPECT_EQ(r.metricsCount, 1);
  EXPECT_EQ(task->closeCode(), CloseCode::normalClosure);
  EXPECT_EQ(task->closeReason(), (Bytes{'b', 'y', 'e'}));
  // After the end, sends and receives fail at once (on the layer's queue).
  EXPECT_TRUE(send(*task, Message::text("late")));
  EXPECT_FALSE(receive(*task).isSuccess());
}

TEST_F(WebSocketTaskTest, HandshakeCarriesTheRequestsHeaderFields) {
  URLRequest request(*URL::parse(server_->url("/path?q=1")));
  request.setValue("custom-value", "X-Custom");
  auto task = session_->webSocketTask(request);
  task->resume();
  EXPECT_FALSE(send(*task, Message::text("request:headers")));
  const auto headers = nlohmann::json::parse(receive(*task).value().string);
  EXPECT_EQ(headers["x-custom"], "custom-value");
  EXPECT_FALSE(send(*task, Message::text("request:path")));
  EXPECT_EQ(receive(*task).value().string.find("/path?q=1") != std::string::npos, true);
  task->cancel();
  ASSERT_TRUE(delegate_->waitForCompletion(*task));
  const auto r = delegate_->record(*task);
  EXPECT_EQ(r.events, (Events{"open:", "metrics", "complete"}));
  EXPECT_EQ(r.errorCode(), -999);
}

TEST_F(WebSocketTaskTest, PingGetsItsPong) {
  auto task = session_->webSocketTask(*URL::parse(server_->url("/")));
  task->resume();
  // Held by the handler: should the wait give up, the pong (or the failure
  // of TearDown's cancel) still comes.
  const auto pong = std::make_shared<std::promise<std::optional<Error>>>();
  task->sendPing([pong](std::optional<Error> e) { pong->set_value(e); });
  auto future = pong->get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(future.get());
  // The server's own ping is answered too.
  EXPECT_FALSE(send(*task, Message::text("ping:abc")));
  EXPECT_EQ(receive(*task).value(), Message::text("pong:abc"));
}

TEST_F(WebSocketTaskTest, MessageAboveTheLimitIsRefused) {
  auto task = session_->webSocketTask(*URL::parse(server_->url("/")));
  EXPECT_EQ(task->maximumMessageSize(), 1024 * 1024);
  task->resume();
  EXPECT_FALSE(send(*task, Message::binary(Bytes(2 * 1024 * 1024, 7))));
  const auto r = receive(*task);
  ASSERT_FALSE(r.isSuccess());
  EXPECT_EQ(r.error().code(), EMSGSIZE);
  ASSERT_TRUE(delegate_->waitForCompletion(*task));
  EXPECT_EQ(task->closeCode(), CloseCode::messageTooBig);
  EXPECT_EQ(delegate_->record(*task).completionCount, 1);
}

TEST_F(WebSocketTaskTest, ServerCloseIsReportedOnceThenACleanCompletion) {
  auto task = session_->webSocketTask(*URL::parse(server_->url("/")));
  task->resume();
  EXPECT_FALSE(send(*task, Message::text("close:1001:going away")));
  EXPECT_FALSE(receive(*task).isSuccess());
  ASSERT_TRUE(delegate_->waitForCompletion(*task));
  const auto r = delegate_->record(*task);
  EXPECT_EQ(r.events, (Events{"open:", "close:1001:going away", "metrics", "complete"}));
  EXPECT_FALSE(r.error);
  EXPECT_EQ(task->closeCode(), CloseCode::goingAway);
  EXPECT_EQ(task->state(), URLSessionTaskState::completed);
}

// What arrived before the server closed stays the caller's to receive, in
// order, however late it asks: only then do receives fail.
TEST_F(WebSocketTaskTest, MessagesThatArrivedBeforeTheServersCloseAreStillReceived) {
  auto task = session_->webSocketTask(*URL::parse(server_->url("/")));
  task->resume();
  const Bytes binary = {'t', 'w', 'o'};
  EXPECT_FALSE(send(*task, Message::text("one")));
  EXPECT_FALSE(send(*task, Message::binary(binary)));
  EXPECT_FALSE(send(*task, Message::text("close:1000")));
  ASSERT_TRUE(delegate_->waitForCompletion(*task));
  EXPECT_FALSE(delegate_->record(*task).error);

  std::vector<Message> received;
  for (int i = 0; i < 3; ++i) {
    const auto result = receive(*task);
    if (!result.isSuccess()) break;
    received.push_back(result.value());
  }
  EXPECT_EQ(received, (std::vector<Message>{Message::text("one"), Message::binary(binary)}));
}

TEST_F(WebSocketTaskTest, RefusedConnectionAndSecureServerTrust) {
  const auto port = pexamo::test::pickFreePort();
  auto refused =
      session_->webSocketTask(*URL::parse("ws://127.0.0.1:" + std::to_string(port) + "/"));
  refused->resume();
  ASSERT_TRUE(delegate_->waitForCompletion(*refused));
  EXPECT_EQ(delegate_->record(*refused).errorCode(), -1004);
  EXPECT_EQ(delegate_->record(*refused).events, (Events{"metrics", "complete"}));

  const auto tls = pexamo::test::WebSocketServer::sharedTls();
  // Default handling: the test CA is nobody's anchor.
  auto untrusted = session_->webSocketTask(*URL::parse(tls->url("/")));
  untrusted->resume();
  ASSERT_TRUE(delegate_->waitForCompletion(*untrusted));
  EXPECT_EQ(delegate_->record(*untrusted).errorCode(), -1202);
  EXPECT_EQ(delegate_->record(*untrusted).events.front(), "challenge:ServerTrust");

  delegate_->onChallenge =
      [&](const URLAuthenticationChallenge& c) -> RecordingDelegate::ChallengeAnswer {
    const auto trust = c.protectionSpace().serverTrust();
    trust->setAnchorCertificates(
        {SecCertificate::createWithData(pexamo::test::TestCertificates::shared()->caDer())});
    if (!trust->evaluate())
      return {URLSessionAuthChallengeDisposition::cancelAuthenticationChallenge, std::nullopt};
    return {URLSessionAuthChallengeDisposition::useCredential, URLCredential::forTrust(trust)};
  };
  auto trusted = session_->webSocketTask(*URL::parse(tls->url("/")));
  trusted->resume();
  EXPECT_FALSE(send(*trusted, Message::text("secure")));
  EXPECT_EQ(receive(*trusted).value(), Message::text("secure"));
  trusted->cancel();
  ASSERT_TRUE(delegate_->waitForCompletion(*trusted));
  EXPECT_EQ(delegate_->record(*trusted).events.front(), "challenge:ServerTrust");
}

// A peer that completes the opening handshake and then drops the connection
// without a close frame.
class DroppingPeer {
 public:
  DroppingPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 1);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serveOnce(); });
  }
  ~DroppingPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    pexamo::test::joinWithin(thread_);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serveOnce() {
    const int connection = ::accept(listener_, nullptr, nullptr);
    if (connection < 0) return;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const auto n = ::read(connection, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    std::string key;
    const auto at = request.find("Sec-WebSocket-Key: ");
    if (at != std::string::npos) key = request.substr(at + 19, request.find("\r\n", at) - at - 19);
    const std::string material = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest);
    unsigned char encoded[64] = {};
    EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    const std::string response =
        std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n") +
        "Connection: Upgrade\r\nSec-WebSocket-Accept: " + reinterpret_cast<char*>(encoded) +
        "\r\n\r\n";
    (void)::write(connection, response.data(), response.size());
    ::close(connection);  // dropped: no close frame
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(WebSocketTaskTest, DroppedConnectionFailsWithConnectionLost) {
  DroppingPeer peer;
  auto task =
      session_->webSocketTask(*URL::parse("ws://127.0.0.1:" + std::to_string(peer.port()) + "/"));
  task->resume();
  const auto message = receive(*task);
  EXPECT_FALSE(message.isSuccess());
  ASSERT_TRUE(delegate_->waitForCompletion(*task));
  const auto r = delegate_->record(*task);
  EXPECT_EQ(r.events, (Events{"open:", "metrics", "complete"}));
  EXPECT_EQ(r.errorCode(), -1005);
  EXPECT_EQ(task->closeCode(), CloseCode::invalid);
}

}  // namespace
}  // namespace platform
