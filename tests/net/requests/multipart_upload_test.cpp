// MultipartUpload on its own: the URL request it hands out, where the body
// goes (memory or a private file) on either side of the threshold, that the
// body is built once and its error kept, and the file rules (0600 in 0700,
// removed by the upload when nothing else did).
#include "net/features/multipart_upload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "net/features/multipart_body.h"

namespace pneumatic {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The content type sits between two other fields and in odd case, so a test can see both that it
// is matched regardless of case and where its replacement lands.
platform::URLRequest baseRequest() {
  platform::URLRequest request(*platform::URL::parse("http://127.0.0.1/post"));
  request.httpMethod = "POST";
  request.allHTTPHeaderFields = platform::HTTPHeaderFields{
      {"Accept", "*/*"}, {"content-TYPE", "text/plain"}, {"X-Last", "1"}};
  return request;
}

// A form of one data part of `size` bytes, with a fixed boundary.
std::shared_ptr<MultipartFormData> formOf(std::size_t size) {
  // A fixed boundary makes separately built forms of one size encode to the same bytes, which lets
  // encodedFormOf serve as the expected body.
  auto form = std::make_shared<MultipartFormData>(platform::FileManager::defaultManager(),
                                                  std::string("test.boundary"));
  form->appendData(Bytes(size, 'x'), "field");
  return form;
}

// Encodes a form of its own, so the form held by the upload under test is not touched.
Bytes encodedFormOf(std::size_t size) {
  return formOf(size)->encode();
}

Bytes contentsOf(const fs::path& path) {
  // A file that cannot be opened reads as empty, which then differs from any encoded form.
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

mode_t modeOf(const fs::path& path) {
  // Zeroed first, so a failed lstat yields mode 0 besides the reported failure. lstat looks at the
  // entry itself and would not follow a symbolic link.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(MultipartUpload, TheRequestGetsTheFormsContentTypeInPlaceOfAnyOther) {
  const MultipartUpload upload(1000, baseRequest(), formOf(3));
  const auto request = upload.asURLRequest();
  const auto& fields = request.allHTTPHeaderFields.fields();
  // Still three fields: the old content type was replaced in its own position, not joined by a
  // second one.
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].first, "Accept");
  EXPECT_EQ(fields[1], (std::pair<std::string, std::string>{
                           "Content-Type", "multipart/form-data; boundary=test.boundary"}));
  EXPECT_EQ(fields[2].first, "X-Last");
  EXPECT_EQ(request.url, baseRequest().url);
  EXPECT_EQ(request.httpMethod, "POST");
  // The URL request carries no body; that is handed out separately by createUploadable.
  EXPECT_FALSE(request.httpBody);

  // The content type the caller set on the form wins.
  auto form = formOf(3);
  form->setContentType("multipart/mixed; boundary=test.boundary");
  const MultipartUpload mixed(1000, baseRequest(), form);
  EXPECT_EQ(mixed.asURLRequest().value("Content-Type"), "multipart/mixed; boundary=test.boundary");
}

TEST(MultipartUpload, AFailingRequestConversionPassesItsErrorThrough) {
  struct Failing {
    platform::URLRequest asURLRequest() const { throw PNError::explicitlyCancelled(); }
  };
  // Construction is outside the try block because the conversion runs, and throws, only when
  // asURLRequest is called.
  const MultipartUpload upload(1000, URLRequestConvertible(std::make_shared<Failing>()), formOf(3));
  try {
    (void)upload.asURLRequest();
    ADD_FAILURE() << "no error";
  } catch (const PNError& error) {
    EXPECT_TRUE(error.isExplicitlyCancelledError());
  }
}

TEST(MultipartUpload, BodiesBelowTheThresholdStayInMemoryAndOthersGoToAPrivateFile) {
  struct Case {
    std::uint64_t threshold;
    std::size_t contentLength;
    bool inFile;
  };
  // The threshold is compared with the length of the parts' content, not of the encoded form: 999
  // bytes stay in memory under a threshold of 1000, although boundaries and part headers take the
  // encoding past it. Equality already means a file, so the last two rows place the default
  // threshold at exactly 10,000,000.
  const std::vector<Case> cases = {
      {1000, 0, false},
      {1000, 999, false},
      {1000, 1000, true},
      {1000, 5000, true},
      {MultipartFormData::encodingMemoryThreshold, 9'999'999, false},
      {MultipartFormData::encodingMemoryThreshold, 10'000'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.threshold) + " / " + std::to_string(c.contentLength));
    // Each upload lives for one pass of the loop and takes its file with it, so the cases do not
    // pile up files in the shared directory.
    const MultipartUpload upload(c.threshold, baseRequest(), formOf(c.contentLength));
    const Uploadable uploadable = upload.createUploadable();
    const Bytes expected = encodedFormOf(c.contentLength);
    if (!c.inFile) {
      ASSERT_EQ(uploadable.kind(), Uploadable::Kind::data);
      EXPECT_EQ(*uploadable.bytes(), expected);
      continue;
    }
    ASSERT_EQ(uploadable.kind(), Uploadable::Kind::file);
    EXPECT_TRUE(uploadable.fileValue()->shouldRemove);
    const fs::path file = uploadable.fileValue()->url.filePath();
    EXPECT_EQ(file.parent_path(), platform::FileManager::defaultManager().temporaryDirectory() /
                                      "org.pneumatic.manager" / "multipart.form.data");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
    // The outer directory has to be private as well, not just the one holding the file.
    EXPECT_EQ(modeOf(file.parent_path().parent_path()), 0700u);
    EXPECT_TRUE(contentsOf(file) == expected);
  }
}

TEST(MultipartUpload, TheBodyIsBuiltOnceAndItsErrorIsKept) {
  const MultipartUpload upload(10, baseRequest(), formOf(100));
  const auto first = upload.createUploadable();
  const auto second = upload.createUploadable();
  ASSERT_TRUE(first.fileValue() && second.fileValue());
  // The same URL twice means the second call returned the first result and did not encode again.
  EXPECT_EQ(first.fileValue()->url, second.fileValue()->url);
  const fs::path file = first.fileValue()->url.filePath();
  // This counts every entry in a directory all uploads share, so it holds only while no other
  // upload, in this process or another, has a file there.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  auto broken = formOf(100);
  // A remote URL cannot be a file part. The append itself does not throw; the error comes out when
  // the body is built.
  broken->appendFile(*platform::URL::parse("https://127.0.0.1/remote.txt"), "remote");
  const MultipartUpload failing(10, baseRequest(), broken);
  // The second attempt has to throw the same error, as a failed build is remembered like a
  // successful one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    try {
      (void)failing.createUploadable();
      ADD_FAILURE() << "no error";
    } catch (const PNError& error) {
      ASSERT_TRUE(error.isMultipartEncodingError());
      EXPECT_EQ(error.multipartEncodingReason()->kind,
                PNError::MultipartEncodingFailureReason::Kind::bodyPartURLInvalid);
    }
  }
  // Still only the first upload's file: the failed build left nothing.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(MultipartUpload, AStreamThatYieldsTooLittleLeavesNoFileBehind) {
  auto form = formOf(10);
  // The stream declares 2000 bytes but holds 8. With the ten-byte part the declared total is 2010,
  // over the threshold of 100, so the body is built in a file and fails there.
  form->appendStream(platform::InputStream::withData(Bytes(8, 's')), 2000, "short", "short.bin",
                     "application/octet-stream");
  const MultipartUpload upload(100, baseRequest(), form);
  const fs::path directory = multipartFormDirectory(platform::FileManager::defaultManager());
  EXPECT_THROW((void)upload.createUploadable(), PNError);
  std::error_code ignored;
  // With the error code overload a missing directory gives the end iterator, so the distance is 0
  // and an absent directory passes as an empty one.
  EXPECT_EQ(std::distance(fs::directory_iterator(directory, ignored), fs::directory_iterator()), 0);
}

TEST(MultipartUpload, AFileNoRequestRemovedIsRemovedWithTheUpload) {
  fs::path file;
  {
    const MultipartUpload upload(10, baseRequest(), formOf(100));
    // The path is copied out because the upload is gone by the last check. The returned Uploadable
    // dies at the end of this statement and the file still exists afterwards, so it is the upload
    // that owns the removal.
    file = upload.createUploadable().fileValue()->url.filePath();
    ASSERT_TRUE(fs::exists(file));
  }
  EXPECT_FALSE(fs::exists(file));
}

TEST(MultipartUploadDeathTest, AnUploadWithoutAFormStops) {
  // In this style the child process runs the test afresh from the start, instead of continuing
  // from a fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The constructor itself stops the process, before any request or body is asked for.
  EXPECT_DEATH(MultipartUpload(10, baseRequest(), nullptr), "needs a MultipartFormData");
}

}  // namespace
}  // namespace pneumatic
