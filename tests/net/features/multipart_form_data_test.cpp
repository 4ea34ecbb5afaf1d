// Multipart form bodies: the exact encoding, the failures of appending and
// encoding, bodies written to files, and real parsing by httpbin of bodies
// posted with plain libcurl.
#include "net/features/multipart_form_data.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "net/features/multipart_body.h"
#include "tests/support/fixtures.h"

namespace pneumatic {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Reason = PNError::MultipartEncodingFailureReason;
using pexamo::test::TempDir;

Bytes formBytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}
std::string textOf(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The multipart reason of a thrown PNError; fails the test for anything else.
template <class F>
Reason thrownReason(F&& body) {
  try {
    body();
  } catch (const PNError& error) {
    // The pointer is null when the PNError is of another family. Exceptions of other types are not
    // caught here and reach the test framework.
    if (const auto* reason = error.multipartEncodingReason()) return *reason;
    ADD_FAILURE() << "another PNError: " << error.description();
  }
  ADD_FAILURE() << "nothing was thrown";
  // ADD_FAILURE does not leave the function, so something must be returned. No test in these cases
  // expects this kind, so a comparison on it fails as well.
  return Reason{Reason::Kind::outputStreamWriteFailed, std::nullopt, std::nullopt};
}

// A stream that announces more than it gives.
std::shared_ptr<platform::InputStream> streamOf(std::string_view text) {
  // The stream yields exactly the bytes of the text. The length is declared separately in
  // appendStream, so a test creates a mismatch there.
  return platform::InputStream::withData(formBytesOf(text));
}

int modeOf(const fs::path& path) {
  // The braces zero the struct, so a failed stat yields mode 0 rather than garbage.
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // The mask drops the file-type bits and keeps the permissions with the setuid, setgid and sticky
  // bits: 0100600 becomes 0600.
  return static_cast<int>(info.st_mode & 07777);
}

class MultipartFormDataTest : public ::testing::Test {
 protected:
  // The framework builds a new fixture object for each test, so tests do not share this member.
  TempDir dir_{"pneumatic-multipart"};
};

TEST_F(MultipartFormDataTest, EncodesDataFileAndStreamPartsExactly) {
  const auto file = dir_.writeFile("notes.txt", "file body");
  // A fixed boundary makes the encoded bytes predictable; the default one is generated per form.
  MultipartFormData form(platform::FileManager::defaultManager(), "test.boundary");
  form.appendData(formBytesOf("alpha"), "a");
  // Without an explicit name or type, the part takes its filename from the URL's last component
  // and its MIME type from the extension, here notes.txt and text/plain.
  form.appendFile(platform::URL::fileURL(file), "upload");
  form.appendStream(streamOf("streamed"), 8, "s", "s.bin", "application/octet-stream");
  form.appendData(formBytesOf("{}"), "j", "j.json", "application/json");

  EXPECT_EQ(form.contentType(), "multipart/form-data; boundary=test.boundary");
  // The content length sums the bodies, 24 bytes here, and leaves out boundaries and part headers.
  // It is therefore smaller than the encoded size.
  EXPECT_EQ(form.contentLength(), 5u + 9u + 8u + 2u);
  // The first boundary starts the output directly. Later ones begin with CRLF, which ends the
  // preceding body and is not part of it, and the last adds two dashes before its CRLF.
  EXPECT_EQ(textOf(form.encode()),
            "--test.boundary\r\n"
            "Content-Disposition: form-data; name=\"a\"\r\n"
            "\r\n"
            "alpha"
            "\r\n--test.boundary\r\n"
            "Content-Disposition: form-data; name=\"upload\"; filename=\"notes.txt\"\r\n"
            "Content-Type: text/plain\r\n"
            "\r\n"
            "file body"
            "\r\n--test.boundary\r\n"
            "Content-Disposition: form-data; name=\"s\"; filename=\"s.bin\"\r\n"
            "Content-Type: application/octet-stream\r\n"
            "\r\n"
            "streamed"
            "\r\n--test.boundary\r\n"
            "Content-Disposition: form-data; name=\"j\"; filename=\"j.json\"\r\n"
            "Content-Type: application/json\r\n"
            "\r\n"
            "{}"
            "\r\n--test.boundary--\r\n");
  const auto& parts = form.bodyParts();
  // The flags mark the ends of the form, and a part between them carries neither. They match the
  // framing just compared: an opening boundary at the front and a closing one at the back.
  EXPECT_TRUE(parts.front()->hasInitialBoundary);
  EXPECT_FALSE(parts.front()->hasFinalBoundary);
  EXPECT_TRUE(parts.back()->hasFinalBoundary);
  EXPECT_FALSE(parts[1]->hasInitialBoundary || parts[1]->hasFinalBoundary);
}

TEST_F(MultipartFormDataTest, EdgesOfTheFormat) {
  MultipartFormData empty;
  // With no parts there is no framing at all, not even a closing boundary.
  EXPECT_TRUE(empty.encode().empty());
  EXPECT_EQ(empty.contentLength(), 0u);

  MultipartFormData single(platform::FileManager::defaultManager(), "b");
  // A single part is first and last at once, so it gets both the opening and the closing boundary.
  // Its empty body leaves the blank line after the headers directly followed by the CRLF of the
  // closing boundary.
  single.appendData({}, "only");
  EXPECT_EQ(textOf(single.encode()),
            "--b\r\nContent-Disposition: form-data; name=\"only\"\r\n\r\n\r\n--b--\r\n");

  MultipartFormData lengths;
  lengths.appendData(formBytesOf("abc"), "x");
  lengths.appendData(formBytesOf("defgh"), "y");
  EXPECT_EQ(lengths.contentLength(), 8u);

  const std::regex format("pneumatic\\.boundary\\.[0-9a-f]{16}");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string boundary = MultipartFormData::randomBoundary();
    // The fixed prefix has 19 characters and the hex digits add 16, which makes 35.
    EXPECT_EQ(boundary.size(), 35u);
    EXPECT_TRUE(std::regex_match(boundary, format)) << boundary;
    seen.insert(boundary);
  }
  // The set drops duplicates, so 20 entries mean that no boundary came twice. With 16 hex digits a
  // chance repeat among 20 is negligible.
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_TRUE(std::regex_match(MultipartFormData().boundary(), format));

  MultipartFormData typed;
  // A type set by the caller is returned as given, in place of the one built from the form's
  // boundary.
  typed.setContentType("multipart/mixed; boundary=x");
  EXPECT_EQ(typed.contentType(), "multipart/mixed; boundary=x");
}

TEST_F(MultipartFormDataTest, PartHeadersCannotBeInjected) {
  // A raw quote would end the quoted parameter and a line break would start a new header. They are
  // percent-encoded instead: the quote as %22, CR as %0D and LF as %0A.
  const auto headers = MultipartFormData::contentHeaders("n\"a\r\nme", std::string("f\"\n.txt"),
                                                         std::string("text/plain"));
  ASSERT_EQ(headers.count(), 2u);
  EXPECT_EQ(headers[0].name, "Content-Disposition");
  EXPECT_EQ(headers[0].value, "form-data; name=\"n%22a%0D%0Ame\"; filename=\"f%22%0A.txt\"");
  EXPECT_EQ(headers[1], HTTPHeader("Content-Type", "text/plain"));

  // Other text of a caller's (a MIME type, own headers) cannot break lines either.
  MultipartFormData form(platform::FileManager::defaultManager(), "b");
  // Without a filename the disposition has no filename parameter, but the given MIME type is still
  // written, with its line break encoded.
  form.appendData(formBytesOf("v"), "n", std::nullopt, "text/plain\r\nX-Injected: 1");
  HTTPHeaders own;
  // The explicit length of 5 keeps the zero byte and the letter after it. Built from the literal
  // alone, the string would end after 3 characters.
  own.update("X-Own", std::string("a\nb\0c", 5));
  // Here the caller supplies the headers, so the part is written with these alone and no
  // Content-Disposition is added.
  form.appendBodyPart(streamOf("w"), 1, own);
  EXPECT_EQ(textOf(form.encode()),
            "--b\r\nContent-Disposition: form-data; name=\"n\"\r\n"
            "Content-Type: text/plain%0D%0AX-Injected: 1\r\n\r\nv"
            "\r\n--b\r\nX-Own: a%0Ab%00c\r\n\r\nw\r\n--b--\r\n");
}

TEST_F(MultipartFormDataTest, AppendFailuresKeepTheFirstAndSurfaceWhenEncoding) {
  const auto file = platform::URL::fileURL(dir_.writeFile("ok.txt", "ok"));
  // The directory has a .txt extension so that it is refused for being a directory, not for
  // lacking an extension.
  fs::create_directory(dir_ / "folder.txt");
  const auto folder = platform::URL::fileURL(dir_ / "folder.txt");
  const auto missing = platform::URL::fileURL(dir_ / "missing.txt");
  const auto noExtension = platform::URL::fileURL(dir_.writeFile("README", "x"));
  const auto web = *platform::URL::parse("https://example.invalid/file.txt");
  const auto device = platform::URL::fileURL("/dev/zero");

  // The URLs are appended in order, and `url` is the one the reported reason must name.
  struct Case {
    const char* label;
    std::vector<platform::URL> appended;
    bool named;  // through appendFileNamed rather than appendFile
    Reason::Kind expected;
    platform::URL url;
  };
  // The file without an extension goes through appendFile, which has to derive the filename from
  // the URL. The device has no extension either, so it uses appendFileNamed with a supplied name
  // and gets as far as the size check.
  const std::vector<Case> cases = {
      {"not a file URL, then a good file",
       {web, file},
       true,
       Reason::Kind::bodyPartURLInvalid,
       web},
      {"two failures: the first counts",
       {folder, web},
       true,
       Reason::Kind::bodyPartFileIsDirectory,
       folder},
      {"a directory", {folder}, false, Reason::Kind::bodyPartFileIsDirectory, folder},
      {"a missing file", {missing}, true, Reason::Kind::bodyPartFileNotReachableWithError, missing},
      {"no path extension",
       {noExtension},
       false,
       Reason::Kind::bodyPartFilenameInvalid,
       noExtension},
      {"a device without a size",
       {device},
       true,
       Reason::Kind::bodyPartFileSizeNotAvailable,
       device},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The first append failure stays with a form, so each case starts with a new one.
    MultipartFormData form;
    for (const auto& url : c.appended) {
      if (c.named) {
        form.appendFileNamed(url, "f", "f.txt", "text/plain");
      } else {
        form.appendFile(url, "f");
      }
    }
    // Appending does not throw. It records the failure, and the encoding calls throw it later,
    // even when a good file was appended afterwards.
    ASSERT_TRUE(form.bodyPartError());
    const auto reason = thrownReason([&] { form.encode(); });
    EXPECT_EQ(reason.kind, c.expected);
    EXPECT_EQ(reason.url(), c.url);
    // Writing to a file fails the same way and leaves nothing.
    const auto target = dir_ / "never.bin";
    // This is the same form that encode() has just refused, so the recorded failure must survive
    // being thrown once.
    EXPECT_EQ(thrownReason([&] { form.writeEncodedData(platform::URL::fileURL(target)); }).kind,
              c.expected);
    EXPECT_FALSE(fs::exists(target));
  }
  MultipartFormData missingForm;
  missingForm.appendFileNamed(missing, "f", "f.txt", "text/plain");
  const auto reason = thrownReason([&] { missingForm.encode(); });
  // The reason also carries the file system's error, so a caller can tell a missing file from
  // other causes of an unreachable one.
  ASSERT_TRUE(reason.underlyingError());
  EXPECT_TRUE(platform::isNoSuchFile(*reason.underlyingError()));
}

TEST_F(MultipartFormDataTest, AStreamOfTheWrongLengthFailsInMemoryAndInFiles) {
  // Builds a fresh form per attempt, because encoding reads the stream and a second attempt would
  // find it used up.
  const auto make = [](std::string_view text, std::uint64_t declared) {
    auto form = std::make_unique<MultipartFormData>();
    // A valid part comes first, so the failure strikes in the middle of the body rather than at
    // its start.
    form->appendData(formBytesOf("first"), "first");
    form->appendStream(streamOf(text), declared, "s", "s.bin", "application/octet-stream");
    return form;
  };
  // One stream is too short, 8 bytes against 10 declared, and the other too long, 12 against 10.
  for (const auto& entry :
       std::vector<std::pair<std::string, std::uint64_t>>{{"12345678", 10}, {"1234567890AB", 10}}) {
    // Named, not bound: clang 14 lambdas cannot capture structured bindings.
    const std::string& text = entry.first;
    const std::uint64_t declared = entry.second;
    SCOPED_TRACE(text);
    // Both ways of encoding must report the same details. The ASSERTs inside leave this lambda,
    // not the whole test.
    const auto check = [&, text = text, declared = declared](const Reason& reason) {
      EXPECT_EQ(reason.kind, Reason::Kind::inputStreamReadFailed);
      ASSERT_TRUE(reason.underlyingError());
      // The result is null when the underlying error has another type, hence the check before it
      // is dereferenced.
      const auto* length = reason.underlyingError()->as<PNError::UnexpectedInputStreamLength>();
      ASSERT_NE(length, nullptr);
      EXPECT_EQ(length->bytesExpected, declared);
      // The count is what the stream really gave. For the long case that is 12, so reading does
      // not stop at the declared 10.
      EXPECT_EQ(length->bytesRead, text.size());
    };
    check(thrownReason([&] { make(text, declared)->encode(); }));
    const auto target = dir_ / "short.bin";
    check(thrownReason(
        [&] { make(text, declared)->writeEncodedData(platform::URL::fileURL(target)); }));
    // Nothing may remain at the target, although the form's first part was valid.
    EXPECT_FALSE(fs::exists(target));
  }
}

TEST_F(MultipartFormDataTest, StreamReadErrorsCarryTheStreamsError) {
  // A file stream whose file vanished before encoding cannot open.
  const auto path = dir_.writeFile("gone.txt", "soon gone");
  MultipartFormData form;
  // The file must exist at this point, since appending checks it and takes its size. Removing it
  // afterwards moves the failure to the moment when encoding opens the stream.
  form.appendFile(platform::URL::fileURL(path), "f");
  fs::remove(path);
  const auto reason = thrownReason([&] { form.encode(); });
  EXPECT_EQ(reason.kind, Reason::Kind::inputStreamReadFailed);
  ASSERT_TRUE(reason.underlyingError());
  EXPECT_TRUE(platform::isNoSuchFile(*reason.underlyingError()))
      << reason.underlyingError()->description();
}

TEST_F(MultipartFormDataTest, WritesTheSameBodyToANewPrivateFile) {
  // Writing and encoding each consume a form's stream, so every use below gets its own form with
  // identical content and the fixed boundary that makes the bytes comparable.
  const auto make = [&] {
    auto form = std::make_unique<MultipartFormData>(platform::FileManager::defaultManager(), "wb");
    form->appendData(formBytesOf("alpha"), "a");
    form->appendStream(streamOf(pexamo::test::deterministicBytes(5000, 3)), 5000, "s", "s.bin",
                       "application/octet-stream");
    // The 5000 bytes do not divide evenly: 714 full chunks of 7 give 4998 and leave 2. Mistakes
    // with a partly filled buffer would therefore show in the comparison.
    form->setStreamBufferSize(7);  // many short chunks
    return form;
  };
  const auto target = dir_ / "body.bin";
  make()->writeEncodedData(platform::URL::fileURL(target));
  EXPECT_EQ(pexamo::test::readFile(target), textOf(make()->encode()));
  // Read and write for the owner, nothing for group or others.
  EXPECT_EQ(modeOf(target), 0600);

  // An existing item is never touched; a URL that is not a file URL is refused.
  EXPECT_EQ(thrownReason([&] { make()->writeEncodedData(platform::URL::fileURL(target)); }).kind,
            Reason::Kind::outputStreamFileAlreadyExists);
  // The refused write must leave the earlier content intact, so the existence check cannot come
  // after truncating the file.
  EXPECT_EQ(pexamo::test::readFile(target), textOf(make()->encode()));
  // The link points to nothing. A check that follows links would see no file, and a plain open for
  // writing would then create the link's target, which is why both the error and the missing
  // target are checked.
  fs::create_symlink(dir_ / "elsewhere", dir_ / "link.bin");
  EXPECT_EQ(thrownReason([&] {
              make()->writeEncodedData(platform::URL::fileURL(dir_ / "link.bin"));
            }).kind,
            Reason::Kind::outputStreamFileAlreadyExists);
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  EXPECT_EQ(thrownReason([&] {
              make()->writeEncodedData(*platform::URL::parse("https://example.invalid/x"));
            }).kind,
            Reason::Kind::outputStreamURLInvalid);
  // Missing parent directories are not created for the caller; the write fails instead.
  EXPECT_EQ(thrownReason([&] {
              make()->writeEncodedData(platform::URL::fileURL(dir_ / "no" / "such" / "dir.bin"));
            }).kind,
            Reason::Kind::outputStreamCreationFailed);
}

TEST_F(MultipartFormDataTest, MimeTypesOfFileParts) {
  EXPECT_EQ(MultipartFormData::mimeType("png"), "image/png");
  EXPECT_EQ(MultipartFormData::mimeType("unknown-extension"), "application/octet-stream");
  MultipartFormData form;
  // An unknown extension is accepted and gets the generic type, unlike a filename with no
  // extension, which is an append failure.
  form.appendFile(platform::URL::fileURL(dir_.writeFile("data.weird-ext", "x")), "f");
  ASSERT_EQ(form.bodyParts().size(), 1u);
  EXPECT_EQ(form.bodyParts()[0]->headers.value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(form.bodyParts()[0]->headers.value("Content-Disposition"),
            "form-data; name=\"f\"; filename=\"data.weird-ext\"");
}

TEST_F(MultipartFormDataTest, LargeFormsGoThroughAPrivateTemporaryFile) {
  const auto make = [](std::size_t size) {
    auto form = std::make_unique<MultipartFormData>(platform::FileManager::defaultManager(), "t");
    form->appendData(formBytesOf(std::string(size, 'q')), "q");
    return form;
  };
  // The threshold is compared with the sum of the bodies, not the encoded size: with boundaries
  // and headers this form exceeds 1000 bytes, yet it stays in memory.
  const auto below = encodeMultipartBody(*make(999), 1000);
  ASSERT_FALSE(below.isFile());
  EXPECT_EQ(*below.data(), make(999)->encode());

  // A length equal to the threshold already goes to a file.
  const auto atThreshold = encodeMultipartBody(*make(1000), 1000);
  ASSERT_TRUE(atThreshold.isFile());
  const fs::path file = atThreshold.fileURL()->filePath();
  const fs::path folder = multipartFormDirectory(platform::FileManager::defaultManager());
  EXPECT_EQ(file.parent_path(), folder);
  EXPECT_EQ(folder.filename(), "multipart.form.data");
  EXPECT_EQ(folder.parent_path().filename(), "org.pneumatic.manager");
  // The name is an upper-case version 4 UUID: the third group starts with 4 and the fourth with 8,
  // 9, A or B.
  EXPECT_TRUE(std::regex_match(file.filename().string(),
                               std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                                          "[0-9A-F]{12}")))
      << file;
  EXPECT_EQ(modeOf(file), 0600);
  // Both directory levels are closed to other users, so the names of the files inside cannot be
  // listed by them either.
  EXPECT_EQ(modeOf(folder), 0700);
  EXPECT_EQ(modeOf(folder.parent_path()), 0700);
  EXPECT_EQ(pexamo::test::readFile(file), textOf(make(1000)->encode()));
  // The caller removes it when the upload is done.
  EXPECT_TRUE(platform::FileManager::defaultManager().removeItem(file).isSuccess());
  EXPECT_FALSE(fs::exists(file));

  // A failed write leaves no file behind.
  MultipartFormData broken;
  // The declared 2000 bytes take the form over the threshold and onto the file path. The stream
  // gives just 5, so the write fails after that choice.
  broken.appendStream(streamOf("short"), 2000, "s", "s.bin", "application/octet-stream");
  EXPECT_EQ(thrownReason([&] { encodeMultipartBody(broken, 1000); }).kind,
            Reason::Kind::inputStreamReadFailed);
  // The folder hangs off the default file manager, not this test's own directory. The check
  // therefore relies on the removal above and on other users of the folder having cleaned up.
  EXPECT_TRUE(fs::is_empty(folder));
}

// ---- Parsed by a real server: httpbin's /post, sent with plain libcurl.

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  // libcurl hands over chunks without a terminating zero, so the length must be given. A response
  // may arrive in several calls, hence the append.
  static_cast<std::string*>(user)->append(data, size * count);
  // Returning a different number than was offered makes libcurl abort the transfer with a write
  // error.
  return size * count;
}

nlohmann::json postToHttpbin(const std::string& contentType, const std::string& body) {
  const auto httpbin = pexamo::test::HttpbinServer::shared();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  const std::string header = "Content-Type: " + contentType;
  // libcurl does not copy the list, so it has to stay alive until the transfer is done; the owning
  // pointer keeps it to the end of the function.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, header.c_str()), curl_slist_free_all);
  std::string response;
  const std::string url = httpbin->url("/post");
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  // Overrides the form-urlencoded type that libcurl sends by default with POSTFIELDS. The server
  // needs the multipart type with its boundary to split the body.
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
  // The body is not copied, so it must outlive the transfer. The explicit size on the next line
  // makes zero bytes in it count as data.
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &response);
  // Limits the whole transfer to 30 seconds, so a stuck server fails the test instead of hanging
  // it.
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  const CURLcode code = curl_easy_perform(easy.get());
  EXPECT_EQ(code, CURLE_OK) << curl_easy_strerror(code);
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  EXPECT_EQ(status, 200) << response;
  // With exceptions turned off, text that is not JSON yields a discarded value. Callers check for
  // it before they index.
  return nlohmann::json::parse(response, nullptr, false);
}

TEST_F(MultipartFormDataTest, HttpbinReadsEveryFieldAndFile) {
  const auto textFile = dir_.writeFile("notes.txt", "line one\nline two\n");
  MultipartFormData form;
  form.appendData(formBytesOf("plain value"), "field");
  // The bytes are UTF-8, c3 a9 for é and e2 82 ac for the euro sign, and must come back unchanged.
  form.appendData(formBytesOf("caf\xc3\xa9 \xe2\x82\xac"), "unicode");
  form.appendData(formBytesOf(""), "empty");
  form.appendFile(platform::URL::fileURL(textFile), "document");
  form.appendStream(streamOf("from a stream"), 13, "stream", "stream.txt", "text/plain");
  // The name tries to close its quotes and start a Content-Type header of its own.
  form.appendData(formBytesOf("not a header"), "evil\"\r\nContent-Type: text/html");

  const auto json = postToHttpbin(form.contentType(), textOf(form.encode()));
  ASSERT_FALSE(json.is_discarded());
  EXPECT_EQ(json["headers"]["Content-Type"], form.contentType());
  const auto& fields = json["form"];
  EXPECT_EQ(fields["field"], "plain value");
  EXPECT_EQ(fields["unicode"], "caf\xc3\xa9 \xe2\x82\xac");
  EXPECT_EQ(fields["empty"], "");
  const auto& files = json["files"];
  EXPECT_EQ(files["document"], "line one\nline two\n");
  EXPECT_EQ(files["stream"], "from a stream");
  // The hostile name stays one field with its value; nothing was injected.
  EXPECT_EQ(fields.size(), 4u) << fields.dump();
  EXPECT_EQ(files.size(), 2u) << files.dump();
  bool found = false;
  // Looks the field up by its prefix, so the test does not depend on how the server presents the
  // escaped rest of the name.
  for (const auto& [name, value] : fields.items()) {
    if (name.rfind("evil", 0) == 0) {
      found = true;
      EXPECT_EQ(value, "not a header");
      EXPECT_EQ(name.find('\n'), std::string::npos);
    }
  }
  EXPECT_TRUE(found) << fields.dump();
}

TEST_F(MultipartFormDataTest, HttpbinReadsABodyEncodedThroughATemporaryFile) {
  MultipartFormData form;
  // The first 10 bodies have 47 bytes and the other 30 have 48. Together that is 1910, well above
  // the threshold of 1000.
  for (int i = 0; i < 40; ++i) {
    form.appendData(formBytesOf("value-" + std::to_string(i) + std::string(40, 'v')),
                    "field" + std::to_string(i));
  }
  const auto body = encodeMultipartBody(form, 1000);
  ASSERT_TRUE(body.isFile());
  const std::string encoded = pexamo::test::readFile(body.fileURL()->filePath());
  // The content is already in memory, so the file can go before the request. Removing it here also
  // keeps a later failure from leaving it in the shared folder.
  fs::remove(body.fileURL()->filePath());
  // The form keeps its boundary after encoding, so its content type still matches the bytes read
  // from the file.
  const auto json = postToHttpbin(form.contentType(), encoded);
  ASSERT_FALSE(json.is_discarded());
  // Stops on a wrong count, so the loop below does not index fields that are absent.
  ASSERT_EQ(json["form"].size(), 40u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(json["form"]["field" + std::to_string(i)],
              "value-" + std::to_string(i) + std::string(40, 'v'));
  }
}

}  // namespace
}  // namespace pneumatic
