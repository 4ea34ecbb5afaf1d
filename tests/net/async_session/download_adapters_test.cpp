// Awaitable download tasks and the download-response publisher against
// httpbin: values read from the downloaded file, the file URL, cancellation
// without resume data, and publishing only on demand.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "net/async/download_response_publisher.h"
#include "net/async/download_task.h"
#include "tests/net/async_session/async_test_support.h"

namespace pneumatic::test {
namespace {

namespace fs = std::filesystem;
using reactive::Demand;
using reactive::Never;

// Sends each download to a numbered file in the test's temporary directory and reads the outcome
// through a serializing task or a publisher. The download() helper makes the session on first use
// and the fixture keeps it, so all downloads of a test share one. A task made from the request
// starts it without further calls, whereas a publisher leaves it untouched until a subscriber asks
// for a value. Cancelling, by whichever route, must leave no resume data where that is checked.
class DownloadAdaptersTest : public AsyncSessionTest {
 protected:
  // Downloads into the test's own directory, under a fresh name each time.
  std::shared_ptr<DownloadRequest> download(std::string_view path) {
    // The counter goes up before use, so the first call writes download-1 and the next download-2;
    // two downloads of the same path never share a file.
    const fs::path target = dir_ / ("download-" + std::to_string(++count_));
    if (!session_) session_ = makeSession();
    return session_->download(
        url(path), HTTPMethod::get, std::nullopt, std::make_shared<const URLEncoding>(),
        std::nullopt, nullptr, nullptr,
        [target](const platform::URL&, const platform::HTTPURLResponse&) {
          // Runs only once there is a response, long after download() has returned, which is why
          // the target path is captured by value.
          return DownloadDestinationResult{platform::URL::fileURL(target), {}};
        });
  }

  std::shared_ptr<Session> session_;
  pexamo::test::TempDir dir_{"pexamo-async-download"};
  int count_ = 0;
};

TEST_F(DownloadAdaptersTest, ValuesAreReadFromTheDownloadedFile) {
  const auto reply = finish(serializingDecodable<GetReply>(download("/get")).value());
  EXPECT_EQ(reply.url, url("/get"));
  // Here and on the next line the same path is fetched twice, into two files, and read back as
  // bytes and then as text.
  EXPECT_EQ(textOf(finish(serializingData(download("/base64/ZmlsZWQ=")).value())), "filed");
  EXPECT_EQ(finish(serializingString(download("/base64/ZmlsZWQ=")).value()), "filed");

  const auto fileURL = finish(serializingDownloadedFileURL(download("/bytes/321")).value());
  // The URL must point into the directory chosen by the destination closure, not at a temporary
  // file of the transfer.
  EXPECT_EQ(fs::path(fileURL.path()).parent_path(), dir_.path());
  EXPECT_EQ(fs::file_size(fileURL.path()), 321u);
}

TEST_F(DownloadAdaptersTest, CancelEndsTheDownloadWithoutResumeData) {
  for (const bool automatic : {false, true}) {
    SCOPED_TRACE(automatic);
    // The body is spread over five seconds, so the download is still running when it is cancelled.
    const auto task =
        serializingDownloadedFileURL(download("/drip?numbytes=100&duration=5&delay=0"), automatic);
    ASSERT_TRUE(waitFor([&] { return task.request()->task() != nullptr; }));
    task.cancel();
    const auto response = finish(task.response());
    ASSERT_TRUE(response.error());
    EXPECT_TRUE(response.error()->isExplicitlyCancelledError()) << response.error()->description();
    // Checked on both the response and the request, since each exposes resume data of its own.
    EXPECT_FALSE(response.resumeData);
    EXPECT_FALSE(task.request()->resumeData());
  }
}

TEST_F(DownloadAdaptersTest, CancellingTheAwaiterCancelsTheDownloadWhenAutomatic) {
  const auto task = serializingData(download("/delay/5"), true);
  auto awaiter = platform::spawn([task]() -> platform::Task<DownloadResponse<SharedBytes>> {
    const auto response = task.response();
    co_return co_await response;
  });
  // Cancelling waits for the session task, so that it hits a started download and not one still
  // being set up.
  ASSERT_TRUE(waitFor([&] { return task.request()->task() != nullptr; }));
  awaiter.cancel();
  const auto response = finish(awaiter);
  ASSERT_TRUE(response.error());
  EXPECT_TRUE(response.error()->isExplicitlyCancelledError());
}

TEST_F(DownloadAdaptersTest, APublisherStartsOnDemandAndDeliversTheFileURLOnce) {
  const auto publisher = publishURL(download("/bytes/64"), queue_);
  auto subscriber = std::make_shared<RecordingSubscriber<DownloadResponse<platform::URL>, Never>>();
  publisher.receive(subscriber);
  // Subscribing alone must not start the download; the first demand does.
  EXPECT_TRUE(publisher.request()->isInitialized());
  subscriber->subscription()->request(Demand::max(1));
  // A second demand brings the total to two, but there is only one response to give, so one value
  // is still expected.
  subscriber->subscription()->request(Demand::max(1));
  ASSERT_TRUE(subscriber->waitForCompletion());
  ASSERT_EQ(subscriber->values().size(), 1u);
  ASSERT_TRUE(subscriber->values()[0].value());
  EXPECT_EQ(fs::file_size(subscriber->values()[0].value()->path()), 64u);
}

TEST_F(DownloadAdaptersTest, ValueOfAFailedDownloadEndsWithItsError) {
  const auto publisher = publishString(download("/status/418")->validate(), queue_);
  auto subscriber = std::make_shared<RecordingSubscriber<std::string, PNError>>(Demand::max(1));
  // value() unwraps the response: a success would arrive as a string, while a failure becomes the
  // completion's error and no value comes before it.
  publisher.value().receive(subscriber);
  ASSERT_TRUE(subscriber->waitForCompletion());
  EXPECT_TRUE(subscriber->values().empty());
  ASSERT_TRUE(subscriber->completion()->error());
  ASSERT_TRUE(subscriber->completion()->error()->responseValidationReason());
  EXPECT_EQ(subscriber->completion()->error()->responseValidationReason()->code, 418);
}

TEST_F(DownloadAdaptersTest, CancelBeforeDemandCancelsTheDownloadAndDeliversNothing) {
  const auto publisher = publishUnserialized(download("/bytes/64"), queue_);
  auto subscriber = std::make_shared<
      RecordingSubscriber<DownloadResponse<std::optional<platform::URL>>, Never>>();
  publisher.receive(subscriber);
  subscriber->subscription()->cancel();
  // Demand after the cancel must neither start the download nor bring a value.
  subscriber->subscription()->request(Demand::unlimited());
  ASSERT_TRUE(waitFor([&] { return publisher.request()->isCancelled(); }));
  // Deliveries go to this queue, so an empty synchronous block lets one already queued run before
  // the checks.
  queue_->sync([] {});
  EXPECT_TRUE(subscriber->values().empty());
  // A subscription cancelled before any demand stays silent: not even a completion arrives.
  EXPECT_FALSE(subscriber->completion());
  EXPECT_FALSE(publisher.request()->resumeData());
}

}  // namespace
}  // namespace pneumatic::test
