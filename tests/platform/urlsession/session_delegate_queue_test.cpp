// The delegate's answers arriving late (after the transfer ended), delegate
// operation queues, and process exit with a transfer in flight.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "platform/foundation/operation_queue.h"
#include "platform/urlsession/url_error.h"
#include "tests/platform/urlsession/recording_delegate.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/fixtures.h"

namespace platform {
namespace {

using testing::RecordingDelegate;
using testing::request;
using Events = std::vector<std::string>;

// Keeps the response question open until the test answers it.
struct LateAnswerDelegate : RecordingDelegate {
  std::mutex mutex;
  std::function<void(URLSessionResponseDisposition)> pending;
  void didReceiveResponse(URLSession&, URLSessionDataTask& task,
                          std::shared_ptr<const URLResponse> response,
                          std::function<void(URLSessionResponseDisposition)> completion) override {
    update(task, "response", [&](testing::TaskRecord& r) { r.response = response; });
    std::lock_guard lock(mutex);
    pending = std::move(completion);
  }
  bool answer(URLSessionResponseDisposition disposition) {
    std::function<void(URLSessionResponseDisposition)> completion;
    {
      std::lock_guard lock(mutex);
      completion = std::move(pending);
    }
    if (!completion) return false;
    pexamo::test::joinWithin(std::thread(
        [completion, disposition] { completion(disposition); }));  // from another thread
    return true;
  }
};

class DelegateQueueTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nginx_ = pexamo::test::NginxServer::shared(); }
  static inline std::shared_ptr<pexamo::test::NginxServer> nginx_;
};

TEST_F(DelegateQueueTest, LateAnswersDeliverBodyOrCancelAfterTheTransferEnded) {
  const std::string body = nginx_->addRandomFile("late.bin", 100 * 1024, 21);
  for (const auto disposition :
       {URLSessionResponseDisposition::allow, URLSessionResponseDisposition::cancel}) {
    auto delegate = std::make_shared<LateAnswerDelegate>();
    auto configuration = URLSessionConfiguration::ephemeral();
    configuration.urlCache = nullptr;
    auto session = URLSession::make(configuration, delegate);
    auto task = session->dataTask(request(nginx_->httpUrl("/late.bin")));
    task->resume();
    ASSERT_TRUE(pexamo::test::waitUntil([&] {
      std::lock_guard lock(delegate->mutex);
      return static_cast<bool>(delegate->pending);
    }));
    // Whether or not the body has arrived meanwhile, none of it reached the
    // delegate before the answer.
    EXPECT_EQ(delegate->record(*task).events, (Events{"response"}));
    ASSERT_TRUE(delegate->answer(disposition));
    ASSERT_TRUE(delegate->waitForCompletion(*task));
    const auto r = delegate->record(*task);
    if (disposition == URLSessionResponseDisposition::allow) {
      EXPECT_EQ(r.events, (Events{"response", "data", "metrics", "complete"}));
      EXPECT_FALSE(r.error);
      EXPECT_TRUE(r.text() == body);
    } else {
      EXPECT_EQ(r.events, (Events{"response", "metrics", "complete"}));
      EXPECT_EQ(r.errorCode(), -999);
      // The cancellation names the request's URL, however late it was made.
      const auto* error = r.error ? r.error->as<URLError>() : nullptr;
      ASSERT_TRUE(error && error->failingURL());
      EXPECT_EQ(error->failingURL()->absoluteString(), nginx_->httpUrl("/late.bin"));
    }
    EXPECT_EQ(r.metricsCount, 1);
    EXPECT_EQ(r.completionCount, 1);
    EXPECT_FALSE(delegate->answer(URLSessionResponseDisposition::allow));  // answered once only
    session->invalidateAndCancel();
  }
}

TEST_F(DelegateQueueTest, CallbacksRunOnTheOperationQueuesUnderlyingQueue) {
  auto root = dispatch::Queue::makeSerial("test.root");
  auto operations = OperationQueue::make("test.root.sessionDelegate");
  operations->setMaxConcurrentOperationCount(1);
  operations->setUnderlyingQueue(root);
  struct CheckingDelegate : RecordingDelegate {
    dispatch::QueuePtr root;
    std::atomic<int> offQueue{0};
    void didFinishCollectingMetrics(URLSession& s, URLSessionTask& t,
                                    const URLSessionTaskMetrics& m) override {
      if (!root->isCurrent()) ++offQueue;
      RecordingDelegate::didFinishCollectingMetrics(s, t, m);
    }
    void didReceiveData(URLSession& s, URLSessionDataTask& t, const Bytes& d) override {
      if (!root->isCurrent()) ++offQueue;
      RecordingDelegate::didReceiveData(s, t, d);
    }
  };
  auto delegate = std::make_shared<CheckingDelegate>();
  delegate->root = root;
  auto session = URLSession::make(URLSessionConfiguration::ephemeral(), delegate, operations);
  EXPECT_EQ(session->delegateOperationQueue(), operations);
  EXPECT_EQ(session->delegateQueue(), root);
  auto task = session->dataTask(request(nginx_->httpUrl("/headers")));
  task->resume();
  ASSERT_TRUE(delegate->waitForCompletion(*task));
  EXPECT_EQ(delegate->offQueue.load(), 0);
  session->invalidateAndCancel();
}

// What the scenario exits with: a child that ran no test exits with 0.
constexpr int kExitScenarioCode = 42;

// Run in a child process of its own (a fresh image, so that no state of the
// parent's threads is inherited): the process-wide session and one of our
// own, both busy, when the process exits.
TEST_F(DelegateQueueTest, ExitChildScenario) {
  const char* url = std::getenv("PEXAMO_URLSESSION_EXIT_URL");
  const char* httpsUrl = std::getenv("PEXAMO_URLSESSION_EXIT_HTTPS_URL");
  if (!url || !httpsUrl)
    GTEST_SKIP() << "runs only as the child of ProcessExitsCleanlyWithTransfersInFlight";
  URLSession::shared()->dataTask(*URL::parse(url))->resume();
  auto own =
      URLSession::make(URLSessionConfiguration::ephemeral(), std::make_shared<RecordingDelegate>());
  own->dataTask(*URL::parse(httpsUrl))->resume();
  own->downloadTask(*URL::parse(url))->resume();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::exit(kExitScenarioCode);
}

TEST_F(DelegateQueueTest, ProcessExitsCleanlyWithTransfersInFlight) {
  const std::string url = nginx_->httpUrl("/slow/large.bin");
  const std::string httpsUrl = nginx_->httpsUrl("/slow/large.bin");
  // The child exits after 300 ms; an exit that waits for its transfers would
  // leave it hanging, and at the command's limit its stacks show where.
  const auto end = pexamo::test::runCommand(
      {"/proc/self/exe", "--gtest_filter=DelegateQueueTest.ExitChildScenario"}, {},
      {.environment = {{"PEXAMO_URLSESSION_EXIT_URL", url},
                       {"PEXAMO_URLSESSION_EXIT_HTTPS_URL", httpsUrl}}});
  EXPECT_EQ(end.exitCode, kExitScenarioCode) << end.stdoutText << end.stderrText;
}

}  // namespace
}  // namespace platform
