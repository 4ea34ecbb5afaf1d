// WebSocket requests through a session against the WebSocket echo server:
// the send queue, raw and decoded events in order, the handshake, pings,
// close versus cancel, a close by the server, and sends that can no longer
// go out.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "net/requests/websocket_request.h"
#include "platform/urlsession/url_error_codes.h"
#include "platform/urlsession/websocket_engine.h"
#include "tests/net/session/session_test_support.h"
#include "tests/support/at_scope_exit.h"

namespace platform {
// Messages as test output shows them.
inline void PrintTo(const URLSessionWebSocketTask::Message& message, std::ostream* os) {
  *os << (message.kind == URLSessionWebSocketTask::Message::Kind::string ? "text \"" : "data \"")
      << (message.kind == URLSessionWebSocketTask::Message::Kind::string
              ? message.string
              : std::string(message.data.begin(), message.data.end()))
      << "\"";
}
}  // namespace platform

namespace pneumatic::test {
namespace {

using platform::dispatch::Queue;
using platform::dispatch::QueuePtr;
using Message = WebSocketRequest::Message;
using CloseCode = WebSocketRequest::CloseCode;
using Never = WebSocketRequest::Never;
using PingResponse = WebSocketRequest::PingResponse;
using Configuration = WebSocketRequestConfiguration;

// The events one handler saw, in order, and whether each ran on the
// handler's own serial queue. Shared with the handler, so that a late event
// never outlives it.
template <class S, class F>
class EventLog final {
 public:
  using Event = WebSocketRequest::Event<S, F>;

  const QueuePtr& queue() const { return queue_; }
  // The handler owns the log through the captured shared pointer, which is why this is static and
  // takes one instead of using this. Pass the same log's queue() when subscribing: the check
  // compares against that queue, so any other one marks the log as off queue.
  static WebSocketRequest::EventHandler<S, F> recordInto(const std::shared_ptr<EventLog>& log) {
    return [log](const Event& event) {
      // Asked before the lock is taken, because it concerns the thread the event came in on and
      // needs none of the guarded fields.
      const bool onQueue = log->queue_->isCurrent();
      std::lock_guard lock(log->mutex_);
      log->events_.push_back(event);
      if (!onQueue) log->offQueue_ = true;
    };
  }

  // Returns a copy made under the lock, so callers can loop over it while the handler keeps
  // appending. Two calls may give different snapshots; a test that takes a pointer into an event
  // must keep its copy alive.
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // True for an empty log as well, so it proves something only next to a check that events
  // arrived.
  bool allOnQueue() const {
    std::lock_guard lock(mutex_);
    return !offQueue_;
  }
  std::vector<std::string> names() const {
    // Indexed by the position of the alternative held in the event's kind, so the order here must
    // follow the order of those alternatives. A new alternative needs its name at the same place,
    // or the lookup reads the wrong entry or past the end.
    static const char* const kNames[] = {"connected", "message", "serializerFailed", "disconnected",
                                         "completed"};
    std::vector<std::string> out;
    for (const auto& e : events()) out.emplace_back(kNames[e.kind.index()]);
    return out;
  }
  std::vector<S> messages() const {
    std::vector<S> out;
    for (const auto& e : events()) {
      if (const auto* m = e.message()) out.push_back(*m);
    }
    return out;
  }
  // Messages and decoding failures: everything that came from a message.
  std::size_t arrivals() const {
    // Each event adds 0 or 1: connected, message, serializerFailed, message gives 2 messages but 3
    // arrivals. Waiting on this count therefore also covers a message that could not be decoded.
    std::size_t n = 0;
    for (const auto& e : events()) n += e.message() || e.serializerFailure();
    return n;
  }
  // Looks at the last event alone. A completed event followed by anything else yields nullopt, so
  // a wait on this fails if the completion is not the end of the stream.
  std::optional<websocket::Completion> completion() const {
    const auto all = events();
    if (all.empty() || !all.back().completion()) return std::nullopt;
    return *all.back().completion();
  }
  std::optional<websocket::Disconnected> disconnected() const {
    for (const auto& e : events()) {
      if (const auto* d = e.disconnected()) return *d;
    }
    return std::nullopt;
  }
  std::optional<websocket::Connected> connected() const {
    for (const auto& e : events()) {
      if (const auto* c = e.connected()) return *c;
    }
    return std::nullopt;
  }

 private:
  QueuePtr queue_ = Queue::makeSerial("test.websocket.events");
  // Guards events_ and offQueue_, which the handler writes on its queue while the test thread
  // reads them. Mutable, so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  bool offQueue_ = false;
};

using MessageLog = EventLog<Message, Never>;

// Drops the difference between text and binary: text("two") and binary bytes of "two" both give
// "two". Tests that care about the kind compare whole messages or add a prefix.
std::string textOf(const Message& message) {
  return message.kind == Message::Kind::string
             ? message.string
             : std::string(message.data.begin(), message.data.end());
}

// The outcome of one send, noted from its completion.
class SendOutcome final {
 public:
  // The completion holds the shared state and not this object, so it may run after the SendOutcome
  // is gone. Without a queue there is nothing to compare with and onQueue is noted as true; with
  // one, it tells whether the completion ran there.
  WebSocketRequest::SendCompletion completion(QueuePtr queue = nullptr) {
    return [self = state_, queue](platform::Result<void, platform::Error> result) {
      std::lock_guard lock(self->mutex);
      // Set under the same lock as the other fields, so a test that has seen done() also sees the
      // final onQueue and error.
      self->done = true;
      self->onQueue = !queue || queue->isCurrent();
      if (const auto* error = result.failure()) self->error = *error;
    };
  }
  bool done() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }
  // False until the completion has run, so wait for done() before reading it.
  bool onQueue() const {
    std::lock_guard lock(state_->mutex);
    return state_->onQueue;
  }
  std::optional<platform::Error> error() const {
    std::lock_guard lock(state_->mutex);
    return state_->error;
  }
  // The PNError kind of the failure, if it is one.
  std::optional<PNError::Kind> pnErrorKind() const {
    // Gives nullopt both for no error and for an error of another type. A test that expects a
    // particular kind therefore fails in either case.
    const auto e = error();
    if (!e) return std::nullopt;
    const auto* pn = e->as<PNError>();
    return pn ? std::optional(pn->kind()) : std::nullopt;
  }

 private:
  struct State {
    std::mutex mutex;
    bool done = false;
    bool onQueue = false;
    std::optional<platform::Error> error;
  };
  // Copies of a SendOutcome share this state. A copy moved into a lambda reports to the original
  // that the test is still watching.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class WebSocketTest : public SessionTest {
 protected:
  // Every test in the suite talks to this one server, so whatever a test stores there under a name
  // needs a name no other test uses.
  static void SetUpTestSuite() { server_ = pexamo::test::WebSocketServer::shared(); }
  static std::string wsURL(std::string_view path = "/") { return server_->url(path); }

  // A session of its own with a monitor of its own, for the cases of a table.
  struct Watched {
    std::shared_ptr<RecordingMonitor> monitor = std::make_shared<RecordingMonitor>();
    std::shared_ptr<Session> session;
    // Lets work already queued run through, in the order an event travels: the root queue first,
    // then the composite monitor's queue, then the recorder's own. Draining them in another order
    // could miss an event that the root queue had yet to pass on. Call it before checking a count
    // or the absence of an event.
    void settle() const {
      session->rootQueue()->sync([] {});
      session->eventMonitor()->queue()->sync([] {});
      monitor->queue()->sync([] {});
    }
  };
  // A session for each case keeps the monitor's counts apart, so a count of 1 means once in that
  // case and not once over the whole table.
  static Watched watchedSession() {
    Watched w;
    SessionOptions options;
    options.eventMonitors.push_back(w.monitor);
    w.session = Session::make(platform::URLSessionConfiguration::ephemeral(), std::move(options));
    return w;
  }

  // Sends `text` and waits for the echo in `log`.
  static void exchange(const std::shared_ptr<WebSocketRequest>& request, MessageLog& log,
                       const std::string& text) {
    // Taken before the send, so that a fast echo cannot be counted as already there. With 2
    // messages in the log, the wait ends at the third, whatever it says; the helper thus expects
    // one exchange at a time and no unasked messages.
    const auto before = log.messages().size();
    request->send(Message::text(text), log.queue(), [](const auto&) {});
    // A failed assertion here returns from this helper and not from the test that called it.
    ASSERT_TRUE(waitFor([&] { return log.messages().size() > before; }));
  }

  static inline std::shared_ptr<pexamo::test::WebSocketServer> server_;
};

TEST_F(WebSocketTest, SendsMadeBeforeTheTaskGoOutInOrderAndEveryEventArrivesInOrder) {
  const auto session = makeSession();
  GatedAdapter gate;
  const auto request = session->webSocketRequest(wsURL(), std::nullopt, gate.adapter());
  const auto log = std::make_shared<MessageLog>();
  request->streamMessageEvents(log->queue(), MessageLog::recordInto(log));
  ASSERT_TRUE(waitFor([&] { return gate.waiting(); }));
  // The adapter is still holding the URL request back, so no task can exist. This confirms that
  // the three sends below really are made too early and have to be queued.
  ASSERT_EQ(request->task(), nullptr);

  const std::vector<Message> sent{Message::text("one"), Message::binary(bytesOf("two")),
                                  Message::text("three"), Message::text("four")};
  // Sizing the vector constructs each element separately, so each has a state of its own. Filling
  // it with copies of one outcome would make all four share a single state.
  std::vector<SendOutcome> outcomes(sent.size());
  for (std::size_t i = 0; i < 3; ++i) {
    // A separate queue for each send shows that the completion runs on the queue given with that
    // very send.
    const auto queue = Queue::makeSerial("test.websocket.send" + std::to_string(i));
    request->send(sent[i], queue, outcomes[i].completion(queue));
  }
  // A send made once the task exists, while the queued ones are still on
  // their way to it (on the root queue, ahead of them), waits behind them.
  std::weak_ptr<WebSocketRequest> weak = request;
  // The request keeps this handler, so the handler holds the request weakly; a strong pointer
  // would be a cycle. The lambda is mutable because completion() is not const, and its copy of
  // outcomes[3] still reports to the vector's element.
  request->onURLSessionTaskCreation(
      session->rootQueue(), [weak, fourth = sent[3], outcome = outcomes[3]](const auto&) mutable {
        if (const auto me = weak.lock())
          me->send(fourth, me->underlyingQueue(), outcome.completion());
      });
  // Comes after the handler for the task's creation is in place; released earlier, the task might
  // be created before the fourth send was set up.
  gate.release();

  // Echoes and send completions travel separately and on different queues, so having all of one
  // says nothing about the other. Both are awaited before anything is checked.
  ASSERT_TRUE(waitFor([&] {
    return log->messages().size() == sent.size() &&
           std::all_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.done(); });
  }));
  // Compares kind and content as well as order, so "two" must come back as binary and "four" must
  // come last, although its send was made from the root queue ahead of the queued ones.
  EXPECT_EQ(log->messages(), sent);
  for (const auto& outcome : outcomes) {
    EXPECT_FALSE(outcome.error()) << outcome.error()->description();
    EXPECT_TRUE(outcome.onQueue());
  }

  request->close(CloseCode::normalClosure);
  ASSERT_TRUE(waitFor([&] { return log->completion().has_value(); }));
  EXPECT_EQ(log->names(), (std::vector<std::string>{"connected", "message", "message", "message",
                                                    "message", "disconnected", "completed"}));
  EXPECT_TRUE(log->allOnQueue());
  ASSERT_TRUE(log->connected());
  // No subprotocol was asked for in the handshake, so none is reported.
  EXPECT_EQ(log->connected()->protocol, std::nullopt);
  const auto completion = *log->completion();
  EXPECT_FALSE(completion.error) << completion.error->description();
  ASSERT_TRUE(completion.request);
  EXPECT_EQ(completion.request->httpMethod, "GET");
  ASSERT_TRUE(completion.response);
  // 101 is the HTTP status for switching protocols: the response kept by the request is that of
  // the handshake.
  EXPECT_EQ(completion.response->statusCode(), 101);
  EXPECT_TRUE(completion.metrics);
  for (const auto& e : log->events()) EXPECT_EQ(e.socket.lock(), request);
}

// A server that speaks first: its greeting may be read before the opening
// is reported on the root queue, yet a handler sees connected first. The
// root queue is held from the task's creation until the server has sent the
// greeting, so that the greeting is in before the opening can be reported.
TEST_F(WebSocketTest, AGreetingSentAtOnceArrivesAfterConnected) {
  // The server is shared by the suite, so a fixed name could match a greeting from another run of
  // this test.
  const std::string tag = UUID::random().uuidString();
  // Another session, with a root queue of its own, asks the server when the
  // greeting went out.
  const auto probeSession = makeSession();
  const auto probe = probeSession->webSocketRequest(wsURL());
  // Shared with the handlers: the root queue's one may still be waiting when
  // a failed wait ends the test.
  struct Greeted {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    bool sentInTime = false;
  };
  const auto greeted = std::make_shared<Greeted>();
  probe->streamMessages(Queue::makeSerial("test.websocket.probe"), [greeted](const Message& m) {
    // rfind with position 0 tests for a prefix without searching the rest of the text. Other
    // messages are ignored, so they cannot release the root queue early.
    if (textOf(m).rfind("greeted:", 0) != 0) return;
    std::lock_guard lock(greeted->mutex);
    greeted->done = true;
    greeted->changed.notify_all();
  });
  probe->send(Message::text("greeted:" + tag), [](const auto&) {});

  const auto session = makeSession();
  GatedAdapter gate;
  const auto request =
      session->webSocketRequest(wsURL("/greet/" + tag), std::nullopt, gate.adapter());
  const auto log = std::make_shared<MessageLog>();
  request->streamMessageEvents(log->queue(), MessageLog::recordInto(log));
  ASSERT_TRUE(waitFor([&] { return gate.waiting(); }));
  // Runs on the root queue and blocks it, which is the point: nothing else can be reported there
  // until the probe has its answer. The probe's session must be a different one, or its own events
  // would wait behind this block. The limit of ten seconds turns a missing answer into a failed
  // expectation instead of a hang.
  request->onURLSessionTaskCreation(session->rootQueue(), [greeted](const auto&) {
    std::unique_lock lock(greeted->mutex);
    greeted->sentInTime =
        greeted->changed.wait_for(lock, std::chrono::seconds(10), [&] { return greeted->done; });
  });
  gate.release();

  ASSERT_TRUE(waitFor([&] { return log->messages().size() == 1; }));
  // Waits until the blocking handler has returned, so sentInTime has its final value when it is
  // read below.
  session->rootQueue()->sync([] {});
  {
    std::lock_guard lock(greeted->mutex);
    // Without this, the test could pass after a timeout, with the opening reported before the
    // greeting was even sent, and prove nothing about the order.
    EXPECT_TRUE(greeted->sentInTime);
  }
  request->close(CloseCode::normalClosure);
  probe->close(CloseCode::normalClosure);
  ASSERT_TRUE(waitFor([&] { return log->completion().has_value(); }));
  EXPECT_EQ(log->names(),
            (std::vector<std::string>{"connected", "message", "disconnected", "completed"}));
  EXPECT_EQ(textOf(log->messages().front()), "greeting");
}

TEST_F(WebSocketTest, TextBinaryAndDecodedMessagesReachEachFamily) {
  const auto session = makeSession();
  const auto request = session->webSocketRequest(wsURL());
  // The second type parameter is the type of a decoding failure. The raw logs use Never there,
  // since an undecoded message cannot fail to decode.
  const auto decoded = std::make_shared<EventLog<Credentials, platform::Error>>();
  request->streamDecodableEvents<Credentials>(
      decoded->queue(), EventLog<Credentials, platform::Error>::recordInto(decoded));
  // The value-only family, on the main queue (the default).
  auto values = std::make_shared<Notes>();
  request->streamDecodable<Credentials>(
      [values](const Credentials& c) { values->add(c.user + ":" + std::to_string(c.level)); });
  auto raw = std::make_shared<Notes>();
  request->streamMessages(Queue::makeSerial("test.websocket.raw"), [raw](const Message& m) {
    raw->add((m.kind == Message::Kind::string ? "text:" : "data:") + textOf(m));
  });

  // One text that decodes, one that does not and one binary that does: the decoded events see all
  // three arrive, the value-only handler gets two values and the raw handler gets three messages.
  request->send(Message::text(R"({"user":"ann","level":3})"), [](const auto&) {});
  request->send(Message::text("not json"), [](const auto&) {});
  request->send(Message::binary(bytesOf(R"({"user":"bob","level":5})")), [](const auto&) {});
  // The handlers run on different queues, so each count is awaited by itself; the raw one follows
  // further down.
  ASSERT_TRUE(waitFor([&] { return decoded->arrivals() == 3 && values->size() == 2; }));

  EXPECT_EQ(decoded->names(),
            (std::vector<std::string>{"connected", "message", "serializerFailed", "message"}));
  EXPECT_EQ(decoded->messages(), (std::vector<Credentials>{{"ann", 3}, {"bob", 5}}));
  // Kept in a local because the failure pointer below points into it. Index 2 is the bad message,
  // after connected at 0 and the first value at 1.
  const auto events = decoded->events();
  const auto* failure = events[2].serializerFailure();
  ASSERT_TRUE(failure);
  const auto* decoderError = failure->as<DecodableWebSocketMessageDecoderError>();
  ASSERT_TRUE(decoderError) << failure->description();
  EXPECT_EQ(decoderError->kind(), DecodableWebSocketMessageDecoderError::Kind::decoding);
  EXPECT_EQ(values->get(), (std::vector<std::string>{"ann:3", "bob:5"}));
  // A message that failed to decode for one handler still reaches this one unchanged, and the
  // prefix shows that text and binary kept their kind.
  ASSERT_TRUE(waitFor([&] { return raw->size() == 3; }));
  EXPECT_EQ(raw->get(),
            (std::vector<std::string>{R"(text:{"user":"ann","level":3})", "text:not json",
                                      R"(data:{"user":"bob","level":5})"}));

  request->cancel();
  ASSERT_TRUE(waitFor([&] { return decoded->completion().has_value(); }));
  ASSERT_TRUE(decoded->completion()->error);
  EXPECT_TRUE(decoded->completion()->error->isExplicitlyCancelledError());
}

TEST_F(WebSocketTest, TheHandshakeCarriesTheProtocolTheHeadersAndTheQuery) {
  const auto session = makeSession();
  // The configured protocol replaces the caller's header of that name.
  const auto chat = session->webSocketRequest(
      wsURL(), Configuration::withProtocol("chat"),
      HTTPHeaders{{"sec-websocket-protocol", "superchat"}, {"X-Test", "1"}});
  const auto chatLog = std::make_shared<MessageLog>();
  chat->streamMessageEvents(chatLog->queue(), MessageLog::recordInto(chatLog));
  // The server answers this text with the headers it received, as a JSON object. Their names are
  // looked up in lower case, so the caller's X-Test is found as x-test.
  exchange(chat, *chatLog, "request:headers");
  const auto sentHeaders = nlohmann::json::parse(textOf(chatLog->messages().back()));
  // A missing header reads as an empty string, so the expectation fails with the dumped headers
  // and value() does not throw for the absent key.
  EXPECT_EQ(sentHeaders.value("sec-websocket-protocol", ""), "chat") << sentHeaders.dump();
  EXPECT_EQ(sentHeaders.value("x-test", ""), "1");
  ASSERT_TRUE(chatLog->connected());
  EXPECT_EQ(chatLog->connected()->protocol, "chat");

  // An ordered map fixes the order of the query: a comes before b, so /room becomes
  // /room?a=1&b=two and the text can be compared exactly.
  const std::map<std::string, std::string> parameters{{"a", "1"}, {"b", "two"}};
  const auto query = session->webSocketRequestEncodable(
      wsURL("/room"), Configuration::defaultConfiguration(), parameters);
  const auto queryLog = std::make_shared<MessageLog>();
  query->streamMessageEvents(queryLog->queue(), MessageLog::recordInto(queryLog));
  // The headers are asked for first and the path second, so front() and back() of the log are
  // those two answers.
  exchange(query, *queryLog, "request:headers");
  exchange(query, *queryLog, "request:path");
  EXPECT_EQ(textOf(queryLog->messages().back()), "/room?a=1&b=two");
  EXPECT_FALSE(nlohmann::json::parse(textOf(queryLog->messages().front()))
                   .contains("sec-websocket-protocol"));
  ASSERT_TRUE(queryLog->connected());
  EXPECT_EQ(queryLog->connected()->protocol, std::nullopt);
  EXPECT_EQ(query->lastRequest()->httpMethod, "GET");
  // The request hands out its task as the general type; the size limit belongs to the WebSocket
  // task, hence the cast.
  const auto task = std::dynamic_pointer_cast<platform::URLSessionWebSocketTask>(query->task());
  ASSERT_TRUE(task);
  // Read from the task itself, so it shows the limit that is in force and not just what the
  // configuration holds.
  EXPECT_EQ(task->maximumMessageSize(), 1048576);

  chat->close(CloseCode::normalClosure);
  query->close(CloseCode::normalClosure);
  ASSERT_TRUE(waitFor([&] { return chatLog->completion() && queryLog->completion(); }));
}

TEST_F(WebSocketTest, CloseAndCancelEndTheSocketWithTheirOwnOutcome) {
  struct Case {
    const char* name;
    std::function<void(WebSocketRequest&)> end;
    // The close the server echoes back, when there is a close.
    std::optional<websocket::Disconnected> disconnected;
    // Also decides whether an error is expected: closing completes without one, cancelling
    // completes with the explicit cancellation error.
    bool explicitlyCancelled;
  };
  const Case cases[] = {
      {"close", [](WebSocketRequest& r) { r.close(CloseCode::goingAway, bytesOf("done")); },
       websocket::Disconnected{CloseCode::goingAway, bytesOf("done")}, false},
      {"cancel", [](WebSocketRequest& r) { r.cancel(); }, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto w = watchedSession();
    const auto request = w.session->webSocketRequest(wsURL());
    const auto log = std::make_shared<MessageLog>();
    request->streamMessageEvents(log->queue(), MessageLog::recordInto(log));
    // An echo proves that the socket is open before it is ended. Ended sooner, the close case
    // might have no open connection on which to get its close frame back.
    exchange(request, *log, "hello");

    c.end(*request);
    ASSERT_TRUE(waitFor([&] { return log->completion().has_value(); }));
    // Holds for both cases: a close made by this side also leaves the request cancelled, even
    // though its completion carries no error.
    EXPECT_TRUE(request->isCancelled());
    const auto error = log->completion()->error;
    EXPECT_EQ(error.has_value(), c.explicitlyCancelled) << (error ? error->description() : "");
    if (error) {
      EXPECT_TRUE(error->isExplicitlyCancelledError());
    }
    const auto disconnected = log->disconnected();
    // Must stop the test on a mismatch, since the lines below dereference the case's own value
    // whenever one was reported.
    ASSERT_EQ(disconnected.has_value(), c.disconnected.has_value());
    if (disconnected) {
      EXPECT_EQ(disconnected->closeCode, c.disconnected->closeCode);
      EXPECT_EQ(disconnected->reason, c.disconnected->reason);
    }
    EXPECT_EQ(log->names().back(), "completed");

    // Neither a second close nor a cancel changes anything now.
    request->close(CloseCode::normalClosure);
    request->cancel();
    // The late send fails with the explicit cancellation in both cases, also after a close that
    // completed without an error, and its completion still runs on the queue it was given.
    SendOutcome late;
    request->send(Message::text("late"), log->queue(), late.completion(log->queue()));
    ASSERT_TRUE(waitFor([&] { return late.done(); }));
    EXPECT_EQ(late.pnErrorKind(), PNError::Kind::explicitlyCancelled);
    EXPECT_TRUE(late.onQueue());
    // An event from the second close or the cancel could still be on its way to the monitor;
    // without draining the queues, the count of one might be read too early.
    w.settle();
    EXPECT_EQ(w.monitor->count("requestDidCancel"), 1);
    EXPECT_TRUE(request->isCancelled());
  }
}

TEST_F(WebSocketTest, AServersCloseIsReportedWithItsCodeAndReason) {
  struct Case {
    const char* command;
    CloseCode code;
    std::optional<Bytes> reason;
  };
  const Case cases[] = {
      {"close:1001:server going away", CloseCode::goingAway, bytesOf("server going away")},
      // An empty reason arrives as none.
      {"close:1000", CloseCode::normalClosure, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto w = watchedSession();
    const auto request = w.session->webSocketRequest(wsURL());
    const auto log = std::make_shared<MessageLog>();
    request->streamMessageEvents(log->queue(), MessageLog::recordInto(log));
    // The server obeys this text and does not echo it, which is why the names below hold no
    // message. "close:1001:server going away" gives the code 1001 and the rest as the reason;
    // "close:1000" gives a code alone.
    request->send(Message::text(c.command), [](const auto&) {});
    ASSERT_TRUE(waitFor([&] { return log->completion().has_value(); }));

    EXPECT_EQ(log->names(), (std::vector<std::string>{"connected", "disconnected", "completed"}));
    ASSERT_TRUE(log->disconnected());
    EXPECT_EQ(log->disconnected()->closeCode, c.code);
    EXPECT_EQ(log->disconnected()->reason, c.reason);
    EXPECT_FALSE(log->completion()->error) << log->completion()->error->description();
    // A close that came from the server finishes the request, whereas one made by this side leaves
    // it cancelled.
    EXPECT_TRUE(request->isFinished());

    // A handler added now still gets its completed event, and only that.
    const auto late = std::make_shared<MessageLog>();
    request->streamMessageEvents(late->queue(), MessageLog::recordInto(late));
    ASSERT_TRUE(waitFor([&] { return late->completion().has_value(); }));
    EXPECT_EQ(late->names(), (std::vector<std::string>{"completed"}));

    // A finished request is not closed again, and sends fail at once.
    request->close(CloseCode::normalClosure);
    SendOutcome lateSend;
    request->send(Message::text("late"), lateSend.completion());
    ASSERT_TRUE(waitFor([&] { return lateSend.done(); }));
    EXPECT_EQ(lateSend.pnErrorKind(), PNError::Kind::explicitlyCancelled);
    w.settle();
    // Checked after settling, since an event that is merely late would look the same as one that
    // never came.
    EXPECT_FALSE(w.monitor->has("requestDidCancel"));
    EXPECT_TRUE(request->isFinished());
  }
}

// The platform hands received messages over on a queue of its own and
// reports the close and the completion on its delegate queue. Here that
// queue is held while the server echoes a message and then closes, until the
// request has finished: the message must still reach the handler before the
// disconnected and completed events, or a stream that ends at the completion
// loses it.
TEST_F(WebSocketTest, AMessageTheServerSentBeforeItsCloseComesBeforeTheDisconnect) {
  const auto w = watchedSession();
  const auto request = w.session->webSocketRequest(wsURL());
  const auto log = std::make_shared<MessageLog>();
  request->streamMessageEvents(log->queue(), MessageLog::recordInto(log));
  // The opening is awaited before the queue is held, so that the hold affects what follows and not
  // the connected event.
  ASSERT_TRUE(waitFor([&] { return log->connected().has_value(); }));

  // Opened however the test ends, so that the platform's queue never stays held.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    // May be called more than once: the test calls it, and the scope guard calls it again at the
    // end. The mutex is let go before the notification, so the woken thread does not run straight
    // into it.
    void release() {
      {
        std::lock_guard lock(mutex);
        open = true;
      }
      changed.notify_all();
    }
  };
  const auto gate = std::make_shared<Gate>();
  // Declared after the session and the request, so it runs before they are destroyed. If a failed
  // wait returns early, the platform's queue is freed before anything is torn down.
  const pexamo::test::AtScopeExit opened([gate] { gate->release(); });
  // Queued ahead of the two sends, so callbacks for their answers line up behind this block. The
  // gate is captured by value, which keeps it alive for as long as the block waits.
  w.session->session()->webSocketEngine().callbackQueue()->async([gate] {
    std::unique_lock lock(gate->mutex);
    gate->changed.wait(lock, [&] { return gate->open; });
  });
  request->send(Message::text("before the close"), [](const auto&) {});
  request->send(Message::text("close:1000"), [](const auto&) {});
  // The request has to finish while the queue is still held; only then is the order of message and
  // completion put to the test.
  ASSERT_TRUE(waitFor([&] { return w.monitor->has("requestDidFinish"); }));
  gate->release();

  // Searches for the name and does not use completion(), which gives nothing when a message comes
  // after completed. With the wrong order the wait would then time out, and the comparison below
  // could not show what arrived.
  ASSERT_TRUE(waitFor([&] {
    const auto names = log->names();
    return !log->messages().empty() &&
           std::find(names.begin(), names.end(), "completed") != names.end();
  })) << testing::PrintToString(log->names());
  w.settle();
  // Runs behind the events already queued for the handler, so that an extra or repeated one is in
  // the log before the exact comparison.
  log->queue()->sync([] {});
  EXPECT_EQ(log->names(),
            (std::vector<std::string>{"connected", "message", "disconnected", "completed"}));
  ASSERT_EQ(log->messages().size(), 1u);
  EXPECT_EQ(textOf(log->messages()[0]), "before the close");
}

// A handler can ping and close through the event it was given: once
// connected it pings, and the pong closes the socket.
TEST_F(WebSocketTest, EventsPingAndCloseTheirSocket) {
  const auto session = makeSession();
  const auto pongs = std::make_shared<Notes>();
  const auto log = std::make_shared<MessageLog>();
  const auto record = MessageLog::recordInto(log);
  const auto request = session->webSocketRequest(wsURL());
  request->streamMessageEvents(
      log->queue(), [record, pongs](const WebSocketRequest::Event<Message, Never>& event) {
        record(event);
        // Without this test the later events would ping too, and the notes could hold more than
        // the single pong expected below.
        if (!event.connected()) return;
        event.sendPing(Queue::makeSerial("test.websocket.eventPing"),
                       [pongs, event](const PingResponse& r) {
                         pongs->add(r.kind() == PingResponse::Kind::pong ? "pong" : "other");
                         event.close(CloseCode::normalClosure, bytesOf("asked to"));
                       });
      });
  ASSERT_TRUE(waitFor([&] { return log->completion().has_value(); }));
  EXPECT_EQ(pongs->get(), (std::vector<std::string>{"pong"}));
  EXPECT_EQ(log->names(), (std::vector<std::string>{"connected", "disconnected", "completed"}));
  ASSERT_TRUE(log->disconnected());
  EXPECT_EQ(log->disconnected()->reason, bytesOf("asked to"));
  EXPECT_FALSE(log->completion()->error);
  EXPECT_TRUE(request->isCancelled());
}

TEST_F(WebSocketTest, SendsQueuedWhenTheRequestEndsWithoutATaskFailWithItsError) {
  struct Case {
    const char* name;
    // The throwing one makes the URL request fail by itself, so that case neither waits at the
    // gate nor opens it.
    RequestModifier modifier;
    bool cancelWhileWaiting;
    PNError::Kind expected;
  };
  const Case cases[] = {
      {"cancelled before its task", nullptr, true, PNError::Kind::explicitlyCancelled},
      {"no URL request",
       [](platform::URLRequest&) { throw std::runtime_error("modifier refuses"); }, false,
       PNError::Kind::createURLRequestFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto session = makeSession();
    GatedAdapter gate;
    const auto request =
        session->webSocketRequest(wsURL(), std::nullopt, gate.adapter(), c.modifier);
    const auto log = std::make_shared<MessageLog>();
    request->streamMessageEvents(log->queue(), MessageLog::recordInto(log));
    const auto queue = Queue::makeSerial("test.websocket.queued");
    SendOutcome queued;
    request->send(Message::text("never"), queue, queued.completion(queue));
    if (c.cancelWhileWaiting) {
      // Cancelling once the adapter is waiting places the cancel after the request has started but
      // before it has a task. The gate opens after the cancel, so the adapted URL request arrives
      // too late, and task() must still be null below.
      ASSERT_TRUE(waitFor([&] { return gate.waiting(); }));
      request->cancel();
      gate.release();
    }
    // The queued send and the handler are told on different queues, so both are awaited before
    // their errors are compared.
    ASSERT_TRUE(waitFor([&] { return queued.done() && log->completion().has_value(); }));
    EXPECT_EQ(queued.pnErrorKind(), c.expected)
        << (queued.error() ? queued.error()->description() : "no error");
    EXPECT_TRUE(queued.onQueue());
    EXPECT_EQ(request->task(), nullptr);
    ASSERT_TRUE(log->completion()->error);
    EXPECT_EQ(log->completion()->error->kind(), c.expected);
    // With no task there was no socket, so neither connected nor disconnected may appear.
    EXPECT_EQ(log->names(), (std::vector<std::string>{"completed"}));
  }
}

TEST_F(WebSocketTest, ASocketThatNeverOpensEndsWithTheConnectionError) {
  const auto session = makeSession();
  // The port is picked as a free one and the test starts no server on it, so the connection has
  // nobody to answer it.
  const auto request = session->webSocketRequest(
      "ws://127.0.0.1:" + std::to_string(pexamo::test::pickFreePort()) + "/");
  const auto log = std::make_shared<MessageLog>();
  request->streamMessageEvents(log->queue(), MessageLog::recordInto(log));
  SendOutcome send;
  request->send(Message::text("lost"), send.completion());
  ASSERT_TRUE(waitFor([&] { return send.done() && log->completion().has_value(); }));
  // Asks just for some error; the exact one is checked on the completion.
  EXPECT_TRUE(send.error());
  EXPECT_EQ(log->names(), (std::vector<std::string>{"completed"}));
  const auto error = log->completion()->error;
  ASSERT_TRUE(error);
  ASSERT_TRUE(error->isSessionTaskError()) << error->description();
  // The outer error says that the session task failed, and the platform's own error inside it
  // carries the code.
  EXPECT_EQ(error->error()->code(),
            static_cast<std::int64_t>(platform::URLErrorCode::cannotConnectToHost));
  EXPECT_TRUE(request->isFinished());
}

TEST_F(WebSocketTest, PingsAreUnsentBeforeResumeAndAnsweredByAPongOnceConnected) {
  SessionOptions options;
  // Keeps the request from starting when a handler is added; it starts at the explicit resume()
  // below.
  options.startRequestsImmediately = false;
  const auto session = makeSession(std::move(options));
  const auto request = session->webSocketRequest(wsURL());
  const auto queue = Queue::makeSerial("test.websocket.ping");
  struct Answer {
    std::mutex mutex;
    std::vector<PingResponse> responses;
    bool offQueue = false;
  };
  const auto answers = std::make_shared<Answer>();
  const auto handler = [answers, queue](const PingResponse& r) {
    std::lock_guard lock(answers->mutex);
    answers->responses.push_back(r);
    if (!queue->isCurrent()) answers->offQueue = true;
  };
  const auto count = [answers] {
    std::lock_guard lock(answers->mutex);
    return answers->responses.size();
  };

  // There is no connection to ping yet, so the answer is unsent. It is awaited before going on,
  // which fixes it as responses[0] and the later pong as responses[1].
  request->sendPing(queue, handler);
  ASSERT_TRUE(waitFor([&] { return count() == 1; }));

  const auto log = std::make_shared<MessageLog>();
  request->streamMessageEvents(log->queue(), MessageLog::recordInto(log));
  request->resume();
  // A ping sent before the opening might be answered as unsent again, so the second one waits for
  // connected.
  ASSERT_TRUE(waitFor([&] { return log->connected().has_value(); }));
  const auto before = std::chrono::system_clock::now();
  request->sendPing(queue, handler);
  ASSERT_TRUE(waitFor([&] { return count() == 2; }));

  // Held to the end of the test, since pong below is a reference into the guarded vector.
  std::lock_guard lock(answers->mutex);
  EXPECT_FALSE(answers->offQueue);
  EXPECT_EQ(answers->responses[0].kind(), PingResponse::Kind::unsent);
  ASSERT_EQ(answers->responses[1].kind(), PingResponse::Kind::pong)
      << (answers->responses[1].errorValue() ? answers->responses[1].errorValue()->description()
                                             : "");
  const auto& pong = *answers->responses[1].pongValue();
  // The clock was read before the ping was sent, so a start before that moment would not belong to
  // this ping.
  EXPECT_GE(pong.start, before);
  EXPECT_GE(pong.end, pong.start);
  EXPECT_GE(pong.latency, 0.0);
  request->cancel();
}

TEST_F(WebSocketTest, AutomaticPingsKeepTheirIntervalAndStopAtClose) {
  const auto session = makeSession();
  std::weak_ptr<WebSocketRequest> weak;
  // Names this connection on the shared server, so that another connection can ask about its pings
  // after it has closed.
  const std::string tag = "automatic-" + UUID::random().uuidString();
  {
    // Declared in an inner block, so that the test's own strong pointer is gone before the expiry
    // check at the end.
    const auto request = session->webSocketRequest(wsURL(), Configuration::withPingInterval(0.2));
    weak = request;
    const auto log = std::make_shared<MessageLog>();
    request->streamMessageEvents(log->queue(), MessageLog::recordInto(log));
    exchange(request, *log, "tag:" + tag);
    // The server answers once it has seen four pings on this connection.
    exchange(request, *log, "pings:" + tag + ":4");
    const auto seen = nlohmann::json::parse(textOf(log->messages().back()));
    EXPECT_GE(seen["count"].get<int>(), 4) << seen.dump();
    EXPECT_FALSE(seen["closed"].get<bool>());
    // The first ping goes out one interval after the connection opened, each
    // later one an interval after the previous pong: never sooner.
    ASSERT_TRUE(seen["first"].is_number()) << seen.dump();
    // The interval is 0.2 seconds; 0.19 leaves 10 ms for rounding and for the server's own clock.
    // A first ping sent right at the opening would give a value near 0 and fail.
    EXPECT_GE(seen["first"].get<double>(), 0.19) << seen.dump();
    for (const auto& gap : seen["gaps"]) {
      EXPECT_GE(gap.get<double>(), 0.19) << seen.dump();
      // The upper bound is loose on purpose of load: a slow machine may stretch a gap well beyond
      // 0.2 seconds, but the pings must not stall.
      EXPECT_LT(gap.get<double>(), 5.0) << seen.dump();
    }

    request->close(CloseCode::normalClosure);
    ASSERT_TRUE(waitFor([&] { return log->completion().has_value(); }));
    EXPECT_FALSE(log->completion()->error);
  }

  // Asked over another connection, the server saw the tagged one end, and no
  // ping came after it.
  const auto probe = session->webSocketRequest(wsURL());
  const auto probeLog = std::make_shared<MessageLog>();
  probe->streamMessageEvents(probeLog->queue(), MessageLog::recordInto(probeLog));
  // With 0 in place of 4 no ping has to be seen before the answer, so a connection that has
  // already ended can be asked about.
  exchange(probe, *probeLog, "pings:" + tag + ":0");
  const auto atClose = nlohmann::json::parse(textOf(probeLog->messages().back()));
  EXPECT_TRUE(atClose["closed"].get<bool>()) << atClose.dump();
  exchange(probe, *probeLog, "pings:" + tag + ":0");
  const auto later = nlohmann::json::parse(textOf(probeLog->messages().back()));
  // The two answers are taken one after the other; a ping recorded between them would make the
  // second count larger.
  EXPECT_EQ(later["count"], atClose["count"]);
  probe->close(CloseCode::normalClosure);
  ASSERT_TRUE(waitFor([&] { return probeLog->completion().has_value(); }));

  // No scheduled ping keeps the finished request alive.
  ASSERT_TRUE(waitFor([&] { return weak.expired(); }));
}

}  // namespace
}  // namespace pneumatic::test
