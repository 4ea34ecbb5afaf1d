// Data tasks against httpbin: callback order, completion handlers, cancel,
// suspend, content decoding, time limits, errors raised at resume, and the
// hookable resume and state slots.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/urlsession/url_error.h"
#include "tests/platform/urlsession/recording_delegate.h"
#include "tests/support/fixtures.h"

namespace platform {
namespace {

using testing::RecordingDelegate;
using testing::request;
using Events = std::vector<std::string>;

// Gives each test a new delegate and an ephemeral session that reports to it, so cookies, cached
// replies and open connections do not carry over through session_. The httpbin server is shared by
// the whole suite.
class DataTaskTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { httpbin_ = pexamo::test::HttpbinServer::shared(); }
  void SetUp() override {
    delegate_ = std::make_shared<RecordingDelegate>();
    session_ = URLSession::make(URLSessionConfiguration::ephemeral(), delegate_);
  }
  // Ends tasks left running when a test stops early. Some tests have invalidated session_ by now,
  // so a second invalidation must do no harm.
  void TearDown() override { session_->invalidateAndCancel(); }

  std::string url(std::string_view path) const { return httpbin_->url(path); }
  // Starts the task and waits for the delegate's completion call. A timeout is reported but the
  // record so far is still returned, so callers can see a partial one. Not for tasks with a
  // completion handler, whose end the delegate does not hear of.
  testing::TaskRecord run(const std::shared_ptr<URLSessionTask>& task) {
    task->resume();
    EXPECT_TRUE(delegate_->waitForCompletion(*task));
    return delegate_->record(*task);
  }

  static inline std::shared_ptr<pexamo::test::HttpbinServer> httpbin_;
  std::shared_ptr<RecordingDelegate> delegate_;
  std::shared_ptr<URLSession> session_;
};

TEST_F(DataTaskTest, DeliversResponseDataMetricsAndCompletionInOrder) {
  auto task = session_->dataTask(request(url("/get?x=1")));
  EXPECT_EQ(task->state(), URLSessionTaskState::suspended);
  const auto r = run(task);
  // The ephemeral configuration has a cache, so the delegate is asked about it.
  EXPECT_EQ(r.events, (Events{"response", "data", "cache", "metrics", "complete"}));
  // The event list folds repeats, so these counts are what would show a second call right after
  // the first.
  EXPECT_EQ(r.metricsCount, 1);
  EXPECT_EQ(r.completionCount, 1);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.status(), 200);
  EXPECT_EQ(r.stateAtCompletion, URLSessionTaskState::completed);
  EXPECT_EQ(nlohmann::json::parse(r.text())["args"]["x"], "1");
  ASSERT_TRUE(r.metrics);
  ASSERT_EQ(r.metrics->transactionMetrics.size(), 1u);
  const auto& t = r.metrics->transactionMetrics[0];
  EXPECT_EQ(t.networkProtocolName, "http/1.1");
  EXPECT_TRUE(t.fetchStartDate && t.responseEndDate && *t.responseEndDate >= *t.fetchStartDate);
  EXPECT_EQ(r.metrics->redirectCount, 0);
  EXPECT_EQ(task->countOfBytesReceived(), static_cast<std::int64_t>(r.data.size()));
  EXPECT_EQ(task->state(), URLSessionTaskState::completed);

  // httpbin closes every connection; nginx keeps it for the next request.
  const auto nginx = pexamo::test::NginxServer::shared();
  // run waits for the first task to complete, so its connection is idle when the second starts. A
  // reused connection has no connect phase, hence no connectStartDate.
  const auto first = run(session_->dataTask(request(nginx->httpUrl("/headers"))));
  const auto again = run(session_->dataTask(request(nginx->httpUrl("/headers"))));
  ASSERT_TRUE(first.metrics && again.metrics);
  EXPECT_FALSE(first.metrics->transactionMetrics.at(0).isReusedConnection);
  EXPECT_TRUE(first.metrics->transactionMetrics.at(0).connectStartDate);
  EXPECT_TRUE(again.metrics->transactionMetrics.at(0).isReusedConnection);
  EXPECT_FALSE(again.metrics->transactionMetrics.at(0).connectStartDate);
}

TEST_F(DataTaskTest, CompletionHandlerGetsEverythingOnceAfterMetrics) {
  // The handler holds what it fills in: should the wait below give up, the
  // task still ends (cancelled at TearDown) and the handler runs after this
  // test and its fixture are gone.
  struct Seen {
    std::mutex mutex;
    int calls = 0;
    std::optional<Bytes> body;
    int status = 0;
    int metricsAtHandler = -1;
    std::optional<Error> error;
    // Weak, so that the handler's own captures do not keep the task alive.
    std::weak_ptr<URLSessionTask> task;
  };
  const auto seen = std::make_shared<Seen>();
  const auto task = session_->dataTask(
      request(url("/bytes/5000")),
      [seen, delegate = delegate_](std::optional<Bytes> data,
                                   std::shared_ptr<const URLResponse> response,
                                   std::optional<Error> error) {
        std::lock_guard lock(seen->mutex);
        ++seen->calls;
        seen->body = std::move(data);
        if (const auto http = std::dynamic_pointer_cast<const HTTPURLResponse>(response)) {
          seen->status = http->statusCode();
        }
        if (const auto running = seen->task.lock()) {
          seen->metricsAtHandler = delegate->record(*running).metricsCount;
        }
        seen->error = std::move(error);
      });
  seen->task = task;  // before resume: the handler cannot run yet
  task->resume();
  // Polls the handler's count: waitForCompletion would time out, as the delegate gets no
  // completion call for this task.
  ASSERT_TRUE(pexamo::test::waitUntil([&] {
    std::lock_guard lock(seen->mutex);
    return seen->calls > 0;
  }));
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->calls, 1);
  ASSERT_TRUE(seen->body);
  EXPECT_EQ(seen->body->size(), 5000u);
  EXPECT_EQ(seen->status, 200);
  // The handler read the delegate's record while it ran, so 1 means the metrics had already been
  // delivered.
  EXPECT_EQ(seen->metricsAtHandler, 1);
  EXPECT_FALSE(seen->error);
  // The delegate hears of no response or data for such a task.
  const auto r = delegate_->record(*task);
  EXPECT_EQ(r.events, (Events{"metrics"}));
}

TEST_F(DataTaskTest, CancelGivesCancelledWithOneMetricsAndOneCompletion) {
  auto task = session_->dataTask(request(url("/delay/5")));
  task->resume();
  task->cancel();
  // cancel returns at once with the task in canceling; the -999 error comes later through the
  // delegate.
  EXPECT_EQ(task->state(), URLSessionTaskState::canceling);
  ASSERT_TRUE(delegate_->waitForCompletion(*task));
  const auto r = delegate_->record(*task);
  EXPECT_EQ(r.errorCode(), -999);
  EXPECT_EQ(r.error->domain(), "NSURLErrorDomain");
  EXPECT_EQ(r.events, (Events{"metrics", "complete"}));
  EXPECT_EQ(r.metricsCount, 1);
  EXPECT_EQ(r.completionCount, 1);
  task->cancel();  // no effect once completed
  task->resume();
  EXPECT_EQ(task->state(), URLSessionTaskState::completed);

  // Cancelled before it ever started: completes the same way.
  auto never = session_->dataTask(request(url("/get")));
  never->cancel();
  ASSERT_TRUE(delegate_->waitForCompletion(*never));
  EXPECT_EQ(delegate_->record(*never).errorCode(), -999);
  EXPECT_EQ(delegate_->record(*never).events, (Events{"metrics", "complete"}));
}

TEST_F(DataTaskTest, ResponseAnswerHoldsTheBodyAndCancelFailsTheTask) {
  // The delegate records the response before it asks this hook, so response stays in the events
  // while no data follows.
  delegate_->onResponse = [](const URLResponse&) { return URLSessionResponseDisposition::cancel; };
  const auto r = run(session_->dataTask(request(url("/bytes/100"))));
  EXPECT_EQ(r.errorCode(), -999);
  EXPECT_EQ(r.events, (Events{"response", "metrics", "complete"}));
  EXPECT_TRUE(r.data.empty());
}

TEST_F(DataTaskTest, SuspendedTaskContinuesAfterResume) {
  // The 20 bytes are spread over a second, so more is still to come when the first chunk suspends
  // the task.
  auto task = session_->dataTask(request(url("/drip?numbytes=20&duration=1&delay=0")));
  delegate_->onData = [](URLSessionTask& t, const Bytes&) {
    // Only the first chunk suspends. Without the flag the next chunk after resume would suspend
    // the task again and it would never complete.
    static std::atomic<bool> once{false};
    if (!once.exchange(true)) t.suspend();
  };
  task->resume();
  ASSERT_TRUE(
      delegate_->waitFor(*task, [](const testing::TaskRecord& r) { return !r.data.empty(); }));
  // Needs a wait of its own: the delegate records the chunk before it calls onData, so the data
  // can be visible before suspend has been called.
  ASSERT_TRUE(
      pexamo::test::waitUntil([&] { return task->state() == URLSessionTaskState::suspended; }));
  task->resume();
  ASSERT_TRUE(delegate_->waitForCompletion(*task));
  const auto r = delegate_->record(*task);
  EXPECT_FALSE(r.error);
  // Exactly the number asked for, so the pause neither lost nor added bytes.
  EXPECT_EQ(r.data.size(), 20u);
}

TEST_F(DataTaskTest, CompressedBodiesArriveDecoded) {
  struct Case {
    std::string path, flag;
  };
  for (const Case& c :
       {Case{"/gzip", "gzipped"}, Case{"/deflate", "deflated"}, Case{"/brotli", "brotli"}}) {
    const auto r = run(session_->dataTask(request(url(c.path))));
    ASSERT_FALSE(r.error) << c.path;
    // Exceptions are off, so a body still compressed comes back as discarded and fails with its
    // path instead of throwing.
    const auto body = nlohmann::json::parse(r.text(), nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << c.path;
    EXPECT_EQ(body[c.flag], true) << c.path;
  }
  // The request's own Accept-Encoding is what goes out.
  auto r = request(url("/headers"));
  r.setValue("gzip", "Accept-Encoding");
  const auto echoed = nlohmann::json::parse(run(session_->dataTask(r)).text());
  EXPECT_EQ(echoed["headers"]["Accept-Encoding"], "gzip");
  EXPECT_FALSE(echoed["headers"].contains("Expect"));
}

TEST_F(DataTaskTest, RequestsWithoutABodySendNoContentTypeNorExpect) {
  auto session = URLSession::make(URLSessionConfiguration::ephemeral(), delegate_);
  // POST-like methods go through libcurl's form path, the others not; the
  // same handle serves them one after the other.
  for (const std::string method : {"POST", "GET", "PUT", "DELETE", "PATCH", "GET"}) {
    // GET comes twice, after POST and again at the end after PATCH, so a setting left over from a
    // method that can carry a body would show in its echo.
    auto r = request(url("/anything"));
    r.httpMethod = method;
    auto task = session->dataTask(r);
    task->resume();
    ASSERT_TRUE(delegate_->waitForCompletion(*task)) << method;
    const auto echoed = nlohmann::json::parse(delegate_->record(*task).text(), nullptr, false);
    ASSERT_FALSE(echoed.is_discarded()) << method;
    EXPECT_EQ(echoed["method"], method);
    EXPECT_FALSE(echoed["headers"].contains("Content-Type")) << method << echoed["headers"].dump();
    EXPECT_FALSE(echoed["headers"].contains("Expect")) << method << echoed["headers"].dump();
  }
  session->invalidateAndCancel();
}

TEST_F(DataTaskTest, ConfigurationHeadersAndCookies) {
  auto configuration = URLSessionConfiguration::ephemeral();
  configuration.httpAdditionalHeaders.set("X-Session", "s");
  configuration.httpAdditionalHeaders.set("X-Both", "session");
  auto session = URLSession::make(configuration, delegate_);
  auto r = request(url("/cookies/set?flavour=oat"));
  r.setValue("request", "X-Both");
  // onRedirect is empty, so the delegate lets the redirect go on and the record holds the body of
  // the last hop.
  auto first = session->dataTask(r);
  first->resume();
  ASSERT_TRUE(delegate_->waitForCompletion(*first));
  // The 302 to /cookies shows the cookie stored from the first hop.
  const auto cookies = nlohmann::json::parse(delegate_->record(*first).text());
  EXPECT_EQ(cookies["cookies"]["flavour"], "oat");
  // Same host as before, so the stored cookie applies. The task is made from a bare URL, which
  // leaves the session's headers as the only source of X-Session.
  auto headersTask = session->dataTask(r.url->resolving("/headers").value());
  headersTask->resume();
  ASSERT_TRUE(delegate_->waitForCompletion(*headersTask));
  const auto headers = nlohmann::json::parse(delegate_->record(*headersTask).text())["headers"];
  EXPECT_EQ(headers["X-Session"], "s");
  EXPECT_EQ(headers["Cookie"], "flavour=oat");
  // A request that refuses cookies sends none.
  auto noCookies = request(url("/headers"));
  noCookies.httpShouldHandleCookies = false;
  auto t = session->dataTask(noCookies);
  t->resume();
  ASSERT_TRUE(delegate_->waitForCompletion(*t));
  EXPECT_FALSE(nlohmann::json::parse(delegate_->record(*t).text())["headers"].contains("Cookie"));
  session->invalidateAndCancel();

  // A configuration that accepts no cookies stores none.
  auto refusing = URLSessionConfiguration::ephemeral();
  refusing.httpCookieAcceptPolicy = HTTPCookieAcceptPolicy::never;
  auto strict = URLSession::make(refusing, delegate_);
  auto set = strict->dataTask(request(url("/cookies/set?refused=1")));
  set->resume();
  ASSERT_TRUE(delegate_->waitForCompletion(*set));
  EXPECT_TRUE(refusing.httpCookieStorage->cookies().empty());
  strict->invalidateAndCancel();
}

TEST_F(DataTaskTest, IdleTimeoutAndRefusedConnection) {
  auto slow = request(url("/delay/4"));
  // One second without data, against a reply that takes four: the task ends with -1001, timed out.
  slow.timeoutInterval = 1;
  const auto timedOut = run(session_->dataTask(slow));
  EXPECT_EQ(timedOut.errorCode(), -1001);
  EXPECT_EQ(timedOut.metricsCount, 1);

  // Nothing is expected to listen on a port just picked as free, so the connection is refused,
  // -1004.
  const auto port = pexamo::test::pickFreePort();
  const auto refused =
      run(session_->dataTask(request("http://127.0.0.1:" + std::to_string(port) + "/")));
  EXPECT_EQ(refused.errorCode(), -1004);
  const auto* urlError = refused.error->as<URLError>();
  ASSERT_TRUE(urlError);
  ASSERT_TRUE(urlError->failingURL());
  EXPECT_EQ(urlError->failingURL()->port(), port);
}

TEST_F(DataTaskTest, ResourceTimeoutLimitsTheWholeTask) {
  auto configuration = URLSessionConfiguration::ephemeral();
  // Limits the whole transfer, not a gap in it: ten bytes over four seconds arrive about every 0.4
  // seconds, so the connection never idles for long, yet one second in all is too little.
  configuration.timeoutIntervalForResource = 1;
  auto session = URLSession::make(configuration, delegate_);
  auto task = session->dataTask(request(url("/drip?numbytes=10&duration=4&delay=0")));
  task->resume();
  ASSERT_TRUE(delegate_->waitForCompletion(*task));
  EXPECT_EQ(delegate_->record(*task).errorCode(), -1001);
  session->invalidateAndCancel();
}

TEST_F(DataTaskTest, BadRequestsFailAtResumeBeforeAnythingIsSent) {
  struct Case {
    std::string name;
    URLRequest request;
    int code;
  };
  auto injected = request(url("/headers"));
  // Sent as it stands, this value would end its line and add a header X-Injected to the request.
  injected.setValue("a\r\nX-Injected: 1", "X-Value");
  auto badMethod = request(url("/anything"));
  // Space, CR and LF cannot be part of a method; on the wire this one would be a whole request
  // line.
  badMethod.httpMethod = "GET /x HTTP/1.1\r\n";
  auto nulValue = request(url("/headers"));
  // The length 3 is needed: from the literal alone the string would stop at the NUL and hold just
  // the letter a.
  nulValue.setValue(std::string("a\0b", 3), "X-Nul");
  std::vector<Case> cases = {
      {"unsupported scheme", request("ftp://127.0.0.1/file"), -1002},
      {"relative URL", URLRequest(*URL::parse("/just/a/path")), -1000},
      {"no URL", URLRequest(), -1000},
      {"header injection", injected, -1000},
      {"method not a token", badMethod, -1000},
      {"NUL in a value", nulValue, -1000},
  };
  // Bad input is reported the way a network failure is, through the delegate after resume. The
  // absence of a response event and of any transaction shows that nothing was sent.
  for (auto& c : cases) {
    auto task = session_->dataTask(c.request);  // creation never fails
    const auto r = run(task);
    EXPECT_EQ(r.errorCode(), c.code) << c.name;
    EXPECT_EQ(r.events, (Events{"metrics", "complete"})) << c.name;
    EXPECT_TRUE(r.metrics && r.metrics->transactionMetrics.empty()) << c.name;
  }
}

TEST_F(DataTaskTest, TaskWithoutDelegateAndSessionInvalidation) {
  // No delegate, so the completion handler is the only callback that tells of the end.
  auto session = URLSession::make(URLSessionConfiguration::ephemeral());
  // Held by the handler: should the wait give up, the released session still
  // lets the task finish and calls the handler later.
  const auto done = std::make_shared<std::atomic<bool>>(false);
  auto task = session->dataTask(request(url("/get")), [done](auto, auto, auto error) {
    EXPECT_FALSE(error);
    *done = true;
  });
  task->resume();
  ASSERT_TRUE(pexamo::test::waitUntil([&] { return done->load(); }));

  // Invalidation is reported after the last completion.
  auto running = session_->dataTask(request(url("/delay/1")));
  // The task is started before the session is told to finish, so it is one of those allowed to run
  // to its end.
  running->resume();
  session_->finishTasksAndInvalidate();
  ASSERT_TRUE(delegate_->waitForInvalidation());
  const auto r = delegate_->record(*running);
  EXPECT_FALSE(r.error);
  // If invalidation had come first, the delegate would have added invalid-before-completion to
  // these events.
  EXPECT_EQ(r.events, (Events{"response", "data", "cache", "metrics", "complete"}));
  // Released once the invalidation call has returned.
  EXPECT_TRUE(pexamo::test::waitUntil([&] { return !session_->delegate(); }));
  // New tasks on an invalid session fail at resume.
  auto late = session_->dataTask(request(url("/get")));
  // The delegate has been released by now, so the task's own state and error are read instead of a
  // record.
  late->resume();
  ASSERT_TRUE(
      pexamo::test::waitUntil([&] { return late->state() == URLSessionTaskState::completed; }));
  EXPECT_EQ(late->error()->code(), -999);
}

TEST_F(DataTaskTest, InvalidateAndCancelCancelsRunningTasks) {
  auto running = session_->dataTask(request(url("/delay/5")));
  running->resume();
  // Unlike finishTasksAndInvalidate, this does not let the task finish: it ends with -999, and its
  // completion still comes before the invalidation call.
  session_->invalidateAndCancel();
  ASSERT_TRUE(delegate_->waitForInvalidation());
  const auto r = delegate_->record(*running);
  EXPECT_EQ(r.errorCode(), -999);
  EXPECT_EQ(r.completionCount, 1);
}

TEST_F(DataTaskTest, FreshCachedResponsesAreServedWithoutTheNetwork) {
  auto configuration = URLSessionConfiguration::ephemeral();
  auto session = URLSession::make(configuration, delegate_);
  // Like the fixture's run, but on the session of this test, so that all these requests share one
  // cache.
  auto runOn = [&](URLRequest r) {
    auto task = session->dataTask(std::move(r));
    task->resume();
    EXPECT_TRUE(delegate_->waitForCompletion(*task));
    return delegate_->record(*task);
  };
  using Fetch = URLSessionTaskTransactionMetrics::ResourceFetchType;
  // httpbin's /cache/60 marks its reply as fresh for 60 seconds, so the second request can be
  // answered from the cache.
  const auto first = runOn(request(url("/cache/60")));
  EXPECT_EQ(first.events, (Events{"response", "data", "cache", "metrics", "complete"}));
  EXPECT_EQ(first.metrics->transactionMetrics.at(0).resourceFetchType, Fetch::networkLoad);
  const auto second = runOn(request(url("/cache/60")));
  // No cache event this time: the reply came from the cache, so there is nothing new to store.
  EXPECT_EQ(second.events, (Events{"response", "data", "metrics", "complete"}));
  EXPECT_EQ(second.metrics->transactionMetrics.at(0).resourceFetchType, Fetch::localCache);
  EXPECT_EQ(second.data, first.data);
  EXPECT_EQ(second.status(), 200);

  auto reload = request(url("/cache/60"));
  reload.cachePolicy = URLRequestCachePolicy::reloadIgnoringLocalCacheData;
  EXPECT_EQ(runOn(reload).metrics->transactionMetrics.at(0).resourceFetchType, Fetch::networkLoad);
  auto offline = request(url("/cache/61"));
  // The URL /cache/61 has not been loaded before; with loading forbidden, the miss becomes error
  // -1008.
  offline.cachePolicy = URLRequestCachePolicy::returnCacheDataDontLoad;
  EXPECT_EQ(runOn(offline).errorCode(), -1008);
  session->invalidateAndCancel();
}

// Instrumentation hooks "resume" and "setState:" on the task class; the hooks
// see the old state and can change the request before its first send.
TEST_F(DataTaskTest, HooksOnResumeAndStateSeeTheTaskFirst) {
  // Static because the hooks stay on the class after this test ends; they must not refer to its
  // locals.
  static std::mutex mutex;
  static std::vector<std::pair<int, int>> transitions;  // old, new
  runtime::Class& cls = URLSessionTask::taskClass();
  static std::optional<runtime::Implementation> originalResume;
  static std::optional<runtime::Implementation> originalSetState;
  // Installs the hooks once per process. Replacing again would store the hook itself as the
  // original, and its call to the original would then never end.
  if (!originalResume) {
    originalResume = cls.replaceMethod(
        "resume", runtime::Implementation::make<void>(
                      std::function<void(runtime::Object&)>([](runtime::Object& o) {
                        auto& task = static_cast<URLSessionTask&>(o);
                        // Tasks of other tests pass through the same class, so only the one
                        // described as hooked is changed, and only while it is suspended.
                        if (task.taskDescription() == "hooked" &&
                            task.state() == URLSessionTaskState::suspended) {
                          auto r = task.currentRequest().value();
                          r.setValue("added-by-hook", "X-Trace");
                          task.setCurrentRequest(r);
                        }
                        (*originalResume->as<void>())(o);
                      })));
    originalSetState = cls.replaceMethod(
        "setState:",
        runtime::Implementation::make<void, int>(
            std::function<void(runtime::Object&, int)>([](runtime::Object& o, int state) {
              auto& task = static_cast<URLSessionTask&>(o);
              if (task.taskDescription() == "hooked") {
                // Held just for the list and released at the end of this block, before the
                // original setState runs.
                std::lock_guard lock(mutex);
                // The original has not run yet, so task.state() is still the old state.
                transitions.emplace_back(static_cast<int>(task.state()), state);
              }
              (*originalSetState->as<void, int>())(o, state);
            })));
  }
  auto task = session_->dataTask(request(url("/headers")));
  // Must precede run, as both hooks pick the task out by this description.
  task->setTaskDescription("hooked");
  const auto r = run(task);
  EXPECT_EQ(nlohmann::json::parse(r.text())["headers"]["X-Trace"], "added-by-hook");
  EXPECT_FALSE(task->setCurrentRequest(request(url("/get"))));  // sent already
  std::lock_guard lock(mutex);
  // Suspended is 1, running 0 and completed 3, so the two steps are suspended to running on resume
  // and running to completed at the end.
  EXPECT_EQ(transitions, (std::vector<std::pair<int, int>>{{1, 0}, {0, 3}}));
}

}  // namespace
}  // namespace platform
