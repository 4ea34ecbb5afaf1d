// DownloadRequest on its own, without a session: progress, the resume data
// it reports, cancelling before any task and the raw handler's response.
#include "net/requests/download_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/dispatch/dispatch.h"
#include "platform/urlsession/url_error.h"
#include "tests/support/wait.h"

namespace pneumatic {
namespace {

using platform::dispatch::Queue;

class DownloadRequestUnitTest : public ::testing::Test {
 protected:
  std::shared_ptr<DownloadRequest> make(
      DownloadRequest::Downloadable downloadable = DownloadRequest::Downloadable::request(
          platform::URLRequest(*platform::URL::parse("http://127.0.0.1:9/file")))) {
    return std::make_shared<DownloadRequest>(UUID::random(), std::move(downloadable), queue_,
                                             queue_, nullptr, nullptr,
                                             std::weak_ptr<RequestDelegate>());
  }
  // Lets what the request queued on its queue run.
  void settle() {
    for (int i = 0; i < 3; ++i) queue_->sync([] {});
  }

  platform::dispatch::QueuePtr queue_ = Queue::makeSerial("test.download.underlying");
};

TEST_F(DownloadRequestUnitTest, ProgressAfterAResumeCountsTheOffsetOnce) {
  const auto request = make();
  std::mutex mutex;
  std::vector<std::pair<std::int64_t, std::int64_t>> seen;
  const auto handlerQueue = Queue::makeSerial("test.download.progress");
  request->downloadProgress(handlerQueue, [&](const platform::Progress& progress) {
    std::lock_guard lock(mutex);
    seen.emplace_back(progress.completedUnitCount(), progress.totalUnitCount());
  });

  // The platform reports the resume offset as the first step, then each
  // write step's own count with the total size.
  request->updateDownloadProgress(1000, 5000);
  EXPECT_EQ(request->downloadProgress().completedUnitCount(), 1000);
  EXPECT_EQ(request->downloadProgress().totalUnitCount(), 5000);
  request->updateDownloadProgress(500, 5000);
  EXPECT_EQ(request->downloadProgress().completedUnitCount(), 1500);
  EXPECT_EQ(request->downloadProgress().totalUnitCount(), 5000);

  handlerQueue->sync([] {});
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 2u);
  // Each call reads the shared progress when it runs, so the last one is
  // certain; the first saw 1000 or, if it ran late, 1500.
  EXPECT_EQ(seen.back(), (std::pair<std::int64_t, std::int64_t>{1500, 5000}));
}

TEST_F(DownloadRequestUnitTest, ResumeDataComesFromTheCancelOrElseFromTheError) {
  const auto request = make();
  EXPECT_FALSE(request->resumeData());

  const Bytes carried{7, 8, 9};
  request->setError(PNError::sessionTaskFailed(
      platform::URLError(platform::URLError::Code::networkConnectionLost).withResumeData(carried)));
  EXPECT_EQ(request->resumeData(), carried);

  request->setError(PNError::explicitlyCancelled());
  EXPECT_FALSE(request->resumeData());
}

TEST_F(DownloadRequestUnitTest, DownloadableKeepsWhatTheDownloadStartsFrom) {
  const auto fromData = make(DownloadRequest::Downloadable::resumeData({1, 2}));
  EXPECT_EQ(fromData->downloadable().kind(), DownloadRequest::Downloadable::Kind::resumeData);
  EXPECT_EQ(*fromData->downloadable().data(), (Bytes{1, 2}));
  EXPECT_EQ(fromData->requestConvertible(), nullptr);
  // The resume data to start from is not the resume data the request holds.
  EXPECT_FALSE(fromData->resumeData());

  const auto fromRequest = make();
  EXPECT_EQ(fromRequest->downloadable().kind(), DownloadRequest::Downloadable::Kind::request);
  ASSERT_NE(fromRequest->requestConvertible(), nullptr);
  EXPECT_EQ(fromRequest->requestConvertible()->asURLRequest().url->absoluteString(),
            "http://127.0.0.1:9/file");
  EXPECT_EQ(fromRequest->downloadable().data(), nullptr);
}

TEST_F(DownloadRequestUnitTest, CancelWithoutATaskFinishesAndNeverCallsTheCompletion) {
  const auto request = make(DownloadRequest::Downloadable::resumeData({1, 2, 3}));
  // Shared with the handlers: a wait that gives up leaves them to run later.
  struct Seen {
    std::atomic<int> resumeDataCalls{0};
    std::atomic<int> responses{0};
    std::optional<DownloadResponse<std::optional<platform::URL>>> received;
    std::mutex mutex;
  };
  const auto seen = std::make_shared<Seen>();
  const auto completionQueue = Queue::makeSerial("test.download.completion");
  request->response(completionQueue,
                    [seen](const DownloadResponse<std::optional<platform::URL>>& response) {
                      std::lock_guard lock(seen->mutex);
                      seen->received = response;
                      ++seen->responses;
                    });

  request->cancelByProducingResumeData(
      [seen](const std::optional<Bytes>&) { ++seen->resumeDataCalls; });
  EXPECT_TRUE(request->isCancelled());
  // A second cancel of any kind changes nothing.
  request->cancelByProducingResumeData(
      [seen](const std::optional<Bytes>&) { ++seen->resumeDataCalls; });
  request->cancelProducingResumeData(true);
  request->cancel();

  ASSERT_TRUE(pexamo::test::waitUntil([&] { return seen->responses.load() == 1; },
                                      std::chrono::seconds(10)));
  settle();
  completionQueue->sync([] {});
  EXPECT_EQ(seen->resumeDataCalls.load(), 0);
  EXPECT_EQ(seen->responses.load(), 1);
  std::lock_guard lock(seen->mutex);
  const auto& received = seen->received;
  ASSERT_TRUE(received);
  ASSERT_TRUE(received->error());
  EXPECT_TRUE(received->error()->isExplicitlyCancelledError());
  EXPECT_FALSE(received->request);
  EXPECT_FALSE(received->fileURL);
  EXPECT_FALSE(received->resumeData);
  EXPECT_EQ(received->serializationDuration, 0);
  EXPECT_TRUE(request->tasks().empty());
}

}  // namespace

}  // namespace pneumatic
