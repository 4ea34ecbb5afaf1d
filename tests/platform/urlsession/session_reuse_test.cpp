// What one session's transfers share for speed must not leak between them:
// reused easy handles start from libcurl's defaults, reused body buffers never
// hand one chunk's bytes to another, and a transfer thread that has parked
// still picks up the next request.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/urlsession/url_error_codes.h"
#include "tests/platform/urlsession/recording_delegate.h"
#include "tests/support/fixtures.h"

namespace platform {
namespace {

using testing::RecordingDelegate;

class SessionReuseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    httpbin_ = pexamo::test::HttpbinServer::shared();
    nginx_ = pexamo::test::NginxServer::shared();
  }
  void SetUp() override {
    delegate_ = std::make_shared<RecordingDelegate>();
    auto configuration = URLSessionConfiguration::ephemeral();
    configuration.urlCache = nullptr;
    session_ = URLSession::make(configuration, delegate_);
  }
  void TearDown() override { session_->invalidateAndCancel(); }

  testing::TaskRecord run(const URLRequest& request) {
    auto task = session_->dataTask(request);
    task->resume();
    EXPECT_TRUE(delegate_->waitForCompletion(*task));
    return delegate_->record(*task);
  }

  static inline std::shared_ptr<pexamo::test::HttpbinServer> httpbin_;
  static inline std::shared_ptr<pexamo::test::NginxServer> nginx_;
  std::shared_ptr<RecordingDelegate> delegate_;
  std::shared_ptr<URLSession> session_;
};

// Each request follows one that set options the next must not inherit (a
// method, a body, header fields); all of them go over one connection and,
// one after another, through the same reused easy handles.
TEST_F(SessionReuseTest, RequestsOnReusedHandlesCarryNothingOver) {
  struct Case {
    const char* method;
    std::optional<std::string> body;
    std::optional<std::pair<std::string, std::string>> header;
  };
  const std::vector<Case> cases = {
      {"POST", "first body", std::pair<std::string, std::string>{"X-First", "1"}},
      {"GET", std::nullopt, std::nullopt},
      {"HEAD", std::nullopt, std::pair<std::string, std::string>{"X-Second", "2"}},
      {"GET", std::nullopt, std::nullopt},
      {"PUT", "third", std::nullopt},
      {"DELETE", std::nullopt, std::nullopt},
      {"GET", std::nullopt, std::nullopt},
      // Plain GETs one after another: the handle keeps its options, and
      // still nothing of the last request's own shows.
      {"GET", std::nullopt, std::pair<std::string, std::string>{"X-Third", "3"}},
      {"GET", std::nullopt, std::nullopt},
      {"POST", "fourth", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    URLRequest request(*URL::parse(httpbin_->url("/anything")));
    request.httpMethod = c.method;
    if (c.body) {
      request.httpBody = Bytes(c.body->begin(), c.body->end());
      request.setValue("text/plain", "Content-Type");
    }
    if (c.header) request.setValue(c.header->second, c.header->first);
    const auto r = run(request);
    ASSERT_FALSE(r.error);
    ASSERT_EQ(r.status(), 200);
    if (std::string(c.method) == "HEAD") {
      EXPECT_TRUE(r.data.empty());
      continue;
    }
    // A GET after a HEAD still has its body; nothing of an earlier request shows.
    ASSERT_FALSE(r.data.empty());
    const auto echo = nlohmann::json::parse(r.text());
    EXPECT_EQ(echo["method"], c.method);
    EXPECT_EQ(echo["data"], c.body.value_or(""));
    const auto& headers = echo["headers"];
    for (const char* name : {"X-First", "X-Second", "X-Third"})
      EXPECT_EQ(headers.contains(name), c.header && c.header->first == name) << name;
    if (!c.body) {
      EXPECT_FALSE(headers.contains("Content-Type"));
      EXPECT_FALSE(headers.contains("Content-Length") && headers["Content-Length"] != "0");
    }
  }
}

// What follows '#' names a part of the resource for the client only: it never
// goes on the wire, on a fresh easy handle or on one kept from a plain GET.
TEST_F(SessionReuseTest, AFragmentNeverGoesOnTheWire) {
  for (const char* path : {"/anything?x=1#part", "/anything?x=1#part", "/anything?x=1"}) {
    SCOPED_TRACE(path);
    const auto r = run(URLRequest(*URL::parse(httpbin_->url(path))));
    ASSERT_FALSE(r.error);
    ASSERT_EQ(r.status(), 200);
    const auto echo = nlohmann::json::parse(r.text());
    EXPECT_EQ(echo["url"], httpbin_->url("/anything?x=1"));
    EXPECT_EQ(echo["args"]["x"], "1");
  }
}

// A body of many reads arrives byte for byte and in order, while delivered
// chunk buffers are refilled with later reads; a slow delegate makes chunks
// pile up and be reused while others are still queued.
TEST_F(SessionReuseTest, LargeBodiesArriveIntactThroughReusedChunkBuffers) {
  const std::string expected = pexamo::test::deterministicBytes(
      nginx_->largeFileSize(), pexamo::test::NginxServer::kLargeFileSeed);
  for (const bool slowDelegate : {false, true}) {
    SCOPED_TRACE(slowDelegate ? "slow delegate" : "fast delegate");
    int calls = 0;
    delegate_->onData = [&](URLSessionTask&, const Bytes&) {
      if (slowDelegate && ++calls % 8 == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    const auto r = run(URLRequest(*URL::parse(nginx_->httpUrl("/large.bin"))));
    ASSERT_FALSE(r.error);
    ASSERT_EQ(r.data.size(), expected.size());
    EXPECT_TRUE(std::equal(r.data.begin(), r.data.end(),
                           reinterpret_cast<const std::uint8_t*>(expected.data())));
  }
}

// After a pause longer than the transfer thread watches for work, it has
// parked in its poll; a new request must wake it.
TEST_F(SessionReuseTest, RequestAfterTheTransferThreadParkedStillRuns) {
  const URLRequest request(*URL::parse(httpbin_->url("/get")));
  ASSERT_EQ(run(request).status(), 200);
  for (const auto pause : {std::chrono::milliseconds(5), std::chrono::milliseconds(50)}) {
    std::this_thread::sleep_for(pause);
    const auto r = run(request);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.status(), 200);
  }
}

// An uncached session that keeps at most `connections` connections per host.
std::shared_ptr<URLSession> limitedSession(int connections,
                                           std::shared_ptr<RecordingDelegate> delegate) {
  auto configuration = URLSessionConfiguration::ephemeral();
  configuration.urlCache = nullptr;
  configuration.httpMaximumConnectionsPerHost = connections;
  return URLSession::make(configuration, std::move(delegate));
}

// More requests to one host than the session allows connections: the excess
// waits for a connection instead of opening one, and every request ends.
TEST(SessionConnectionLimitTest, ABurstToOneHostStaysWithinTheConnectionLimit) {
  pexamo::test::NginxOptions options;
  // Slow enough that the requests overlap; answers with the connection's
  // serial number.
  options.extraServerDirectives =
      "    location = /connection { echo_sleep 0.05; echo -n $connection; }";
  const pexamo::test::NginxServer nginx(options);
  auto delegate = std::make_shared<RecordingDelegate>();
  const auto session = limitedSession(2, delegate);
  const URLRequest request(*URL::parse(nginx.httpUrl("/connection")));
  std::vector<std::shared_ptr<URLSessionDataTask>> tasks;
  for (int i = 0; i < 12; ++i) {
    tasks.push_back(session->dataTask(request));
    tasks.back()->resume();
  }
  std::set<std::string> connections;
  for (const auto& task : tasks) {
    ASSERT_TRUE(delegate->waitForCompletion(*task));
    const auto record = delegate->record(*task);
    EXPECT_FALSE(record.error);
    EXPECT_EQ(record.status(), 200);
    connections.insert(record.text());
  }
  EXPECT_LE(connections.size(), 2u);
  EXPECT_FALSE(connections.contains(""));
  session->invalidateAndCancel();
}

// Beyond the limit, tasks wait for a slot without taking an easy handle: the
// line keeps its order, and a task that leaves it (cancelled while waiting)
// reports one metrics record and one completion and frees nobody's slot.
TEST(SessionConnectionLimitTest, WaitingTasksKeepTheirOrderAndCanBeCancelled) {
  pexamo::test::NginxOptions options;
  // Answers with the time the answer was written, after a pause.
  options.extraServerDirectives = "    location = /stamp { echo_sleep 0.1; echo -n $msec; }";
  const pexamo::test::NginxServer nginx(options);
  auto delegate = std::make_shared<RecordingDelegate>();
  const auto session = limitedSession(1, delegate);
  const URLRequest request(*URL::parse(nginx.httpUrl("/stamp")));
  std::vector<std::shared_ptr<URLSessionDataTask>> tasks;
  for (int i = 0; i < 5; ++i) {
    tasks.push_back(session->dataTask(request));
    tasks.back()->resume();
  }
  // The first one holds the only slot for a tenth of a second: by now the
  // third has most likely reached the line (were it cancelled before, it
  // would end without a transaction).
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  tasks[2]->cancel();
  double previous = 0;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(delegate->waitForCompletion(*tasks[i]));
    const auto record = delegate->record(*tasks[i]);
    EXPECT_EQ(record.completionCount, 1);
    EXPECT_EQ(record.metricsCount, 1);
    ASSERT_TRUE(record.metrics);
    if (i == 2) {
      EXPECT_EQ(record.errorCode(), static_cast<int>(URLErrorCode::cancelled));
      EXPECT_LE(record.metrics->transactionMetrics.size(), 1u);
      for (const auto& transaction : record.metrics->transactionMetrics)
        EXPECT_FALSE(transaction.response);
      continue;
    }
    ASSERT_EQ(record.metrics->transactionMetrics.size(), 1u);
    ASSERT_FALSE(record.error) << record.error->description();
    EXPECT_EQ(record.status(), 200);
    const double stamp = std::stod(record.text());
    EXPECT_GT(stamp, previous) << "answered out of the order the tasks were resumed in";
    previous = stamp;
  }
  session->invalidateAndCancel();
}

}  // namespace
}  // namespace platform
