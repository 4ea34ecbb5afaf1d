// Uploads of bytes, files and streams against httpbin and nginx's echo, the
// temporary-file rule, and uploadables that cannot be made.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/net/session/session_test_support.h"

namespace pneumatic::test {
namespace {

using platform::dispatch::Queue;

// Uploads bytes, a file, a stream and test-made bodies, then checks the echo, the events and how
// often an uploadable is made. httpbin returns the body inside JSON under "data", while nginx
// sends the streamed text straight back. TestUpload supplies the URL request and runs a closure of
// the test, which returns a body or throws. Tests wait for the reply first and call settle before
// they look at monitor_ or for the removal of a file, as those effects may come after the handler.
class UploadTest : public SessionTest {
 protected:
  static void SetUpTestSuite() {
    SessionTest::SetUpTestSuite();
    nginx_ = pexamo::test::NginxServer::shared();
  }
  static inline std::shared_ptr<pexamo::test::NginxServer> nginx_;
  pexamo::test::TempDir dir_{"pneumatic-upload"};
};

// An upload whose URL request and body come from the test.
class TestUpload final : public UploadConvertible {
 public:
  TestUpload(std::string url, std::function<Uploadable()> make)
      : url_(std::move(url)), make_(std::move(make)) {}
  platform::URLRequest asURLRequest() const override {
    // The parse result is dereferenced unchecked, so the text given must be a valid URL.
    platform::URLRequest request(*platform::URL::parse(url_));
    request.httpMethod = "POST";
    // This type keeps httpbin from reading the body as a form, so it comes back under "data".
    request.setValue("application/octet-stream", "Content-Type");
    return request;
  }
  Uploadable createUploadable() const override {
    // Counted before the closure runs, so an attempt that throws counts as well.
    ++made;
    return make_();
  }
  // Mutable because createUploadable is const, and atomic because the session may call it on
  // another thread than the one reading the count.
  mutable std::atomic<int> made = 0;

 private:
  std::string url_;
  std::function<Uploadable()> make_;
};

TEST_F(UploadTest, DataAndFileBodiesAreEchoedAndTheCallersFileIsKept) {
  const auto session = makeSession();
  std::optional<DataResponse<nlohmann::json>> fromData;
  std::atomic<std::int64_t> progressSeen = 0;
  session
      ->uploadData(bytesOf("payload=1"), url("/post"), HTTPMethod::post,
                   HTTPHeaders{HTTPHeader::contentType("text/plain")})
      ->uploadProgress(Queue::main(),
                       [&](const platform::Progress& p) { progressSeen = p.completedUnitCount(); })
      ->validate()
      ->responseJSON([&](const auto& r) { fromData = r; });

  const auto file = dir_.writeFile("body.txt", "from a file");
  std::optional<DataResponse<nlohmann::json>> fromFile;
  // Without a content type the body would be read as a form.
  auto fileUpload =
      session->uploadFile(platform::URL::fileURL(file), url("/post"), HTTPMethod::post,
                          HTTPHeaders{HTTPHeader::contentType("text/plain")});
  fileUpload->validate()->responseJSON([&](const auto& r) { fromFile = r; });

  ASSERT_TRUE(waitFor([&] { return fromData && fromFile; }));
  ASSERT_TRUE(fromData->value()) << fromData->debugDescription();
  EXPECT_EQ((*fromData->value())["data"], "payload=1");
  // "payload=1" is 9 bytes long. Each progress call overwrites the value, so the last one stored
  // has to cover the whole body.
  EXPECT_EQ(progressSeen.load(), 9);
  ASSERT_TRUE(fromFile->value()) << fromFile->debugDescription();
  EXPECT_EQ((*fromFile->value())["data"], "from a file");
  EXPECT_TRUE(std::filesystem::exists(file));
  ASSERT_TRUE(fileUpload->uploadable());
  // A file passed to uploadFile stays the caller's, so it must not be marked for removal.
  EXPECT_FALSE(fileUpload->uploadable()->fileValue()->shouldRemove);
  settle(*session);
  EXPECT_TRUE(monitor_->has("requestDidCreateUploadable"));
  EXPECT_TRUE(monitor_->has("taskDidSendBodyData"));
}

TEST_F(UploadTest, AStreamIsSentChunkedAndEchoedByNginx) {
  const auto session = makeSession();
  std::string body;
  // 2000 lines make 18,890 bytes: six characters each for "line " and the line break, plus 6,890
  // digits. As the numbers differ, a lost, doubled or swapped piece shows up in the comparison.
  for (int i = 0; i < 2000; ++i) body += "line " + std::to_string(i) + "\n";
  std::optional<DataResponse<std::string>> reply;
  auto request = session->uploadStream(platform::InputStream::withData(bytesOf(body)),
                                       nginx_->httpUrl("/echo"));
  request->validate(AcceptableStatusCodes::defaultCodes())->responseString([&](const auto& r) {
    reply = r;
  });
  ASSERT_TRUE(waitFor([&] { return reply.has_value(); }));
  ASSERT_TRUE(reply->value()) << reply->debugDescription();
  EXPECT_EQ(*reply->value(), body);
  // The body has to come from the stream alone and not from a copy set on the request.
  EXPECT_FALSE(request->lastRequest()->httpBody);
  settle(*session);
  // Each request for a body stream has to be met with one, so the two counts must agree; at least
  // one rules out a match of 0 with 0.
  EXPECT_GE(monitor_->count("requestDidProvideInputStream"), 1);
  EXPECT_EQ(monitor_->count("requestDidProvideInputStream"),
            monitor_->count("taskNeedNewBodyStream"));
}

TEST_F(UploadTest, ATemporaryFileIsRemovedOnlyAfterTheRequestFinishes) {
  const auto session = makeSession();
  const auto file = dir_.writeFile("multipart.tmp", "temporary body");
  // The true given to Uploadable::file marks the file for removal, which then falls to the library
  // and not to the test.
  const auto upload = std::make_shared<TestUpload>(
      url("/post"), [&] { return Uploadable::file(platform::URL::fileURL(file), true); });
  std::optional<DataResponse<nlohmann::json>> reply;
  session->upload(upload)->responseJSON([&](const auto& r) { reply = r; });
  ASSERT_TRUE(waitFor([&] { return reply.has_value(); }));
  ASSERT_TRUE(reply->value());
  // The echo proves that the file was still readable while the body was being sent.
  EXPECT_EQ((*reply->value())["data"], "temporary body");
  settle(*session);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(upload->made.load(), 1);
}

TEST_F(UploadTest, AnUploadableThatCannotBeMadeFailsWithoutATask) {
  const auto session = makeSession();
  const auto failing = std::make_shared<TestUpload>(
      url("/post"), []() -> Uploadable { throw std::runtime_error("disk full"); });
  // A PNError has to reach the handler unchanged, whereas the std::runtime_error above comes back
  // wrapped in a create-uploadable error with "disk full" as its underlying text.
  const auto failingPN = std::make_shared<TestUpload>(
      url("/post"), []() -> Uploadable { throw PNError::explicitlyCancelled(); });
  std::optional<DataResponse<SharedBytes>> wrapped;
  std::optional<DataResponse<SharedBytes>> unchanged;
  auto first = session->upload(failing);
  first->response([&](const auto& r) { wrapped = r; });
  auto second = session->upload(failingPN);
  second->response([&](const auto& r) { unchanged = r; });
  ASSERT_TRUE(waitFor([&] { return wrapped && unchanged; }));
  ASSERT_TRUE(wrapped->error());
  EXPECT_TRUE(wrapped->error()->isCreateUploadableError());
  EXPECT_EQ(wrapped->error()->underlyingError()->description(), "disk full");
  ASSERT_TRUE(unchanged->error());
  EXPECT_TRUE(unchanged->error()->isExplicitlyCancelledError());
  // The uploadable is made before the task, so a failure there must leave both requests without
  // one.
  EXPECT_TRUE(first->tasks().empty());
  EXPECT_TRUE(second->tasks().empty());
  settle(*session);
  EXPECT_EQ(monitor_->count("requestDidFailToCreateUploadableWithError"), 2);
  EXPECT_FALSE(monitor_->has("requestDidCreateTask"));
}

TEST_F(UploadTest, ARetriedUploadMakesItsUploadableAgain) {
  const auto session = makeSession();
  const auto upload = std::make_shared<TestUpload>(url("/status/500"),
                                                   [] { return Uploadable::data(bytesOf("x")); });
  const auto retrier =
      makeRetrier([](const std::shared_ptr<Request>& request, const std::shared_ptr<Session>&,
                     const platform::Error&, RetryCompletion done) {
        // Allows one retry: the count is 0 at the first failure and 1 at the second, which gets
        // doNotRetry and ends the request.
        done(request->retryCount() == 0 ? RetryResult::retry() : RetryResult::doNotRetry());
      });
  std::optional<DataResponse<SharedBytes>> reply;
  auto request = session->upload(upload, retrier);
  // A 500 is still a complete HTTP reply; validate() turns it into the error that brings in the
  // retrier.
  request->validate()->response([&](const auto& r) { reply = r; });
  ASSERT_TRUE(waitFor([&] { return reply.has_value(); }));
  // Two attempts, each with its own uploadable and its own task; a body kept from the first would
  // leave this count at 1.
  EXPECT_EQ(upload->made.load(), 2);
  EXPECT_EQ(request->tasks().size(), 2u);
}

}  // namespace
}  // namespace pneumatic::test
