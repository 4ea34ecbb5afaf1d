// The cURL text replayed by the shell against httpbin, and the request
// notifications and closure monitor on a real session.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "net/async/closure_event_monitor.h"
#include "net/core/request_notifications.h"
#include "tests/net/session/session_test_support.h"

namespace pneumatic::test {
namespace {

using platform::dispatch::Queue;

// The first test runs a request's cURL text in a shell and compares what the server echoes with
// what was asked for; the others follow the notifications a request posts and the events a closure
// monitor forwards. NotificationTest registers its observers before each test and records in
// names_ only the steps of the request stored in watched_. A test therefore sets watched_ right
// after creating its request, then waits for the number of names it expects. Where an extra step
// would be an error, settle runs before the final comparison.
class CURLReplayTest : public SessionTest {};

TEST_F(CURLReplayTest, TheShellSendsTheSameRequestAndRunsNothingFromItsValues) {
  const auto session = makeSession();
  pexamo::test::TempDir dir("pneumatic-curl");
  // Both substitutions would create a file if the shell expanded them. The quotes of both kinds
  // and the backslash test that the value stays one argument and arrives unchanged.
  const std::string evil = "$(touch made-by-dollar) `touch made-by-backtick` \"dq\" 'sq' \\ end";
  // The apostrophe in "it's" would end a single-quoted shell word, leaving the substitution after
  // it open to expansion if it were not escaped.
  const std::string body = "{\"note\":\"it's $(touch made-by-body) `x` \\\"q\\\"\"}";
  std::optional<std::string> text;
  bool done = false;
  session
      ->request(url("/anything/replay?a=1&b=two"), HTTPMethod::patch, std::nullopt,
                std::make_shared<const URLEncoding>(),
                HTTPHeaders{HTTPHeader::contentType("application/json"),
                            HTTPHeader::authorization("AuthToken secret-token"),
                            {"X-Evil", evil}},
                nullptr, [&](platform::URLRequest& r) { r.httpBody = bytesOf(body); })
      ->cURLDescription(Queue::main(), [&](const std::string& t) { text = t; })
      ->response([&](const auto&) { done = true; });
  ASSERT_TRUE(waitFor([&] { return text.has_value() && done; }));
  EXPECT_EQ(text->find("secret-token"), std::string::npos);
  // With a start position of 0, rfind can match only at the beginning, so this is a prefix test.
  // It also makes the substr(2) below valid.
  ASSERT_EQ(text->rfind("$ curl -v", 0), 0u);

  // The touch commands use relative names, so anything they made would land in this empty
  // directory.
  pexamo::test::CommandOptions options;
  options.workingDirectory = dir.path();
  // substr(2) drops the "$ " prompt and leaves "curl -v ...". The verbose output goes to stderr,
  // so stdout holds just the JSON reply.
  const auto run = pexamo::test::runCommand({"/bin/sh", "-c", text->substr(2)}, {}, options);
  ASSERT_EQ(run.exitCode, 0) << run.stderrText;
  const auto echoed = nlohmann::json::parse(run.stdoutText);
  EXPECT_EQ(echoed["method"], "PATCH");
  EXPECT_EQ(echoed["data"], body);
  EXPECT_EQ(echoed["args"]["b"], "two");
  EXPECT_EQ(echoed["headers"]["X-Evil"], evil);
  EXPECT_EQ(echoed["headers"]["Content-Type"], "application/json");
  // The text masks the credential, so the replay really sends three asterisks and the server
  // echoes them.
  EXPECT_EQ(echoed["headers"]["Authorization"], "***");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

class NotificationTest : public SessionTest {
 protected:
  void SetUp() override {
    for (const auto name :
         {RequestNotification::didResume, RequestNotification::didSuspend,
          RequestNotification::didCancel, RequestNotification::didFinish,
          RequestNotification::didResumeTask, RequestNotification::didSuspendTask,
          RequestNotification::didCancelTask, RequestNotification::didCompleteTask}) {
      observers_.push_back(platform::NotificationCenter::defaultCenter()->addObserver(
          std::string(name), [this](const platform::Notification& n) {
            // Other requests post under the same names, so only the watched one is recorded. While
            // watched_ is null nothing is, since a null request returns first.
            const auto request = requestFromNotification(n);
            if (!request || request != watched_) return;
            // names_ has no lock; it relies on the callbacks and the test's polling sharing the
            // main thread.
            EXPECT_TRUE(platform::dispatch::mainqueue::isMainThread());
            EXPECT_EQ(n.object, nullptr);
            // Keeps what follows the last dot: "a.b.didResume" gives "didResume". Without a dot,
            // npos + 1 wraps to 0 and the whole name is kept.
            names_.push_back(n.name.substr(n.name.rfind('.') + 1));
          }));
    }
  }
  // Runs a GET to its end, watched, and waits for its four notifications;
  // null when they do not come (the handler, which may still run then, holds
  // its flag itself).
  std::shared_ptr<DataRequest> runWatched(Session& session) {
    const auto done = std::make_shared<bool>(false);
    auto request = session.request(url("/get"));
    watched_ = request;
    request->response([done](const auto&) { *done = true; });
    // The count must be exactly four: a fifth name that arrived before the check would make the
    // wait time out. Order is left to the caller.
    if (!waitFor([&] { return *done && names_.size() == 4; })) return nullptr;
    return request;
  }

  // A strong reference, so a test that wants the request to go away has to clear it.
  std::shared_ptr<Request> watched_;
  std::vector<std::string> names_;
  // Declared last and so destroyed first, before the members that the callbacks use.
  std::vector<platform::NotificationObserver> observers_;
};

// With only one of the names observed, the others are not posted at all
// (nothing is built for them); the observed one still comes, once.
TEST_F(SessionTest, AnObserverOfOneRequestNotificationAloneGetsThatStep) {
  const auto center = platform::NotificationCenter::defaultCenter();
  std::shared_ptr<Request> watched;
  std::vector<std::string> seen;
  auto observer = center->addObserver(std::string(RequestNotification::didFinish),
                                      [&](const platform::Notification& n) {
                                        if (requestFromNotification(n) == watched)
                                          seen.push_back(n.name);
                                      });
  const auto session = makeSession();
  bool done = false;
  auto request = session->request(url("/get"));
  watched = request;
  request->response([&](const auto&) { done = true; });
  ASSERT_TRUE(waitFor([&] { return done && !seen.empty(); }));
  // Gives a second posting the chance to show up before the list is compared with a single entry.
  settle(*session);
  EXPECT_EQ(seen, std::vector<std::string>{std::string(RequestNotification::didFinish)});
}

TEST_F(NotificationTest, ARequestPostsItsStepsInOrderWithItselfAttached) {
  const auto session = makeSession();
  const auto request = runWatched(*session);
  ASSERT_TRUE(request);
  EXPECT_EQ(names_, (std::vector<std::string>{"didResume", "didResumeTask", "didCompleteTask",
                                              "didFinish"}));
}

TEST_F(NotificationTest, ACancelBeforeTheTaskPostsCancelAndFinishOnly) {
  SessionOptions options;
  // The request is never resumed, so didResume must be missing from the list.
  options.startRequestsImmediately = false;
  const auto session = makeSession(options);
  GatedAdapter gate;
  auto request =
      session->request(url("/get"), HTTPMethod::get, std::nullopt,
                       std::make_shared<const URLEncoding>(), std::nullopt, gate.adapter());
  watched_ = request;
  // Waiting until the adapter holds the request makes sure that the cancel comes before there is a
  // task.
  ASSERT_TRUE(waitFor([&] { return gate.waiting(); }));
  request->cancel();
  // The second cancel must add nothing; another didCancel would make three names.
  request->cancel();
  // The adapter answers only after the cancel. If that late answer still started a task, a task
  // step would appear in names_.
  gate.release();
  ASSERT_TRUE(waitFor([&] { return names_.size() == 2; }));
  settle(*session);
  EXPECT_EQ(names_, (std::vector<std::string>{"didCancel", "didFinish"}));
}

TEST_F(NotificationTest, OtherNotificationsUnderTheNamesCarryNoRequest) {
  const auto center = platform::NotificationCenter::defaultCenter();
  int seen = 0;
  auto observer = center->addObserver(std::string(RequestNotification::didResume),
                                      [&](const platform::Notification& n) {
                                        ++seen;
                                        EXPECT_EQ(requestFromNotification(n), nullptr);
                                      });
  // The three posts carry no user info, a number in place of text, and a well-formed identifier
  // that belongs to no request.
  center->post(std::string(RequestNotification::didResume));
  center->post(std::string(RequestNotification::didResume),
               platform::Value::dictionary({{std::string(kRequestNotificationKey), 42}}));
  center->post(std::string(RequestNotification::didResume),
               platform::Value::dictionary(
                   {{std::string(kRequestNotificationKey), UUID::random().uuidString()}}));
  // Checked without waiting, so post must have called the observer before returning. The count
  // also proves that the expectation inside the callback ran.
  EXPECT_EQ(seen, 3);
}

TEST_F(NotificationTest, OnlyTheExactIdentifierTextNamesALiveRequest) {
  const auto session = makeSession();
  auto request = runWatched(*session);
  ASSERT_TRUE(request);
  const auto text = request->id().uuidString();
  std::string lower = text;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Builds a notification without posting it, so the lookup is tested directly and no observer is
  // involved.
  const auto carrying = [](const std::string& key) {
    return platform::Notification(
        std::string(RequestNotification::didFinish),
        platform::Value::dictionary({{std::string(kRequestNotificationKey), key}}));
  };
  EXPECT_EQ(requestFromNotification(carrying(text)), request);
  EXPECT_EQ(requestFromNotification(carrying(lower)), nullptr);
  EXPECT_EQ(requestFromNotification(carrying(text + " ")), nullptr);
  // Gone with the request.
  const std::weak_ptr<Request> weak = request;
  // The fixture and the local each own the request, so both must let go. The session's side may
  // release it later, hence the wait on the weak pointer.
  watched_ = nullptr;
  request = nullptr;
  ASSERT_TRUE(waitFor([&] { return weak.expired(); }));
  EXPECT_EQ(requestFromNotification(carrying(text)), nullptr);
}

TEST_F(NotificationTest, AClosureMonitorHearsOnlyWhatItAsksForOnItsQueue) {
  const auto queue = Queue::makeSerial("test.closureMonitor");
  const auto closures = std::make_shared<ClosureEventMonitor>(queue);
  Notes heard;
  // Only this closure is set, so the request's other events must leave no note.
  closures->closures.requestDidFinish = [&](const std::shared_ptr<Request>& request) {
    heard.add(request->id().uuidString() + (queue->isCurrent() ? " on queue" : " elsewhere"));
  };
  SessionOptions options;
  options.eventMonitors.push_back(closures);
  const auto session = makeSession(options);
  bool done = false;
  auto request = session->request(url("/get"));
  request->response([&](const auto&) { done = true; });
  ASSERT_TRUE(waitFor([&] { return done && heard.size() == 1; }));
  settle(*session);
  // On a serial queue an empty sync returns after everything queued earlier has run, so a late
  // second event would already be in the list.
  queue->sync([] {});
  EXPECT_EQ(heard.get(), (std::vector<std::string>{request->id().uuidString() + " on queue"}));
}

}  // namespace
}  // namespace pneumatic::test
