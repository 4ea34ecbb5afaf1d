// Upload tasks: bodies from memory and files echoed by httpbin, a chunked
// stream echoed by nginx, and streams that must be given again.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "tests/platform/urlsession/recording_delegate.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/fixtures.h"

namespace platform {
namespace {

using testing::RecordingDelegate;
using testing::request;
using Events = std::vector<std::string>;

class UploadTaskTest : public ::testing::Test {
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

  testing::TaskRecord run(const std::shared_ptr<URLSessionTask>& task) {
    task->resume();
    EXPECT_TRUE(delegate_->waitForCompletion(*task));
    return delegate_->record(*task);
  }
  static URLRequest post(const std::string& url, const std::string& method = "POST") {
    auto r = request(url);
    r.httpMethod = method;
    r.setValue("application/octet-stream", "Content-Type");
    return r;
  }

  static inline std::shared_ptr<pexamo::test::HttpbinServer> httpbin_;
  static inline std::shared_ptr<pexamo::test::NginxServer> nginx_;
  std::shared_ptr<RecordingDelegate> delegate_;
  std::shared_ptr<URLSession> session_;
};

TEST_F(UploadTaskTest, DataAndFileBodiesAreSentWithProgress) {
  const std::string text = pexamo::test::deterministicBytes(300 * 1024, 3);
  std::string printable;
  for (char c : text)
    printable.push_back(static_cast<char>('a' + static_cast<unsigned char>(c) % 26));
  const Bytes body(printable.begin(), printable.end());

  auto task = session_->uploadTask(post(httpbin_->url("/post")), body);
  EXPECT_EQ(task->bodySource(), URLSessionUploadTask::BodySource::data);
  const auto r = run(task);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(nlohmann::json::parse(r.text())["data"], printable);
  EXPECT_EQ(r.events, (Events{"sent", "response", "data", "metrics", "complete"}));
  EXPECT_EQ(r.bytesSent, static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(task->countOfBytesSent(), static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(task->countOfBytesExpectedToSend(), static_cast<std::int64_t>(body.size()));

  pexamo::test::TempDir dir;
  const auto file = dir.writeFile("body.txt", printable);
  const auto put =
      run(session_->uploadTask(post(httpbin_->url("/put"), "PUT"), URL::fileURL(file)));
  ASSERT_FALSE(put.error);
  EXPECT_EQ(nlohmann::json::parse(put.text())["data"], printable);

  const auto missing =
      run(session_->uploadTask(post(httpbin_->url("/put"), "PUT"), URL::fileURL(dir / "none")));
  EXPECT_EQ(missing.errorCode(), -1100);
}

TEST_F(UploadTaskTest, StreamOfUnknownLengthIsSentChunked) {
  const std::string payload = pexamo::test::deterministicBytes(200 * 1024, 4);
  auto pair = makeBoundStreamPair(16 * 1024);
  std::thread writer([output = pair.output, payload] {
    output->open();
    // Three pieces, so that the transfer has to wait for the writer.
    const std::size_t third = payload.size() / 3;
    for (std::size_t offset = 0; offset < payload.size(); offset += third) {
      const auto n = std::min(third, payload.size() - offset);
      output->writeAll(reinterpret_cast<const std::uint8_t*>(payload.data() + offset), n);
    }
    output->close();
  });
  delegate_->onBodyStream = [&](int call) { return call == 0 ? pair.input : nullptr; };
  auto task = session_->uploadTaskWithStreamedRequest(post(nginx_->httpUrl("/echo")));
  const auto r = run(task);
  pexamo::test::joinWithin(writer);
  ASSERT_FALSE(r.error) << r.error->description();
  EXPECT_EQ(r.status(), 200);
  EXPECT_EQ(r.text(), payload);
  ASSERT_GE(r.events.size(), 2u);
  EXPECT_EQ(r.events[0], "bodystream");
  EXPECT_EQ(r.bodyStreamRequests, 1);
}

TEST_F(UploadTaskTest, StreamIsAskedForAgainBeforeAResend) {
  const std::string payload = "resent body";
  auto streamed = post(httpbin_->url("/redirect-to?url=/anything&status_code=307"));
  streamed.setValue(std::to_string(payload.size()), "Content-Length");
  delegate_->onBodyStream = [&](int) {
    return InputStream::withData(Bytes(payload.begin(), payload.end()));
  };
  const auto fresh = run(session_->uploadTaskWithStreamedRequest(streamed));
  ASSERT_FALSE(fresh.error) << fresh.error->description();
  EXPECT_EQ(nlohmann::json::parse(fresh.text())["data"], payload);
  EXPECT_EQ(fresh.bodyStreamRequests, 2);

  // The same, already read stream cannot be sent again.
  const auto once = InputStream::withData(Bytes(payload.begin(), payload.end()));
  delegate_->onBodyStream = [&](int) { return once; };
  const auto spent = run(session_->uploadTaskWithStreamedRequest(streamed));
  EXPECT_EQ(spent.errorCode(), -1021);
  EXPECT_EQ(spent.bodyStreamRequests, 2);

  delegate_->onBodyStream = [](int) { return nullptr; };
  EXPECT_EQ(
      run(session_->uploadTaskWithStreamedRequest(post(nginx_->httpUrl("/echo")))).errorCode(),
      -1021);
}

}  // namespace
}  // namespace platform
