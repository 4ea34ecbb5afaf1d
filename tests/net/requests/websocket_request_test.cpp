// WebSocket requests without a server: configurations, the socket task they
// make, message decoding, and the programming errors that stop the process
// (in child processes).
#include "net/requests/websocket_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>

#include "net/core/request_extensions.h"
#include "platform/coding/errors.h"
#include "platform/urlsession/url_session.h"

namespace pneumatic {
namespace {

using platform::dispatch::Queue;
using Message = WebSocketRequest::Message;

// Both keys are read without a fallback, so JSON that lacks "y" makes decode throw instead of
// giving 0; the failure cases below rely on that. The defaulted comparison is what lets the tests
// compare whole points.
struct Point {
  int x = 0;
  int y = 0;
  static Point decode(platform::coding::Decoder& decoder) {
    auto c = decoder.container();
    return Point{c.decode<int>("x"), c.decode<int>("y")};
  }
  bool operator==(const Point&) const = default;
};

Bytes socketBytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// The one queue is passed for both queue parameters, and the default argument is evaluated on each
// call, so requests made without a queue don't share one. The delegate is an empty weak pointer,
// so it can never be locked. A test that must run code on the request's queue passes its own.
std::shared_ptr<WebSocketRequest> makeRequest(
    WebSocketRequestConfiguration configuration,
    platform::dispatch::QueuePtr queue = Queue::makeSerial("test.websocket.unit")) {
  return std::make_shared<WebSocketRequest>(
      UUID::random(),
      URLRequestConvertible(platform::URLRequest(*platform::URL::parse("ws://127.0.0.1:9/socket"))),
      std::move(configuration), queue, queue, nullptr, nullptr, std::weak_ptr<RequestDelegate>());
}

TEST(WebSocketConfigurationTest, FactoriesSetOneFieldAndLeaveTheOthersAtTheirDefaults) {
  struct Case {
    const char* name;
    WebSocketRequestConfiguration configuration;
    std::optional<std::string> protocol;
    std::int64_t maximumMessageSize;
    std::optional<double> pingInterval;
  };
  // Each factory row changes one field and expects the values of the "default" row in the other
  // two, so a factory that disturbs a neighbouring field fails under its own name.
  const Case cases[] = {
      {"default", WebSocketRequestConfiguration::defaultConfiguration(), std::nullopt, 1048576,
       std::nullopt},
      {"protocol", WebSocketRequestConfiguration::withProtocol("chat"), "chat", 1048576,
       std::nullopt},
      {"size", WebSocketRequestConfiguration::withMaximumMessageSize(64), std::nullopt, 64,
       std::nullopt},
      {"ping", WebSocketRequestConfiguration::withPingInterval(2.5), std::nullopt, 1048576, 2.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.configuration.protocol, c.protocol);
    EXPECT_EQ(c.configuration.maximumMessageSize, c.maximumMessageSize);
    EXPECT_EQ(c.configuration.pingInterval, c.pingInterval);
  }
}

// The task is made but never resumed: nothing connects.
TEST(WebSocketTaskTest, TheTaskCarriesTheProtocolInPlaceOfTheCallersAndTheMaximumSize) {
  const auto session = platform::URLSession::make(platform::URLSessionConfiguration::ephemeral());
  platform::URLRequest request(*platform::URL::parse("ws://127.0.0.1:9/socket"));
  // The odd letter case is deliberate: replacing the header by an exact name match would leave
  // "superchat" beside "chat".
  request.setValue("superchat", "sec-websocket-PROTOCOL");
  request.setValue("kept", "X-Other");

  const auto chat = makeRequest(WebSocketRequestConfiguration{"chat", 4096, std::nullopt});
  // The cast gives null for any other kind of task, so the assertion below has to come before the
  // first dereference.
  const auto task = std::dynamic_pointer_cast<platform::URLSessionWebSocketTask>(
      chat->createTask(request, *session));
  ASSERT_TRUE(task);
  EXPECT_EQ(task->maximumMessageSize(), 4096);
  const auto sent = headers(*task->originalRequest());
  EXPECT_EQ(sent.value("Sec-WebSocket-Protocol"), "chat");
  EXPECT_EQ(sent.value("X-Other"), "kept");
  // One header of that name is left, whatever the letter case of the caller's.
  const auto protocolHeaders = std::count_if(sent.begin(), sent.end(), [](const HTTPHeader& h) {
    // A lookup by name gives one value and could hide a duplicate, so the headers are counted by
    // lowercased name. The lambda takes unsigned char because std::tolower is undefined for
    // negative values.
    std::string name = h.name;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name == "sec-websocket-protocol";
  });
  EXPECT_EQ(protocolHeaders, 1) << sent.description();

  const auto plain = makeRequest(WebSocketRequestConfiguration::defaultConfiguration());
  const auto plainTask =
      std::dynamic_pointer_cast<platform::URLSessionWebSocketTask>(plain->createTask(
          platform::URLRequest(*platform::URL::parse("ws://127.0.0.1:9/")), *session));
  ASSERT_TRUE(plainTask);
  EXPECT_EQ(plainTask->maximumMessageSize(), 1048576);
  // Without a configured protocol the header is absent altogether, not present with an empty
  // value.
  EXPECT_FALSE(headers(*plainTask->originalRequest()).value("Sec-WebSocket-Protocol"));
  session->invalidateAndCancel();
}

TEST(WebSocketMessageDecoderTest, TextAndBinaryMessagesDecodeAndFailuresCarryTheDecodersError) {
  const DecodableWebSocketMessageDecoder<Point> decoder;
  EXPECT_EQ(decoder.decode(Message::text(R"({"x":1,"y":2})")), (Point{1, 2}));
  EXPECT_EQ(decoder.decode(Message::binary(socketBytesOf(R"({"x":3,"y":4})"))), (Point{3, 4}));

  // Two different failures: text that isn't JSON at all, and valid JSON in which "y" is missing.
  // Both must arrive as the same kind of error.
  for (const auto& bad :
       {Message::text("not json"), Message::binary(socketBytesOf(R"({"x":1})"))}) {
    SCOPED_TRACE(bad.kind == Message::Kind::string ? "text" : "binary");
    try {
      decoder.decode(bad);
      // Reached only if decode returns; without it, a bad message that decoded would pass
      // unnoticed.
      ADD_FAILURE() << "decoded";
    } catch (const DecodableWebSocketMessageDecoderError& error) {
      EXPECT_EQ(error.kind(), DecodableWebSocketMessageDecoderError::Kind::decoding);
      ASSERT_TRUE(error.error());
      EXPECT_TRUE(error.error()->is<platform::coding::DecodingError>()) << error.description();
      // rfind with position 0 can match only at the start, so this is a prefix check that leaves
      // the rest of the description open.
      EXPECT_EQ(error.description().rfind("decoding(", 0), 0u);
    }
  }
}

// Any object with a decode<T>(bytes) member serves as the data decoder.
struct ReversingDecoder {
  template <class T>
  T decode(const Bytes& data) const {
    // Reverse iterators build a backwards copy, which the ordinary JSON decoder then reads.
    return platform::coding::JSONDecoder().decode<T>(Bytes(data.rbegin(), data.rend()));
  }
};

TEST(WebSocketMessageDecoderTest, AnyDataDecoderCanBeUsed) {
  const DecodableWebSocketMessageDecoder<Point> decoder(ReversingDecoder{});
  // Read backwards, the text is {"x":1,"y":2}. As it stands it isn't JSON, so the result can only
  // come from the decoder that was passed in.
  EXPECT_EQ(decoder.decode(Message::text(R"(}2:"y",1:"x"{)")), (Point{1, 2}));
}

TEST(WebSocketRequestTest, APingBeforeResumeIsUnsentOnTheGivenQueue) {
  const auto request = makeRequest(WebSocketRequestConfiguration::withPingInterval(0.1));
  const auto queue = Queue::makeSerial("test.websocket.ping");
  // Shared with the handler: a wait that gives up leaves it to run later.
  struct Answer {
    platform::dispatch::Semaphore answered{0};
    std::optional<WebSocketRequest::PingResponse> response;
    bool onQueue = false;
  };
  const auto answer = std::make_shared<Answer>();
  request->sendPing(queue, [answer, queue](const WebSocketRequest::PingResponse& r) {
    // The fields are written before the signal, so the test thread sees them once its wait
    // succeeds.
    answer->response = r;
    answer->onQueue = queue->isCurrent();
    answer->answered.signal();
  });
  // A timeout must end the test here, since reading the response while the handler may still write
  // it would be a race.
  ASSERT_TRUE(answer->answered.waitFor(std::chrono::seconds(10)));
  ASSERT_TRUE(answer->response);
  EXPECT_EQ(answer->response->kind(), WebSocketRequest::PingResponse::Kind::unsent);
  EXPECT_TRUE(answer->onQueue);
}

class WebSocketFatalTest : public ::testing::Test {
 protected:
  // The threadsafe style runs the test binary anew for each death test instead of continuing in a
  // bare fork, which matters where other threads may exist.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(WebSocketFatalTest, ATaskOfAnotherKindStopsTheProcess) {
  // Everything is built inside the statement, so it exists only in the child. didCreateTask is
  // called through sync on the request's own queue, so that the kind of task is what stops the
  // process and not the calling thread; the expected message confirms it. The parentheses are
  // escaped because the text is a regular expression, and the identifier may be any number.
  EXPECT_DEATH(
      {
        const auto queue = Queue::makeSerial("test.websocket.fatal");
        const auto request =
            makeRequest(WebSocketRequestConfiguration::defaultConfiguration(), queue);
        const auto session =
            platform::URLSession::make(platform::URLSessionConfiguration::ephemeral());
        const auto task =
            session->dataTask(platform::URLRequest(*platform::URL::parse("http://x.invalid/")));
        queue->sync([&] { request->didCreateTask(task); });
      },
      "Invalid task of type URLSessionDataTask \\(taskIdentifier: [0-9]+\\) created for "
      "WebSocketRequest\\.");
}

TEST_F(WebSocketFatalTest, ConnectionEventsOffTheUnderlyingQueueStopTheProcess) {
  const auto request = makeRequest(WebSocketRequestConfiguration::defaultConfiguration());
  // Called straight from the test's thread, not from the request's queue. The empty pattern
  // matches any output, so only the death itself is checked. Each call dies in its own child,
  // which is why the second is still reached.
  EXPECT_DEATH(request->didConnect("chat"), "");
  EXPECT_DEATH(request->didDisconnect(1000, std::nullopt), "");
}

}  // namespace
}  // namespace pneumatic
