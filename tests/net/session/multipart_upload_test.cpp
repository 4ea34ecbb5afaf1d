// Multipart uploads through the session's factories against httpbin's /post:
// data, file and stream parts echoed field by field, the boundary, small
// forms in memory, large ones through a private temporary file that is gone
// once the request finishes (succeeded, failed or cancelled), and forms that
// cannot be encoded.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "net/features/multipart_body.h"
#include "net/features/multipart_form_data.h"
#include "tests/net/session/session_test_support.h"

namespace pneumatic::test {
namespace {

namespace fs = std::filesystem;
using Reply = DataResponse<SharedBytes>;

// Handed to the factories as the size limit for encoding in memory. The tests that pass it fill
// three parts of 1500 or 2000 bytes, so their forms hold at least 4500 bytes and go through a
// file.
constexpr std::uint64_t kSmallThreshold = 1000;

// fill() and expectEchoed() are a pair: a test must give both the same size, since the expected
// texts are rebuilt from it rather than remembered.
class MultipartUploadTest : public SessionTest {
 protected:
  // A form of one part of each kind; `size` bytes in each part.
  void fill(MultipartFormData& form, std::size_t size) {
    // Each part repeats a letter of its own (d, f, s), so parts swapped on the way would fail the
    // comparison in expectEchoed() even though their sizes are equal.
    form.appendData(bytesOf(text('d', size)), "greeting");
    // A file of its own per form: a form reads its files only when encoded.
    const auto file = dir_.writeFile("note-" + std::to_string(++files_) + ".txt", text('f', size));
    form.appendFile(platform::URL::fileURL(file), "note");
    // The length is stated apart from the stream and has to equal the number of bytes the stream
    // yields.
    form.appendStream(platform::InputStream::withData(bytesOf(text('s', size))), size, "stream",
                      "stream.bin", "application/octet-stream");
  }
  // For example, text('d', 4) gives "<dd>", size 1 gives "<" and size 0 an empty string.
  static std::string text(char fill, std::size_t size) {
    std::string out(size, fill);
    if (size > 0) out.front() = '<';  // no run httpbin could collapse unseen
    if (size > 1) out.back() = '>';
    return out;
  }
  // Every part made by fill() came back as httpbin parsed it.
  static void expectEchoed(const Reply& reply, std::size_t size) {
    // A failed ASSERT here returns from this helper only; the calling test goes on with its next
    // line.
    ASSERT_TRUE(reply.response) << (reply.error() ? reply.error()->description() : "");
    ASSERT_EQ(reply.response->statusCode(), 200) << textOf(reply.data.value_or(Bytes{}));
    const auto echoed = jsonOf(reply.data);
    EXPECT_EQ(echoed["form"]["greeting"], text('d', size));
    // httpbin lists parts that carry a file name under "files" and plain fields under "form", so
    // these lookups also check that the file and stream parts were sent with a file name.
    EXPECT_EQ(echoed["files"]["note"], text('f', size));
    EXPECT_EQ(echoed["files"]["stream"], text('s', size));
    const std::string contentType = echoed["headers"]["Content-Type"];
    // regex_match has to cover the whole value: a longer boundary or a further parameter after the
    // sixteen hex digits fails.
    EXPECT_TRUE(std::regex_match(contentType,
                                 std::regex("multipart/form-data; boundary=pneumatic\\.boundary\\."
                                            "[0-9a-f]{16}")))
        << contentType;
  }
  static fs::path formDirectory() {
    return multipartFormDirectory(platform::FileManager::defaultManager());
  }
  static std::vector<fs::path> formFiles() {
    std::vector<fs::path> files;
    // With an error code the iterator's constructor does not throw when the directory does not
    // exist yet; it yields the end iterator and the list stays empty.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(formDirectory(), ignored)) {
      files.push_back(entry.path());
    }
    return files;
  }
  // lstat does not follow a symbolic link, so the mode is that of the entry itself. If the call
  // fails the expectation is recorded and the zeroed struct gives 0.
  static mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // Drops the file type and keeps the permission, set-id and sticky bits: a regular file's
    // 0100600 becomes 0600.
    return st.st_mode & 07777;
  }

  pexamo::test::TempDir dir_{"pneumatic-multipart"};
  // Incremented before use, so the first file is note-1.txt. gtest builds a new fixture for each
  // test, which starts the count again.
  int files_ = 0;
};

TEST_F(MultipartUploadTest, ASmallFormIsSentFromMemoryAndEchoedFieldByField) {
  const auto session = makeSession();
  std::optional<Reply> reply;
  session->uploadMultipartClosure([&](MultipartFormData& form) { fill(form, 40); }, url("/post"))
      ->response([&](const Reply& r) { reply = r; });
  ASSERT_TRUE(waitFor([&] { return reply.has_value(); }));
  expectEchoed(*reply, 40);
  settle(*session);
  // The request returned by the factory is not kept here, so its uploadable is read from the
  // monitor.
  const auto uploadable = monitor_->lastUploadable();
  ASSERT_TRUE(uploadable);
  EXPECT_EQ(uploadable->kind(), Uploadable::Kind::data);
}

TEST_F(MultipartUploadTest, ALargeFormGoesThroughAPrivateFileThatIsGoneAfterTheUpload) {
  // Held until resumed, so that the file can be seen while it is waiting.
  SessionOptions options;
  options.startRequestsImmediately = false;
  const auto session = makeSession(options);
  auto form = std::make_shared<MultipartFormData>();
  fill(*form, 2000);
  // Read from the form before the upload so that the Content-Type header can be compared with this
  // exact boundary below.
  const std::string boundary = form->boundary();
  std::optional<Reply> reply;
  const auto request = session->uploadMultipart(form, url("/post"), kSmallThreshold);
  request->response([&](const Reply& r) { reply = r; });
  // The body and the final URL request are read only once the task exists; since nothing has
  // resumed the request, the file is still waiting to be sent.
  ASSERT_TRUE(waitFor([&] { return monitor_->has("requestDidCreateTask"); }));

  const auto uploadable = request->uploadable();
  ASSERT_TRUE(uploadable);
  ASSERT_EQ(uploadable->kind(), Uploadable::Kind::file);
  EXPECT_TRUE(uploadable->fileValue()->shouldRemove);
  const fs::path file = uploadable->fileValue()->url.filePath();
  EXPECT_EQ(file.parent_path(), formDirectory());
  // The name is an upper-case version 4 UUID with no extension: the third group starts with 4 and
  // the fourth with 8, 9, A or B.
  EXPECT_TRUE(std::regex_match(file.filename().string(),
                               std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                                          "[0-9A-F]{12}")));
  // Only the owner may read the file, and the two directories above it are closed to everyone else
  // as well.
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
  EXPECT_EQ(modeOf(file.parent_path().parent_path()), 0700u);
  // The three parts alone are 3 * 2000 = 6000 bytes; boundaries and part headers must make the
  // file larger than that.
  EXPECT_GT(fs::file_size(file), 6000u);
  EXPECT_EQ(request->request()->value("Content-Type"), "multipart/form-data; boundary=" + boundary);

  request->resume();
  ASSERT_TRUE(waitFor([&] { return reply.has_value(); }));
  expectEchoed(*reply, 2000);
  settle(*session);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(MultipartUploadTest, TheTemporaryFileIsRemovedWhenTheUploadFailsOrIsCancelled) {
  SessionOptions options;
  options.startRequestsImmediately = false;
  const auto session = makeSession(options);
  // Nothing listens on the discard port of loopback: the connection is refused.
  const std::string refused = "http://127.0.0.1:9/post";
  struct Case {
    std::string label;
    std::string url;
    bool cancel;
  };
  // The first case is resumed and meets a refused connection; the second is cancelled without ever
  // being resumed, so its file has to go although no upload ran.
  for (const Case& c : {Case{"failed", refused, false}, Case{"cancelled", url("/post"), true}}) {
    SCOPED_TRACE(c.label);
    std::optional<Reply> reply;
    const auto request = session->uploadMultipartClosure(
        [&](MultipartFormData& form) { fill(form, 2000); }, c.url, kSmallThreshold);
    request->response([&](const Reply& r) { reply = r; });
    ASSERT_TRUE(waitFor([&] { return !request->tasks().empty(); }));
    const auto uploadable = request->uploadable();
    ASSERT_TRUE(uploadable && uploadable->fileValue());
    const fs::path file = uploadable->fileValue()->url.filePath();
    // Shows that the file was really there, so its absence at the end means it was removed and not
    // that it was never written.
    EXPECT_TRUE(fs::exists(file));
    if (c.cancel) {
      request->cancel();
    } else {
      request->resume();
    }
    ASSERT_TRUE(waitFor([&] { return reply.has_value(); }));
    ASSERT_TRUE(reply->error());
    // Checked in both directions: the refused connection must not be reported as a cancellation
    // either.
    EXPECT_EQ(reply->error()->isExplicitlyCancelledError(), c.cancel);
    settle(*session);
    EXPECT_FALSE(fs::exists(file));
  }
}

TEST_F(MultipartUploadTest, ARetriedUploadSendsTheSameFileAndRemovesItOnce) {
  const auto retrier =
      makeRetrier([](const std::shared_ptr<Request>& request, const std::shared_ptr<Session>&,
                     const platform::Error&, RetryCompletion done) {
        // Allows one retry: the count is 0 after the first failure and 1 after a second, which
        // ends the request.
        done(request->retryCount() == 0 ? RetryResult::retry() : RetryResult::doNotRetry());
      });
  const auto session = makeSession();
  std::optional<Reply> reply;
  std::vector<std::string> sentFiles;
  int validated = 0;
  const auto request = session->uploadMultipartClosure(
      [&](MultipartFormData& form) { fill(form, 2000); }, url("/post"), kSmallThreshold,
      HTTPMethod::post, std::nullopt, retrier);
  request
      ->validate([&](const auto&, const auto&, const auto&) -> ValidationResult {
        // The first attempt is refused so that the request is retried.
        if (const auto current = request->uploadable(); current && current->fileValue()) {
          // Recorded before the verdict below, so the refused attempt and the accepted one each
          // leave an entry.
          sentFiles.push_back(current->fileValue()->url.filePath());
        }
        // The first call sees 0 and fails with EAGAIN, the second sees 1 and succeeds, which gives
        // the two tasks and two paths expected below.
        if (validated++ == 0) {
          return platform::failure(platform::Error::posix(EAGAIN, "once more"));
        }
        return platform::success();
      })
      ->response([&](const Reply& r) { reply = r; });
  ASSERT_TRUE(waitFor([&] { return reply.has_value(); }));
  expectEchoed(*reply, 2000);
  EXPECT_EQ(request->tasks().size(), 2u);
  ASSERT_EQ(sentFiles.size(), 2u);
  EXPECT_EQ(sentFiles[0], sentFiles[1]);
  settle(*session);
  EXPECT_FALSE(fs::exists(sentFiles[0]));
}

TEST_F(MultipartUploadTest, ARetryThatFailsBeforeItsBodyIsMadeStillRemovesTheFile) {
  // The first attempt is refused by its validator; the retry fails to adapt,
  // so the request finishes holding no body of its own.
  const auto interceptor = makeInterceptor(
      [](platform::URLRequest request, const std::shared_ptr<Session>&, AdaptCompletion done) {
        // Only the retry carries this header, set by the request modifier at the end of the
        // factory call, so the first attempt passes through unchanged.
        if (request.value("X-Attempt") == std::optional<std::string>("second")) {
          done(platform::failure(platform::Error::posix(EIO, "adapter down")));
        } else {
          done(platform::success(std::move(request)));
        }
      },
      [](const std::shared_ptr<Request>& request, const std::shared_ptr<Session>&,
         const platform::Error&, RetryCompletion done) {
        done(request->retryCount() == 0 ? RetryResult::retry() : RetryResult::doNotRetry());
      });
  const auto session = makeSession();
  std::optional<Reply> reply;
  std::optional<fs::path> file;
  std::atomic<int> attempts = 0;
  const auto request = session->uploadMultipartClosure(
      [&](MultipartFormData& form) { fill(form, 2000); }, url("/post"), kSmallThreshold,
      HTTPMethod::post, std::nullopt, interceptor, nullptr,
      [&](platform::URLRequest& r) {
        // The modifier runs again for each attempt: the counter is 0 the first time and no header
        // is set, then 1 on the retry, which makes the adapter fail.
        if (attempts++ > 0) r.setValue("second", "X-Attempt");
      });
  request
      ->validate([&](const auto&, const auto&, const auto&) -> ValidationResult {
        if (const auto current = request->uploadable(); current && current->fileValue()) {
          // The path has to be saved during the first attempt, because the finished request no
          // longer has an uploadable to ask.
          file = current->fileValue()->url.filePath();
        }
        return platform::failure(platform::Error::posix(EAGAIN, "once more"));
      })
      ->response([&](const Reply& r) { reply = r; });
  ASSERT_TRUE(waitFor([&] { return reply.has_value(); }));
  ASSERT_TRUE(reply->error());
  EXPECT_TRUE(reply->error()->isRequestAdaptationError());
  // One retry was made; the adapter's failure did not lead to another, as the retrier declines
  // once the count is 1.
  EXPECT_EQ(request->retryCount(), 1);
  EXPECT_FALSE(request->uploadable());
  ASSERT_TRUE(file);
  settle(*session);
  EXPECT_FALSE(fs::exists(*file));
}

TEST_F(MultipartUploadTest, AFormThatCannotBeEncodedFailsWithItsFirstErrorAndNoTask) {
  const auto session = makeSession();
  // Taken before the upload so that files already in the directory do not count against this test.
  const auto before = formFiles();
  std::optional<Reply> reply;
  const auto request = session->uploadMultipartClosure(
      [&](MultipartFormData& form) {
        // Two different mistakes in a row: a URL that is not a file URL, then a directory. The
        // error expected below belongs to the first, so a later one must not replace it.
        form.appendFile(*platform::URL::parse("https://127.0.0.1/not-a-file.txt"), "remote");
        form.appendFile(platform::URL::fileURL(dir_.path()), "directory");
        // Valid parts large enough to pass the threshold, so that the form would have gone to a
        // file had it been encodable.
        fill(form, 2000);
      },
      url("/post"), kSmallThreshold);
  request->response([&](const Reply& r) { reply = r; });
  ASSERT_TRUE(waitFor([&] { return reply.has_value(); }));
  ASSERT_TRUE(reply->error());
  ASSERT_TRUE(reply->error()->isMultipartEncodingError());
  EXPECT_EQ(reply->error()->multipartEncodingReason()->kind,
            PNError::MultipartEncodingFailureReason::Kind::bodyPartURLInvalid);
  EXPECT_TRUE(request->tasks().empty());
  settle(*session);
  EXPECT_EQ(monitor_->count("requestDidFailToCreateUploadableWithError"), 1);
  EXPECT_EQ(formFiles(), before);
}

TEST_F(MultipartUploadTest, TheConvertibleFormsKeepTheCallersRequestAndSetTheContentType) {
  const auto session = makeSession();
  // httpbin's /put accepts only PUT, so the status of 200 checked by expectEchoed() also shows
  // that the caller's URL and method were kept.
  platform::URLRequest base(*platform::URL::parse(url("/put")));
  base.httpMethod = "PUT";
  // Written in lower case on purpose of the check: the multipart type must replace this value
  // whatever the case of the header's name, or expectEchoed() would find text/plain.
  base.setValue("text/plain", "content-type");
  base.setValue("kept", "X-Caller");

  std::optional<Reply> fromClosure;
  session->uploadMultipartClosureConvertible([&](MultipartFormData& form) { fill(form, 30); }, base)
      ->response([&](const Reply& r) { fromClosure = r; });
  auto form = std::make_shared<MultipartFormData>();
  // 3 * 1500 = 4500 bytes, over the threshold passed below, while the closure's form has 90 bytes
  // of content and uses the default limit; both sizes must treat the base request alike.
  fill(*form, 1500);
  std::optional<Reply> fromForm;
  session->uploadMultipartConvertible(form, base, kSmallThreshold)->response([&](const Reply& r) {
    fromForm = r;
  });
  ASSERT_TRUE(waitFor([&] { return fromClosure && fromForm; }));
  expectEchoed(*fromClosure, 30);
  expectEchoed(*fromForm, 1500);
  for (const Reply* reply : {&*fromClosure, &*fromForm}) {
    EXPECT_EQ(jsonOf(reply->data)["headers"]["X-Caller"], "kept");
  }
}

}  // namespace
}  // namespace pneumatic::test
