// Download tasks against nginx: the finished file, cancel with resume data,
// resuming (continue on 206, restart when the file changed), bad resume data,
// and the one answer every cancel for resume data gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/urlsession/url_error.h"
#include "tests/platform/urlsession/recording_delegate.h"
#include "tests/support/fixtures.h"

namespace platform {
namespace {

using testing::RecordingDelegate;
using testing::request;
using Events = std::vector<std::string>;

class DownloadTaskTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nginx_ = pexamo::test::NginxServer::shared(); }
  void SetUp() override {
    delegate_ = std::make_shared<RecordingDelegate>();
    session_ = URLSession::make(URLSessionConfiguration::ephemeral(), delegate_);
  }
  void TearDown() override { session_->invalidateAndCancel(); }

  testing::TaskRecord run(const std::shared_ptr<URLSessionTask>& task) {
    task->resume();
    EXPECT_TRUE(delegate_->waitForCompletion(*task, std::chrono::seconds(30)));
    return delegate_->record(*task);
  }
  // Cancels for resume data. The answer goes to a promise the completion
  // holds itself: it comes even after a test that gave up waiting for it.
  static std::future<std::optional<Bytes>> cancelForResumeData(URLSessionDownloadTask& task) {
    const auto produced = std::make_shared<std::promise<std::optional<Bytes>>>();
    task.cancelByProducingResumeData(
        [produced](std::optional<Bytes> data) { produced->set_value(std::move(data)); });
    return produced->get_future();
  }
  static std::optional<Bytes> resumeDataOf(const testing::TaskRecord& r) {
    const auto* e = r.error ? r.error->as<URLError>() : nullptr;
    return e ? e->downloadTaskResumeData() : std::nullopt;
  }

  static inline std::shared_ptr<pexamo::test::NginxServer> nginx_;
  std::shared_ptr<RecordingDelegate> delegate_;
  std::shared_ptr<URLSession> session_;
};

TEST_F(DownloadTaskTest, FinishedFileIsPrivateAndRemovedAfterTheCallback) {
  const auto r = run(session_->downloadTask(request(nginx_->httpUrl("/large.bin"))));
  ASSERT_FALSE(r.error) << r.error->description();
  EXPECT_EQ(r.events, (Events{"write", "finished", "metrics", "complete"}));
  ASSERT_TRUE(r.downloadedFile);
  EXPECT_TRUE(*r.downloadedFile ==
              pexamo::test::deterministicBytes(nginx_->largeFileSize(),
                                               pexamo::test::NginxServer::kLargeFileSeed));
  EXPECT_EQ(r.downloadedFileMode, 0600u);
  EXPECT_FALSE(std::filesystem::exists(r.downloadedFilePath));
  EXPECT_EQ(r.bytesWritten, static_cast<std::int64_t>(nginx_->largeFileSize()));
  EXPECT_EQ(r.status(), 200);
}

TEST_F(DownloadTaskTest, CancelWithResumeDataThenResumeGivesTheWholeFile) {
  const std::string contents = nginx_->addRandomFile("resume-a.bin", 512 * 1024, 11);
  auto task = session_->downloadTask(request(nginx_->httpUrl("/slow/resume-a.bin")));
  task->resume();
  // Past the first burst, into the rate-limited part.
  ASSERT_TRUE(delegate_->waitFor(
      *task, [](const testing::TaskRecord& r) { return r.bytesWritten > 80 * 1024; }));
  auto future = cancelForResumeData(*task);
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto resumeData = future.get();
  ASSERT_TRUE(resumeData);
  ASSERT_TRUE(delegate_->waitForCompletion(*task));
  const auto cancelled = delegate_->record(*task);
  EXPECT_EQ(cancelled.errorCode(), -999);
  EXPECT_EQ(cancelled.events.back(), "complete");
  EXPECT_EQ(resumeDataOf(cancelled), resumeData);

  auto resumed = session_->downloadTaskWithResumeData(*resumeData);
  const auto r = run(resumed);
  ASSERT_FALSE(r.error) << r.error->description();
  EXPECT_GT(r.resumeOffset, 80 * 1024);
  EXPECT_EQ(r.events.front(), "resume:" + std::to_string(r.resumeOffset));
  EXPECT_EQ(r.status(), 206);
  ASSERT_TRUE(r.downloadedFile);
  EXPECT_TRUE(*r.downloadedFile == contents);
  EXPECT_EQ(resumed->originalRequest()->url->path(), "/slow/resume-a.bin");
}

TEST_F(DownloadTaskTest, FailedDownloadCarriesResumeDataInItsError) {
  const std::string contents = nginx_->addRandomFile("resume-c.bin", 512 * 1024, 15);
  auto configuration = URLSessionConfiguration::ephemeral();
  configuration.timeoutIntervalForResource = 1;  // ends the task in the slow part
  auto session = URLSession::make(configuration, delegate_);
  auto task = session->downloadTask(request(nginx_->httpUrl("/slow/resume-c.bin")));
  const auto failed = run(task);
  EXPECT_EQ(failed.errorCode(), -1001);
  const auto resumeData = resumeDataOf(failed);
  ASSERT_TRUE(resumeData);
  session->invalidateAndCancel();
  const auto r = run(session_->downloadTaskWithResumeData(*resumeData));
  ASSERT_FALSE(r.error) << r.error->description();
  EXPECT_GT(r.resumeOffset, 0);
  EXPECT_TRUE(r.downloadedFile && *r.downloadedFile == contents);
}

TEST_F(DownloadTaskTest, ChangedFileRestartsFromZero) {
  nginx_->addRandomFile("resume-b.bin", 512 * 1024, 12);
  auto task = session_->downloadTask(request(nginx_->httpUrl("/slow/resume-b.bin")));
  task->resume();
  ASSERT_TRUE(delegate_->waitFor(
      *task, [](const testing::TaskRecord& r) { return r.bytesWritten > 70 * 1024; }));
  const auto resumeData = cancelForResumeData(*task).get();
  ASSERT_TRUE(resumeData);
  // Another size gives another ETag, even within the same second.
  const std::string replaced = nginx_->addRandomFile("resume-b.bin", 100 * 1024, 13);
  const auto r = run(session_->downloadTaskWithResumeData(*resumeData));
  ASSERT_FALSE(r.error) << r.error->description();
  EXPECT_EQ(r.resumeOffset, 0);
  EXPECT_EQ(r.status(), 200);
  EXPECT_TRUE(r.downloadedFile && *r.downloadedFile == replaced);
}

TEST_F(DownloadTaskTest, BadResumeDataIsAClearError) {
  struct Case {
    std::string name;
    Bytes data;
  };
  const std::string foreign =
      R"({"format":"pexamo.download-resume","version":1,"url":"http://127.0.0.1/x",)"
      R"("headers":[],"bytesReceived":10,"etag":"\"e\"","file":"../../../etc/passwd"})";
  const std::string missing =
      R"({"format":"pexamo.download-resume","version":1,"url":"http://127.0.0.1/x",)"
      R"("headers":[],"bytesReceived":10,"etag":"\"e\"","file":"download-gone.partial"})";
  for (const Case& c :
       {Case{"garbage", Bytes{1, 2, 3, 4}}, Case{"other program's", Bytes{'<', 'p', '/', '>'}},
        Case{"path outside", Bytes(foreign.begin(), foreign.end())},
        Case{"missing file", Bytes(missing.begin(), missing.end())}}) {
    const auto r = run(session_->downloadTaskWithResumeData(c.data));
    ASSERT_TRUE(r.error) << c.name;
    const auto* e = r.error->as<URLError>();
    ASSERT_TRUE(e) << c.name;
    EXPECT_TRUE(e->detail() && !e->detail()->empty()) << c.name;
    EXPECT_TRUE(r.errorCode() == -1015 || r.errorCode() == -3001) << c.name << " " << r.errorCode();
    EXPECT_EQ(r.events, (Events{"metrics", "complete"})) << c.name;
  }
}

TEST_F(DownloadTaskTest, PlainCancelKeepsNothing) {
  nginx_->addRandomFile("cancel.bin", 512 * 1024, 14);
  auto task = session_->downloadTask(request(nginx_->httpUrl("/slow/cancel.bin")));
  task->resume();
  ASSERT_TRUE(
      delegate_->waitFor(*task, [](const testing::TaskRecord& r) { return r.bytesWritten > 0; }));
  task->cancel();
  ASSERT_TRUE(delegate_->waitForCompletion(*task));
  const auto r = delegate_->record(*task);
  EXPECT_EQ(r.errorCode(), -999);
  EXPECT_FALSE(resumeDataOf(r));
  EXPECT_EQ(r.metricsCount, 1);
  EXPECT_EQ(r.completionCount, 1);
}

// The answers to cancelByProducingResumeData calls, one slot per call: how
// often each was answered, with what, on which queue, and whether the task's
// completion had been delivered by then.
class ResumeDataAnswers {
 public:
  struct Answer {
    int count = 0;
    std::optional<Bytes> data;
    bool onDelegateQueue = false;
    bool afterCompletion = false;
  };

  ResumeDataAnswers(std::size_t calls, std::shared_ptr<URLSession> session,
                    std::shared_ptr<RecordingDelegate> delegate)
      : state_(std::make_shared<State>()), session_(std::move(session)) {
    state_->answers.resize(calls);
    state_->delegate = std::move(delegate);
  }

  // For call number `call`, on `task` of the session. Answers that come
  // after this object has gone are still counted, in its shared state.
  std::function<void(std::optional<Bytes>)> completion(std::size_t call,
                                                       std::shared_ptr<URLSessionTask> task) {
    return
        [state = state_, queue = session_->delegateQueue(), call, task](std::optional<Bytes> data) {
          const bool onQueue = queue->isCurrent();
          const bool completed = state->delegate->record(*task).completionCount > 0;
          std::lock_guard lock(state->mutex);
          Answer& a = state->answers[call];
          ++a.count;
          a.data = std::move(data);
          a.onDelegateQueue = onQueue;
          a.afterCompletion = completed;
          state->changed.notify_all();
        };
  }
  bool waitForAll(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] {
      return std::all_of(state_->answers.begin(), state_->answers.end(),
                         [](const Answer& a) { return a.count > 0; });
    });
  }
  // Once the delegate queue has run what was queued on it by now, and what
  // reached it a little later (a second answer would come with or soon after
  // the first).
  std::vector<Answer> settled() {
    session_->delegateQueue()->sync([] {});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    session_->delegateQueue()->sync([] {});
    std::lock_guard lock(state_->mutex);
    return state_->answers;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Answer> answers;
    std::shared_ptr<RecordingDelegate> delegate;
  };
  std::shared_ptr<State> state_;
  std::shared_ptr<URLSession> session_;
};

// A cancel for resume data that finds nothing left to cancel still gets its
// one answer, with no data, on the delegate queue: the task has completed
// (by itself or cancelled), is being cancelled, or its session was cancelled
// with it.
TEST_F(DownloadTaskTest, CancelForResumeDataWithNothingLeftToCancelAnswersOnceWithNoData) {
  nginx_->addRandomFile("nothing-left.bin", 512 * 1024, 16);
  const auto slow = [&] {
    auto task = session_->downloadTask(request(nginx_->httpUrl("/slow/nothing-left.bin")));
    task->resume();
    EXPECT_TRUE(
        delegate_->waitFor(*task, [](const testing::TaskRecord& r) { return r.bytesWritten > 0; }));
    return task;
  };
  struct Case {
    const char* name;
    std::function<std::shared_ptr<URLSessionDownloadTask>()> makeTask;
  };
  const Case cases[] = {
      {"completed",
       [&] {
         auto task = session_->downloadTask(request(nginx_->httpUrl("/nothing-left.bin")));
         EXPECT_FALSE(run(task).error);
         return task;
       }},
      {"completed by a cancel",
       [&] {
         auto task = slow();
         task->cancel();
         EXPECT_TRUE(delegate_->waitForCompletion(*task));
         return task;
       }},
      {"being cancelled",
       [&] {
         auto task = slow();
         task->cancel();
         return task;
       }},
      {"session cancelled",
       [&] {
         auto task = slow();
         session_->invalidateAndCancel();
         return task;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto task = c.makeTask();
    ASSERT_TRUE(task);
    ResumeDataAnswers answers(1, session_, delegate_);
    task->cancelByProducingResumeData(answers.completion(0, task));
    EXPECT_TRUE(answers.waitForAll(std::chrono::seconds(1)));
    EXPECT_TRUE(delegate_->waitForCompletion(*task));
    const auto answer = answers.settled().front();
    EXPECT_EQ(answer.count, 1);
    EXPECT_FALSE(answer.data);
    EXPECT_TRUE(answer.onDelegateQueue);
    const auto r = delegate_->record(*task);
    EXPECT_EQ(r.completionCount, 1);
    EXPECT_EQ(task->state(), URLSessionTaskState::completed);
    if (session_->isInvalidated()) {
      session_ = URLSession::make(URLSessionConfiguration::ephemeral(), delegate_);
    }
  }
}

// A cancel for resume data right after the task's resume can reach the
// transfer thread while the task's start is being run there: it is answered
// once all the same, and ahead of the task's completion, as when the
// transfer was under way.
TEST_F(DownloadTaskTest, CancelForResumeDataRightAfterResumeIsAnsweredBeforeTheCompletion) {
  constexpr std::size_t kTasks = 200;
  nginx_->addRandomFile("just-resumed.bin", 512 * 1024, 18);
  ResumeDataAnswers answers(kTasks, session_, delegate_);
  std::vector<std::shared_ptr<URLSessionDownloadTask>> tasks;
  for (std::size_t i = 0; i < kTasks; ++i) {
    auto task = session_->downloadTask(request(nginx_->httpUrl("/slow/just-resumed.bin")));
    tasks.push_back(task);
    task->resume();
    // Up to a fraction of a millisecond: around the time the transfer
    // thread takes to wake up and begin the task.
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::microseconds(i % 20 * 10)) {
    }
    task->cancelByProducingResumeData(answers.completion(i, task));
    ASSERT_TRUE(delegate_->waitForCompletion(*task)) << i;
  }
  EXPECT_TRUE(answers.waitForAll(std::chrono::seconds(10)));
  const auto settled = answers.settled();
  for (std::size_t i = 0; i < kTasks; ++i) {
    SCOPED_TRACE(i);
    const auto& a = settled[i];
    const auto r = delegate_->record(*tasks[i]);
    EXPECT_EQ(a.count, 1);
    EXPECT_TRUE(a.onDelegateQueue);
    EXPECT_FALSE(a.afterCompletion);
    EXPECT_EQ(r.completionCount, 1);
    EXPECT_EQ(r.errorCode(), -999);
    EXPECT_EQ(resumeDataOf(r), a.data);
  }
}

// Cancels for resume data sent as a small transfer ends, some before, some
// after: each is answered exactly once, on the delegate queue; with resume
// data only when the cancel stopped the transfer (and then before the task's
// completion, which carries the same data).
TEST_F(DownloadTaskTest, CancelsForResumeDataRacingTheEndOfATransferAreEachAnsweredOnce) {
  constexpr std::size_t kCalls = 300;
  constexpr std::size_t kSize = 64 * 1024;
  nginx_->addRandomFile("race.bin", kSize, 17);
  const auto url = nginx_->httpUrl("/race.bin");
  using Clock = std::chrono::steady_clock;
  // How long the body takes to arrive here, so that the cancels spread over
  // the transfer's end whatever the build and the load.
  std::vector<Clock::duration> durations;
  for (int i = 0; i < 5; ++i) {
    auto task = session_->downloadTask(request(url));
    const auto start = Clock::now();
    task->resume();
    while (task->countOfBytesReceived() < static_cast<std::int64_t>(kSize) &&
           Clock::now() - start < std::chrono::seconds(10)) {
    }
    durations.push_back(Clock::now() - start);
    ASSERT_TRUE(delegate_->waitForCompletion(*task));
    ASSERT_FALSE(delegate_->record(*task).error);
  }
  std::sort(durations.begin(), durations.end());
  const auto whole = durations[durations.size() / 2];

  ResumeDataAnswers answers(kCalls, session_, delegate_);
  std::vector<std::shared_ptr<URLSessionDownloadTask>> tasks;
  for (std::size_t i = 0; i < kCalls; ++i) {
    auto task = session_->downloadTask(request(url));
    tasks.push_back(task);
    // From the start to twice as long as the body takes.
    const auto delay = whole * static_cast<long>(i % 30) / 15;
    const auto start = Clock::now();
    task->resume();
    while (Clock::now() - start < delay) {
    }
    task->cancelByProducingResumeData(answers.completion(i, task));
    ASSERT_TRUE(delegate_->waitForCompletion(*task)) << i;
  }
  const bool allAnswered = answers.waitForAll(std::chrono::seconds(10));
  const auto settled = answers.settled();
  std::size_t answered = 0;
  std::size_t withData = 0;
  std::size_t completedFirst = 0;
  for (std::size_t i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    const auto& a = settled[i];
    const auto r = delegate_->record(*tasks[i]);
    EXPECT_EQ(r.completionCount, 1);
    if (!r.error) ++completedFirst;
    EXPECT_LE(a.count, 1);
    if (a.count == 0) continue;
    ++answered;
    EXPECT_TRUE(a.onDelegateQueue);
    if (a.data) {
      ++withData;
      EXPECT_EQ(r.errorCode(), -999);
      EXPECT_EQ(resumeDataOf(r), a.data);
      EXPECT_FALSE(a.afterCompletion);
    }
    if (!r.error) {
      EXPECT_FALSE(a.data);
    }
  }
  std::cout << answered << " of " << kCalls << " cancels answered (" << withData
            << " with resume data); " << completedFirst
            << " tasks completed before their cancel took effect\n";
  EXPECT_TRUE(allAnswered);
  EXPECT_EQ(answered, kCalls);
}

}  // namespace
}  // namespace platform
