// The app's road through the default session, session construction and its
// queues, and what releasing a session does to its requests.
#include <gtest/gtest.h>

#include "net/core/request_notifications.h"
#include "tests/net/session/session_test_support.h"

namespace pneumatic::test {
namespace {

using platform::dispatch::Queue;

// Runs requests against httpbin through the shared default session and through sessions built per
// test, and checks replies, queue wiring, cancellation and teardown. Handlers store their reply in
// a local captured by reference, and the test thread pumps the main queue with waitFor until it is
// filled, so a test must see its handlers run before its locals go. Tests that need events use
// makeSession, which attaches monitor_; the others judge by the reply or by the session's own
// accessors. The last test needs a strict order: one request running, one held in adaptation, the
// session released, then the adapter let go.
class SessionRoadTest : public SessionTest {};

TEST_F(SessionRoadTest, PostsAnEncodableValueAndDecodesTheReplyOnTheMainQueue) {
  const auto& session = defaultSession();
  ASSERT_EQ(session, Session::defaultSession());
  ASSERT_EQ(session.get(), defaultSession().get());

  std::optional<DataResponse<EchoedPost>> reply;
  bool onMain = false;
  session
      ->requestEncodable(url("/post"), HTTPMethod::post, Credentials{"ada", 3},
                         JSONParameterEncoder::defaultEncoder())
      ->validate()
      ->responseDecodable<EchoedPost>([&](const DataResponse<EchoedPost>& response) {
        // Taken inside the handler, since no queue was given to responseDecodable and the point is
        // where the handler runs by default.
        onMain = platform::dispatch::mainqueue::isMainThread();
        reply = response;
      });
  ASSERT_TRUE(waitFor([&] { return reply.has_value(); }));
  EXPECT_TRUE(onMain);
  // Stops the test if decoding failed, because the lines after it dereference the value.
  ASSERT_TRUE(reply->value()) << reply->debugDescription();
  // Credentials{"ada", 3} goes out as user "ada" and level 3, httpbin echoes it under "json", and
  // EchoedPost::decode rebuilds the value compared here.
  EXPECT_EQ(reply->value()->json, (Credentials{"ada", 3}));
  EXPECT_EQ(reply->value()->headers.at("Content-Type"), "application/json");
  // The default headers of the default session went out with it.
  EXPECT_NE(reply->value()->headers.at("User-Agent").find("Pneumatic/5.9.1"), std::string::npos);
  EXPECT_TRUE(reply->value()->headers.contains("Accept-Language"));
  ASSERT_TRUE(reply->response);
  EXPECT_EQ(reply->response->statusCode(), 200);
  EXPECT_TRUE(reply->metrics.has_value());
  EXPECT_GE(reply->serializationDuration, 0.0);
}

TEST_F(SessionRoadTest, SendsTheAuthorizationHeaderAndADelete) {
  const auto& session = defaultSession();
  std::optional<DataResponse<nlohmann::json>> withToken;
  session
      ->requestEncodable(url("/anything/tokens"), HTTPMethod::post, Credentials{"bob", 1},
                         JSONParameterEncoder::defaultEncoder(),
                         HTTPHeaders{HTTPHeader::authorization("AuthToken abc.def")})
      ->validate()
      ->responseJSON([&](const DataResponse<nlohmann::json>& r) { withToken = r; });

  std::optional<DataResponse<nlohmann::json>> deleted;
  session
      ->requestEncodable(url("/delete"), HTTPMethod::delete_, std::nullopt,
                         JSONParameterEncoder::defaultEncoder())
      ->validate()
      ->responseJSON([&](const DataResponse<nlohmann::json>& r) { deleted = r; });

  // Both requests were started without waiting in between and may finish in either order, so the
  // wait needs both replies.
  ASSERT_TRUE(waitFor([&] { return withToken && deleted; }));
  ASSERT_TRUE(withToken->value()) << withToken->debugDescription();
  EXPECT_EQ((*withToken->value())["headers"]["Authorization"], "AuthToken abc.def");
  EXPECT_EQ((*withToken->value())["method"], "POST");
  EXPECT_EQ((*withToken->value())["json"]["user"], "bob");
  ASSERT_TRUE(deleted->value()) << deleted->debugDescription();
  // The enumerator is spelled delete_ because delete is a C++ keyword; the method sent has to be
  // plain DELETE.
  EXPECT_EQ(deleted->request->httpMethod, "DELETE");
  // No parameters were given, so the JSON encoder must not have added a body.
  EXPECT_FALSE(deleted->request->httpBody);
}

TEST_F(SessionRoadTest, ValidationFailureReachesTheDecodableHandler) {
  std::optional<DataResponse<EchoedPost>> reply;
  defaultSession()
      ->request(url("/status/404"))
      ->validate()
      ->responseDecodable<EchoedPost>([&](const DataResponse<EchoedPost>& r) { reply = r; });
  ASSERT_TRUE(waitFor([&] { return reply.has_value(); }));
  // The 404 is a complete HTTP reply; validate() makes it an error, and the handler has to get
  // that error and not one from decoding the body.
  ASSERT_TRUE(reply->error());
  EXPECT_TRUE(reply->error()->isResponseValidationError());
  EXPECT_EQ(reply->error()->errorDescription(), "Response status code was unacceptable: 404.");
  EXPECT_EQ(reply->error()->responseCode(), 404);
}

TEST_F(SessionRoadTest, QueuesAreLabelledAfterTheRootQueueAndCallerQueuesAreKept) {
  const auto& d = defaultSession();
  EXPECT_EQ(d->rootQueue()->label(), "org.pneumatic.session.rootQueue");
  // The session's root queue targets a further queue with the same label, so the label alone can't
  // tell the two apart.
  ASSERT_TRUE(d->rootQueue()->target());
  EXPECT_EQ(d->rootQueue()->target()->label(), "org.pneumatic.session.rootQueue");
  EXPECT_EQ(d->requestQueue()->label(), "org.pneumatic.session.rootQueue.requestQueue");
  EXPECT_EQ(d->serializationQueue()->label(), "org.pneumatic.session.rootQueue.serializationQueue");
  EXPECT_EQ(d->requestQueue()->target(), d->rootQueue());
  EXPECT_EQ(d->serializationQueue()->target(), d->rootQueue());
  EXPECT_EQ(d->session()->delegateQueue()->label(),
            "org.pneumatic.session.rootQueue.sessionDelegate");
  EXPECT_TRUE(d->startRequestsImmediately());
  // Asserted, not just expected, because the next lines read element 0.
  ASSERT_EQ(d->defaultEventMonitors().size(), 1u);
  EXPECT_TRUE(std::dynamic_pointer_cast<PneumaticNotifications>(d->defaultEventMonitors()[0]));
  EXPECT_EQ(d->eventMonitor()->monitors().front(), d->defaultEventMonitors()[0]);
  EXPECT_EQ(d->eventMonitor()->queue()->label(), "org.pneumatic.compositeEventMonitor");
  EXPECT_EQ(d->delegate()->eventMonitor(), d->eventMonitor());

  const auto onMain =
      Session::make(platform::URLSessionConfiguration::ephemeral(), nullptr, Queue::main());
  // A main queue passed in is used as the root queue itself, and the request queue's label is
  // built from its label plus ".requestQueue".
  EXPECT_EQ(onMain->rootQueue(), Queue::main());
  EXPECT_EQ(onMain->requestQueue()->label(), Queue::main()->label() + ".requestQueue");

  const auto requests = Queue::makeSerial("test.requests");
  const auto serialization = Queue::makeSerial("test.serialization");
  SessionOptions options;
  options.requestQueue = requests;
  options.serializationQueue = serialization;
  const auto custom = makeSession(options);
  EXPECT_EQ(custom->requestQueue(), requests);
  EXPECT_EQ(custom->serializationQueue(), serialization);
  // The caller's monitors come after the notifications monitor.
  ASSERT_EQ(custom->eventMonitor()->monitors().size(), 2u);
  EXPECT_EQ(custom->eventMonitor()->monitors()[1], monitor_);

  // A request through the main-queue session works while the test pumps.
  std::optional<DataResponse<SharedBytes>> reply;
  onMain->request(url("/get"))->response([&](const auto& r) { reply = r; });
  ASSERT_TRUE(waitFor([&] { return reply.has_value(); }));
  EXPECT_FALSE(reply->error());
}

TEST_F(SessionRoadTest, CancelAllRequestsWithoutRequestsStillCompletesLater) {
  const auto session = makeSession();
  bool called = false;
  session->cancelAllRequests(Queue::main(), [&] { called = true; });
  // The completion goes to the main queue, which hasn't been pumped since the call, so a true here
  // would mean it ran inside cancelAllRequests.
  EXPECT_FALSE(called);
  EXPECT_TRUE(waitFor([&] { return called; }));
}

TEST_F(SessionRoadTest, CancelAllRequestsCancelsTheActiveOnes) {
  const auto session = makeSession();
  std::optional<DataResponse<SharedBytes>> reply;
  // httpbin holds this reply back for five seconds, which keeps the request running while the test
  // cancels it.
  auto request = session->request(url("/delay/5"));
  request->response([&](const auto& r) { reply = r; });
  // Waits for the task to be resumed, so that the cancel meets a started task and not a request
  // still being set up.
  ASSERT_TRUE(waitFor([&] { return monitor_->has("requestDidResumeTask"); }));
  bool called = false;
  session->cancelAllRequests(Queue::main(), [&] { called = true; });
  // The completion and the request's reply are awaited together; no order between them is claimed.
  ASSERT_TRUE(waitFor([&] { return called && reply.has_value(); }));
  ASSERT_TRUE(reply->error());
  EXPECT_TRUE(reply->error()->isExplicitlyCancelledError());
  EXPECT_TRUE(request->isCancelled());
}

TEST_F(SessionRoadTest, ReleasingTheSessionFinishesItsRequestsWithTheDeinitializedError) {
  auto session = makeSession();
  std::optional<DataResponse<SharedBytes>> running;
  auto slow = session->request(url("/delay/5"));
  slow->response([&](const auto& r) { running = r; });
  ASSERT_TRUE(waitFor([&] { return monitor_->has("requestDidResumeTask"); }));

  // One more request still being adapted when the session goes: the pipeline
  // keeps the session until the request has its task, so it finishes too.
  std::shared_ptr<std::function<void()>> releaseAdapter = std::make_shared<std::function<void()>>();
  // Guards the function inside releaseAdapter: the adapter fills it from the queue it runs on,
  // while the test thread polls, calls and clears it.
  std::mutex adapterMutex;
  auto adapting = session->request(
      url("/get"), HTTPMethod::get, std::nullopt, std::make_shared<const URLEncoding>(),
      std::nullopt,
      makeAdapter([&](platform::URLRequest request, const std::shared_ptr<Session>&,
                      AdaptCompletion completion) {
        // Stores the completion in place of calling it, which leaves the request without a task
        // until the test releases it. The stored function's bool value then shows that the
        // adaptation has begun.
        std::lock_guard lock(adapterMutex);
        *releaseAdapter = [request, completion] { completion(platform::success(request)); };
      }));
  std::optional<DataResponse<SharedBytes>> adapted;
  adapting->response([&](const auto& r) { adapted = r; });
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(adapterMutex);
    return static_cast<bool>(*releaseAdapter);
  }));

  // Watches the session without keeping it alive. The temporary from lock() below lasts only
  // through the settle call, so it can't be what keeps the session from expiring.
  std::weak_ptr<Session> weak = session;
  session.reset();
  // The adaptation under way keeps the session until its request has a task.
  settle(*weak.lock());
  EXPECT_FALSE(weak.expired());
  // The running request must not be finished while the held adaptation still keeps the session.
  EXPECT_FALSE(running.has_value());
  {
    // Clearing the function after the call drops the request and completion it captured, ahead of
    // the final check that the session is gone.
    std::lock_guard lock(adapterMutex);
    (*releaseAdapter)();
    *releaseAdapter = nullptr;
  }
  // Once released, the second request gets its task and the pipeline lets the session go, which
  // ends both requests without the five-second reply.
  ASSERT_TRUE(waitFor([&] { return running.has_value() && adapted.has_value(); }));
  ASSERT_TRUE(running->error());
  EXPECT_TRUE(running->error()->isSessionDeinitializedError()) << running->debugDescription();
  ASSERT_TRUE(adapted->error());
  EXPECT_TRUE(adapted->error()->isSessionDeinitializedError()) << adapted->debugDescription();
  // The test still holds slow, yet its delegate has to read null once the session is gone.
  EXPECT_EQ(slow->delegate(), nullptr);
  // Waited for, as the last reference to the session may be dropped a little after the handlers
  // have run.
  EXPECT_TRUE(waitFor([&] { return weak.expired(); }));
}

}  // namespace
}  // namespace pneumatic::test
