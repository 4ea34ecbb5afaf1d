// Request life cycles through a real session: the state machine with its
// events, finishing exactly once, the serializer queue, late handlers and
// the creation hooks.
#include <gtest/gtest.h>

#include <condition_variable>

#include "net/core/request_notifications.h"
#include "tests/net/session/session_test_support.h"

namespace pneumatic::test {
namespace {

using platform::dispatch::Queue;
using Events = std::vector<std::string>;

class RequestLifecycleTest : public SessionTest {
 protected:
  std::shared_ptr<Session> manualSession() {
    SessionOptions options;
    options.startRequestsImmediately = false;
    return makeSession(options);
  }
  // The events after the setup ones (URL request, task) have been left out.
  Events controlEvents() const {
    // Metrics and parsing events are dropped as well, so the exact comparisons do not depend on
    // where those land among the others. The adapting event stays in: the test that cancels during
    // adaptation relies on it.
    Events out;
    for (const auto& e : monitor_->requestEvents()) {
      if (e == "requestDidCreateInitialURLRequest" || e == "requestDidCreateURLRequest" ||
          e == "requestDidCreateTask" || e == "requestDidGatherMetrics" ||
          e == "requestDidParseResponse" || e == "requestDidParseResponseValue") {
        continue;
      }
      out.push_back(e);
    }
    return out;
  }
};

TEST_F(RequestLifecycleTest, WaitsForResumeWhenRequestsDoNotStartImmediatelyAndResumesOnce) {
  const auto session = manualSession();
  std::optional<DataResponse<SharedBytes>> reply;
  auto request = session->request(url("/get"));
  request->response([&](const auto& r) { reply = r; });
  // Setup runs up to a suspended task without resume(), and the handler added above does not start
  // it in this kind of session. The request still counts as initialized.
  ASSERT_TRUE(waitFor([&] { return monitor_->has("requestDidCreateTask"); }));
  EXPECT_TRUE(request->isInitialized());
  EXPECT_EQ(request->task()->state(), platform::URLSessionTaskState::suspended);

  request->resume();
  // The second call has no effect: the list below holds a single requestDidResume and a single
  // requestDidResumeTask.
  request->resume();
  ASSERT_TRUE(waitFor([&] { return reply.has_value() && monitor_->has("requestDidFinish"); }));
  EXPECT_FALSE(reply->error());
  EXPECT_TRUE(request->isFinished());
  EXPECT_EQ(controlEvents(), (Events{"requestDidResume", "requestDidResumeTask",
                                     "requestDidCompleteTaskWithError", "requestDidFinish"}));
  EXPECT_TRUE(monitor_->allOnOwnQueue());
}

TEST_F(RequestLifecycleTest, StartsAtTheFirstHandlerWhenTheSessionStartsImmediately) {
  const auto session = makeSession();
  auto request = session->request(url("/get"));
  // The task is made without a handler, but it is the handler that resumes the request. Without
  // this wait the check for a missing requestDidResume would prove little, as nothing might have
  // happened yet.
  ASSERT_TRUE(waitFor([&] { return monitor_->has("requestDidCreateTask"); }));
  EXPECT_TRUE(request->isInitialized());
  EXPECT_FALSE(monitor_->has("requestDidResume"));
  bool done = false;
  request->responseData([&](const auto&) { done = true; });
  ASSERT_TRUE(waitFor([&] { return done; }));
  EXPECT_EQ(monitor_->count("requestDidResume"), 1);
}

TEST_F(RequestLifecycleTest, CancelledWhileAdaptingGetsItsURLRequestButNoTask) {
  const auto session = makeSession();
  // The gate holds the adapter until release(), which keeps the request between its initial URL
  // request and its task for as long as the test needs.
  GatedAdapter gate;
  auto request =
      session->request(url("/get"), HTTPMethod::get, std::nullopt,
                       std::make_shared<const URLEncoding>(), std::nullopt, gate.adapter());
  std::optional<DataResponse<SharedBytes>> reply;
  request->response([&](const auto& r) { reply = r; });
  ASSERT_TRUE(waitFor([&] { return gate.waiting() && monitor_->has("requestDidResume"); }));
  request->cancel();
  // The reply comes while the gate is still shut, so cancelling does not wait for the adapter.
  ASSERT_TRUE(waitFor([&] { return reply.has_value(); }));
  gate.release();
  // The adapter's answer is still taken up after the cancel and ends in a URL request, but no task
  // follows. Waiting for this event gives the checks below a fixed point.
  ASSERT_TRUE(waitFor([&] { return monitor_->has("requestDidCreateURLRequest"); }));

  ASSERT_TRUE(reply->error());
  EXPECT_TRUE(reply->error()->isExplicitlyCancelledError());
  EXPECT_TRUE(request->isCancelled());
  // The state stays cancelled although requestDidFinish is reported: that event marks the end of
  // the request, not the finished state.
  EXPECT_FALSE(request->isFinished());
  EXPECT_EQ(request->tasks().size(), 0u);
  EXPECT_EQ(controlEvents(), (Events{"requestDidResume", "requestDidCancel", "requestDidFinish",
                                     "requestDidAdaptInitialRequestToAdaptedRequest"}));
  EXPECT_FALSE(monitor_->has("requestDidCreateTask"));
}

TEST_F(RequestLifecycleTest, CancellingASuspendedRequestResumesAndCancelsItsTask) {
  const auto session = manualSession();
  std::optional<DataResponse<SharedBytes>> reply;
  // The reply is held back for five seconds, which leaves time to suspend and cancel a running
  // task before it completes by itself.
  auto request = session->request(url("/delay/5"));
  request->response([&](const auto& r) { reply = r; });
  ASSERT_TRUE(waitFor([&] { return monitor_->has("requestDidCreateTask"); }));
  request->resume();
  request->suspend();
  ASSERT_TRUE(waitFor([&] { return monitor_->has("requestDidSuspendTask"); }));
  EXPECT_TRUE(request->isSuspended());
  request->cancel();
  ASSERT_TRUE(waitFor([&] { return reply.has_value() && monitor_->has("requestDidFinish"); }));
  ASSERT_TRUE(reply->error());
  EXPECT_TRUE(reply->error()->isExplicitlyCancelledError());
  EXPECT_EQ(controlEvents(),
            (Events{"requestDidResume", "requestDidResumeTask", "requestDidSuspend",
                    "requestDidSuspendTask", "requestDidCancel", "requestDidCancelTask",
                    "requestDidCompleteTaskWithError", "requestDidFinish"}));
  // The completion event carries the task's own error, not the stored one.
  const auto errors = monitor_->completionErrors();
  ASSERT_EQ(errors.size(), 1u);
  ASSERT_TRUE(errors[0]);
  EXPECT_TRUE(errors[0]->isSessionTaskError());
  // -999 is the URL loading system's code for a cancelled task. The caller gets the explicit
  // cancellation instead, as the reply shows.
  EXPECT_EQ(errors[0]->underlyingError()->code(), -999);
  EXPECT_EQ(request->retryCount(), 0);
}

TEST_F(RequestLifecycleTest, SuspendBeforeTheTaskThenResumeAndRefusedTransitions) {
  const auto session = manualSession();
  GatedAdapter gate;
  auto request =
      session->request(url("/get"), HTTPMethod::get, std::nullopt,
                       std::make_shared<const URLEncoding>(), std::nullopt, gate.adapter());
  // There is no task to suspend yet, as the gate holds the adapter, so at first just the request's
  // state changes.
  request->suspend();
  EXPECT_TRUE(request->isSuspended());
  ASSERT_TRUE(waitFor([&] { return gate.waiting(); }));
  gate.release();
  // The new task is brought into line with the suspended request.
  ASSERT_TRUE(waitFor([&] { return monitor_->has("requestDidSuspendTask"); }));
  EXPECT_EQ(request->task()->state(), platform::URLSessionTaskState::suspended);

  bool done = false;
  request->response([&](const auto&) { done = true; });
  request->resume();
  ASSERT_TRUE(waitFor([&] { return done && monitor_->has("requestDidFinish"); }));
  EXPECT_TRUE(request->isFinished());
  // Finished is a final state: the three calls are refused without an event, so requestDidResume
  // and requestDidSuspend stay at the one count from before.
  request->cancel();
  request->resume();
  request->suspend();
  EXPECT_TRUE(request->isFinished());
  // An event that must not come cannot be waited for, so the session is settled before the counts
  // are read.
  settle(*session);
  EXPECT_FALSE(monitor_->has("requestDidCancel"));
  EXPECT_EQ(monitor_->count("requestDidResume"), 1);
  EXPECT_EQ(monitor_->count("requestDidSuspend"), 1);
}

TEST_F(RequestLifecycleTest, FinishesExactlyOnceWhenAFinishArrivesLate) {
  const auto session = makeSession();
  std::vector<std::string> notifications;
  auto observer = platform::NotificationCenter::defaultCenter()->addObserver(
      std::string(RequestNotification::didFinish),
      [&](const platform::Notification& n) { notifications.push_back(n.name); });
  int handled = 0;
  auto request = session->request(url("/get"));
  request->response([&](const auto&) { ++handled; });
  ASSERT_TRUE(waitFor([&] { return handled == 1 && !notifications.empty(); }));

  // A cancel that raced the task's completion would finish it a second time.
  std::atomic<bool> second = false;
  // finish is called on the request's own queue, after the handler and the notification of the
  // first finish have arrived. The capture keeps the request alive until the block has run.
  request->underlyingQueue()->async([request, &second] {
    request->finish(PNError::explicitlyCancelled());
    second = true;
  });
  ASSERT_TRUE(waitFor([&] { return second.load(); }));
  settle(*session);
  EXPECT_EQ(monitor_->count("requestDidFinish"), 1);
  EXPECT_EQ(notifications.size(), 1u);
  EXPECT_EQ(handled, 1);
  // The late finish brought an error, and a request that ended without one keeps it that way.
  EXPECT_FALSE(request->error());
}

// Notes when it runs; its value is its name.
struct NotingSerializer {
  using SerializedObject = std::string;
  std::string name;
  std::function<void(std::string)> note;
  // The four inputs are ignored, so the value depends on the name alone and shows in a completion
  // which serializer it came from.
  std::string serialize(const std::optional<platform::URLRequest>&, const HTTPResponseRef&,
                        const std::optional<Bytes>&, const std::optional<platform::Error>&) const {
    note(name + " serialized");
    return name;
  }
};

TEST_F(RequestLifecycleTest, SerializersRunInOrderAndCompletionsAfterTheLast) {
  const auto session = makeSession();
  std::mutex mutex;
  Events order;
  const auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(what));
  };
  bool onSerializationQueue = true;
  const auto serializer = [&](std::string name) {
    return std::make_shared<const NotingSerializer>(NotingSerializer{
        name, [&, note](std::string w) {
          // The && keeps the first miss: one call on a wrong queue leaves the flag false even if
          // later calls are right.
          onSerializationQueue = onSerializationQueue && session->serializationQueue()->isCurrent();
          note(std::move(w));
        }});
  };
  const auto otherQueue = Queue::makeSerial("test.other");
  bool otherOnItsQueue = false;
  int done = 0;
  auto request = session->request(url("/get"));
  request
      ->responseSerialized(Queue::main(), serializer("A"),
                           [&](const DataResponse<std::string>& r) {
                             note("A completed with " + *r.value());
                             ++done;
                           })
      ->responseSerialized(Queue::main(), serializer("B"),
                           [&](const DataResponse<std::string>& r) {
                             note("B completed with " + *r.value());
                             ++done;
                           })
      ->responseData(otherQueue, [&](const DataResponse<SharedBytes>&) {
        otherOnItsQueue = otherQueue->isCurrent();
        // The third completion runs on another queue, so it passes its count to the main queue,
        // where the other two also count. done then needs no lock.
        Queue::main()->async([&] { ++done; });
      });
  ASSERT_TRUE(waitFor([&] { return done == 3; }));
  std::lock_guard lock(mutex);
  // Completions are held until the last serializer has run. If each one were called straight after
  // its own serializer, A completed with A would stand before B serialized.
  EXPECT_EQ(order,
            (Events{"A serialized", "B serialized", "A completed with A", "B completed with B"}));
  EXPECT_TRUE(onSerializationQueue);
  EXPECT_TRUE(otherOnItsQueue);
}

TEST_F(RequestLifecycleTest, AHandlerAddedAfterFinishingRunsAtOnceWithoutANewAttempt) {
  const auto session = makeSession();
  auto request = session->request(url("/bytes/64"));
  std::optional<DataResponse<SharedBytes>> first;
  request->responseData([&](const auto& r) { first = r; });
  ASSERT_TRUE(waitFor([&] { return first.has_value() && monitor_->has("requestDidFinish"); }));
  ASSERT_TRUE(request->isFinished());
  const auto tasks = request->tasks().size();

  std::optional<DataResponse<SharedBytes>> late;
  std::optional<DataResponse<std::string>> later;
  request->response([&](const auto& r) { late = r; })->responseString([&](const auto& r) {
    later = r;
  });
  ASSERT_TRUE(waitFor([&] { return late.has_value() && later.has_value(); }));
  settle(*session);
  EXPECT_TRUE(request->isFinished());
  // An equal task count shows that the late handlers were served from the data already received
  // instead of a second load.
  EXPECT_EQ(request->tasks().size(), tasks);
  ASSERT_TRUE(late->value() && *late->value());
  EXPECT_EQ((*late->value())->size(), 64u);
  EXPECT_EQ(late->serializationDuration, 0.0);
  EXPECT_TRUE(later->value());
  // Each handler ran once.
  EXPECT_EQ(monitor_->count("requestDidParseResponse"), 1);
  // The first responseData and the late responseString report a parsed value, which makes 2; the
  // plain response() reports requestDidParseResponse instead, which makes 1.
  EXPECT_EQ(monitor_->count("requestDidParseResponseValue"), 2);
}

TEST_F(RequestLifecycleTest, CreationHooksAndTheCURLTextArriveOnTheirQueues) {
  const auto session = makeSession();
  // With the adapter held, the initial URL request exists and the adapted one does not, so the two
  // calls of the onURLRequestCreation handler can be told apart in time.
  GatedAdapter gate;
  std::vector<std::string> urls;
  std::vector<std::string> texts;
  int tasks = 0;
  auto request =
      session->request(url("/get?x=1"), HTTPMethod::get, std::nullopt,
                       std::make_shared<const URLEncoding>(), std::nullopt, gate.adapter());
  // Registered before any task: every task to come is reported.
  request->onURLSessionTaskCreation(Queue::main(), [&](const auto&) { ++tasks; });
  ASSERT_TRUE(waitFor([&] { return monitor_->has("requestDidCreateInitialURLRequest"); }));

  // Registered once the initial URL request exists: it comes at once, the
  // adapted one when it is made; the cURL text comes at once and only once.
  request
      ->onURLRequestCreation(
          Queue::main(),
          [&](const platform::URLRequest& r) {
            urls.push_back(r.url->absoluteString() + " " + r.value("X-Seen").value_or("-"));
          })
      ->cURLDescription(Queue::main(), [&](const std::string& text) { texts.push_back(text); });
  ASSERT_TRUE(waitFor([&] { return urls.size() == 1 && texts.size() == 1; }));
  gate.release();
  bool done = false;
  request->response([&](const auto&) { done = true; });
  ASSERT_TRUE(waitFor([&] { return done && tasks == 1 && urls.size() == 2; }));
  settle(*session);
  // One entry is for the initial request and one for the adapted request; they agree in the
  // address and in having no X-Seen header.
  EXPECT_EQ(urls, (std::vector<std::string>{url("/get?x=1") + " -", url("/get?x=1") + " -"}));
  EXPECT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].substr(0, 9), "$ curl -v");
  EXPECT_EQ(tasks, 1);

  // The form without a queue calls on the request's queue.
  request->cURLDescription([&](const std::string& text) {
    EXPECT_TRUE(request->underlyingQueue()->isCurrent());
    // The text arrives by reference on the request's queue, so it is copied and taken to the main
    // queue, where the earlier callback also writes texts.
    Queue::main()->async([&texts, text] { texts.push_back(text); });
  });
  ASSERT_TRUE(waitFor([&] { return texts.size() == 2; }));
  EXPECT_EQ(texts[0], texts[1]);
  EXPECT_EQ(request->description(), "GET " + url("/get?x=1") + " (200)");
}

TEST_F(RequestLifecycleTest, FinishHandlersRunOnceAfterTheCompletionsAndNotAfterTheEnd) {
  const auto session = makeSession();
  Notes order;
  auto request = session->request(url("/get"));
  EXPECT_TRUE(request->addFinishHandler([&] { order.add("finish handler"); }));
  request->response(Queue::main(), [&](const auto&) { order.add("completion"); });
  ASSERT_TRUE(waitFor([&] { return order.size() == 2; }));
  settle(*session);
  auto notes = order.get();
  // Sorting makes the comparison independent of the order in which the two notes came.
  std::sort(notes.begin(), notes.end());
  EXPECT_EQ(notes, (std::vector<std::string>{"completion", "finish handler"}));
  // Once the request is over, addFinishHandler answers false and drops the handler; the count of 2
  // at the end of the test confirms that late was not added.
  EXPECT_FALSE(request->addFinishHandler([&] { order.add("late"); }));

  GatedAdapter gate;
  auto cancelled =
      session->request(url("/get"), HTTPMethod::get, std::nullopt,
                       std::make_shared<const URLEncoding>(), std::nullopt, gate.adapter());
  bool done = false;
  cancelled->response([&](const auto&) { done = true; });
  ASSERT_TRUE(waitFor([&] { return gate.waiting(); }));
  cancelled->cancel();
  ASSERT_TRUE(waitFor([&] { return done; }));
  gate.release();
  settle(*session);
  // A request cancelled before it has a task is over too, so it refuses finish handlers just the
  // same.
  EXPECT_FALSE(cancelled->addFinishHandler([] {}));
  EXPECT_EQ(order.size(), 2u);
}

}  // namespace
}  // namespace pneumatic::test

namespace pneumatic::test {
namespace {

TEST_F(RequestLifecycleTest, ATaskIsOverOnlyOnceBothItsCompletionAndItsMetricsAreIn) {
  // Tasks that are never resumed, reported over by hand on the root queue.
  const auto session = manualSession();
  // The two requests get the same two reports in opposite order, one completion first and one
  // metrics first.
  auto completedFirst = session->request(url("/get"));
  auto metricsFirst = session->request(url("/get"));
  ASSERT_TRUE(waitFor([&] { return completedFirst->task() && metricsFirst->task(); }));
  settle(*session);
  std::vector<std::string> steps;
  session->rootQueue()->sync([&] {
    const auto a = completedFirst->task();
    // With the metrics still to come, the callback is kept back: A completed is noted first, and
    // the callback runs during didGatherMetricsForTask, when the task's mapping to its request is
    // already gone.
    session->didCompleteTask(*a, [&] {
      steps.push_back(std::string("A told, mapped: ") +
                      (session->requestForTask(*a) ? "yes" : "no"));
    });
    steps.push_back("A completed");
    session->didGatherMetricsForTask(*a);

    const auto b = metricsFirst->task();
    session->didGatherMetricsForTask(*b);
    steps.push_back("B metrics");
    // The metrics are already in, so this completion is the second half and the callback need not
    // wait for anything more; it too finds the mapping removed.
    session->didCompleteTask(*b, [&] {
      steps.push_back(std::string("B told, mapped: ") +
                      (session->requestForTask(*b) ? "yes" : "no"));
    });
  });
  EXPECT_EQ(steps, (std::vector<std::string>{"A completed", "A told, mapped: no", "B metrics",
                                             "B told, mapped: no"}));
}

}  // namespace
}  // namespace pneumatic::test
