// Download tasks against nginx: the finished file, cancel with resume data,
// resuming (continue on 206, restart when the file changed), and bad resume
// data.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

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
  std::promise<std::optional<Bytes>> produced;
  task->cancelByProducingResumeData(
      [&](std::optional<Bytes> data) { produced.set_value(std::move(data)); });
  auto future = produced.get_future();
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
  std::promise<std::optional<Bytes>> produced;
  task->cancelByProducingResumeData(
      [&](std::optional<Bytes> data) { produced.set_value(std::move(data)); });
  const auto resumeData = produced.get_future().get();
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

}  // namespace
}  // namespace platform
