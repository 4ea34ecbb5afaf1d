// WebSocket tasks against the WebSocket echo server: awaited sends and their
// echoes as events and messages, decoded messages, streams that end with the
// request, and sends on an ended request that throw at once.
#include "net/async/websocket_task.h"

#include <gtest/gtest.h>

#include "tests/net/async_session/async_test_support.h"

namespace pneumatic::test {
namespace {

using Message = WebSocketTask::Message;
using CloseCode = WebSocketTask::CloseCode;

class WebSocketTaskTest : public AsyncSessionTest {
 protected:
  static void SetUpTestSuite() {
    SessionTest::SetUpTestSuite();
    server_ = pexamo::test::WebSocketServer::shared();
  }
  static std::string wsURL(std::string_view path = "/") { return server_->url(path); }

  static inline std::shared_ptr<pexamo::test::WebSocketServer> server_;
};

std::string kindOf(const WebSocketTask::Event<Message, WebSocketTask::Never>& event) {
  if (event.connected()) return "connected";
  if (event.message()) return "message";
  if (event.disconnected()) return "disconnected";
  if (event.completion()) return "completed";
  return "other";
}

// Sends each text, awaiting its echo as a message event, then closes and
// collects the rest of the events.
platform::Task<std::vector<WebSocketTask::Event<Message, WebSocketTask::Never>>> echo(
    WebSocketTask socket, std::vector<std::string> texts) {
  auto events = socket.streamingMessageEvents().makeAsyncIterator();
  std::vector<WebSocketTask::Event<Message, WebSocketTask::Never>> seen;
  for (const auto& text : texts) {
    const auto sending = socket.send(Message::text(text));
    co_await sending;
    while (auto event = co_await events.next()) {
      seen.push_back(*event);
      if (event->message()) break;
    }
  }
  socket.close(CloseCode::normalClosure);
  while (auto event = co_await events.next()) seen.push_back(*event);
  co_return seen;
}

TEST_F(WebSocketTaskTest, SentMessagesComeBackAsEventsThatEndWithTheCompletion) {
  const auto session = makeSession();
  const auto socket = makeWebSocketTask(session->webSocketRequest(wsURL()));
  const auto events = finish(platform::spawn([socket] { return echo(socket, {"one", "two"}); }));
  std::vector<std::string> kinds;
  std::vector<std::string> texts;
  for (const auto& e : events) {
    kinds.push_back(kindOf(e));
    if (e.message()) texts.push_back(e.message()->string);
    EXPECT_EQ(e.socket.lock(), socket.request());
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"connected", "message", "message", "disconnected",
                                             "completed"}));
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(events.back().completion()->error);
}

TEST_F(WebSocketTaskTest, MessageFormsYieldOnlyMessagesAndDecodedValues) {
  const auto session = makeSession();
  const auto socket = makeWebSocketTask(session->webSocketRequest(wsURL()));
  auto messages = platform::spawn(
      [stream = socket.streamingMessages()]() -> platform::Task<std::vector<Message>> {
        auto it = stream.makeAsyncIterator();
        std::vector<Message> all;
        while (auto m = co_await it.next()) all.push_back(*m);
        co_return all;
      });
  auto decoded = platform::spawn(
      [stream =
           socket.streamingDecodable<Credentials>()]() -> platform::Task<std::vector<Credentials>> {
        auto it = stream.makeAsyncIterator();
        std::vector<Credentials> all;
        while (auto c = co_await it.next()) all.push_back(*c);
        co_return all;
      });
  finish(socket.send(Message::text(R"({"user":"ada","level":3})")));
  finish(socket.send(Message::binary(bytesOf("raw"))));
  finish(socket.send(Message::text("close:1000:bye")));
  const auto all = finish(messages);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], Message::text(R"({"user":"ada","level":3})"));
  EXPECT_EQ(all[1], Message::binary(bytesOf("raw")));
  EXPECT_EQ(finish(decoded), (std::vector<Credentials>{{"ada", 3}}));
}

TEST_F(WebSocketTaskTest, AMessageThatDoesNotDecodeIsASerializerFailureEvent) {
  const auto session = makeSession();
  const auto socket = makeWebSocketTask(session->webSocketRequest(wsURL()));
  using E = WebSocketTask::Event<Credentials, platform::Error>;
  auto events = platform::spawn(
      [stream =
           socket.streamingDecodableEvents<Credentials>()]() -> platform::Task<std::vector<E>> {
        auto it = stream.makeAsyncIterator();
        std::vector<E> all;
        while (auto e = co_await it.next()) all.push_back(*e);
        co_return all;
      });
  finish(socket.send(Message::text("not json")));
  finish(socket.send(Message::text(R"({"user":"bo","level":1})")));
  finish(socket.send(Message::text("close:1000")));
  const auto all = finish(events);
  std::vector<std::string> kinds;
  for (const auto& e : all) {
    if (e.connected()) kinds.push_back("connected");
    if (e.serializerFailure()) kinds.push_back("failed");
    if (e.message()) kinds.push_back("message:" + e.message()->user);
    if (e.disconnected()) kinds.push_back("disconnected");
    if (e.completion()) kinds.push_back("completed");
  }
  // The server's "close:1000" command is echoed only as its close.
  EXPECT_EQ(kinds, (std::vector<std::string>{"connected", "failed", "message:bo", "disconnected",
                                             "completed"}));
}

TEST_F(WebSocketTaskTest, ASendOnAnEndedRequestThrowsAtOnce) {
  for (const bool viaClose : {true, false}) {
    SCOPED_TRACE(viaClose ? "closed" : "cancelled");
    const auto session = makeSession();
    const auto socket = makeWebSocketTask(session->webSocketRequest(wsURL()));
    // Nothing registers a handler here, so the request waits to be resumed.
    socket.resume();
    finish(socket.send(Message::text("warm-up")));
    if (viaClose) {
      socket.close(CloseCode::normalClosure);
    } else {
      socket.cancel();
    }
    try {
      finish(socket.send(Message::text("too late")));
      ADD_FAILURE() << "the send did not throw";
    } catch (const PNError& error) {
      EXPECT_TRUE(error.isExplicitlyCancelledError()) << error.description();
    }
  }
}

TEST_F(WebSocketTaskTest, LettingGoOfTheStreamEarlyCancelsWhenAutomatic) {
  for (const bool automatic : {true, false}) {
    SCOPED_TRACE(automatic);
    const auto session = makeSession();
    const auto socket = makeWebSocketTask(session->webSocketRequest(wsURL()));
    const auto connected = finish(platform::spawn(
        [stream = socket.streamingMessageEvents(automatic)]() -> platform::Task<bool> {
          auto it = stream.makeAsyncIterator();
          const auto first = co_await it.next();
          co_return first && first->connected();
        }));
    EXPECT_TRUE(connected);
    if (automatic) {
      ASSERT_TRUE(waitFor([&] { return socket.request()->isCancelled(); }));
    } else {
      settle(*session);
      EXPECT_TRUE(socket.request()->isResumed());
      finish(socket.send(Message::text("still open")));
      socket.close(CloseCode::normalClosure);
    }
  }
}

}  // namespace
}  // namespace pneumatic::test
