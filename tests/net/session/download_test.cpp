// Downloads through a session against nginx and httpbin: where the file
// lands (default, given and suggested destinations with their options),
// cancelling with and without resume data and continuing from it, the
// response handlers and the download form of validation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "net/requests/download_request.h"
#include "platform/foundation/file_manager.h"
#include "platform/system/private_directory.h"
#include "tests/net/session/session_test_support.h"

namespace pneumatic::test {
namespace {

namespace fs = std::filesystem;
using platform::dispatch::Queue;
using Options = DownloadRequestOptions;
using RawResponse = DownloadResponse<std::optional<platform::URL>>;

// Binary mode keeps the bytes as they are, so the result can be compared exactly. A file that
// cannot be opened gives an empty string rather than an error, which still fails a comparison with
// non-empty content.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Records the names of the download-related events, in order.
class DownloadMonitor final : public EventMonitor {
 public:
  // This queue is serial, so an empty sync on it returns after the events queued earlier have been
  // recorded. The tests do that before they check order, counts or absence.
  platform::dispatch::QueuePtr queue() const override { return queue_; }
  // Returns a copy made under the lock, so has, count and indexOf can search it while further
  // events are being added.
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool has(const std::string& name) const {
    const auto all = events();
    return std::find(all.begin(), all.end(), name) != all.end();
  }
  int count(const std::string& name) const {
    const auto all = events();
    return static_cast<int>(std::count(all.begin(), all.end(), name));
  }
  // The position of the first `name`, or -1.
  int indexOf(const std::string& name) const {
    const auto all = events();
    const auto it = std::find(all.begin(), all.end(), name);
    return it == all.end() ? -1 : static_cast<int>(it - all.begin());
  }

  // Stores the offset and the name under one lock. It does not go through add(), which would lock
  // the same non-recursive mutex a second time.
  void downloadTaskDidResumeAtOffset(const SessionRef&, const DownloadTaskRef&, std::int64_t offset,
                                     std::int64_t) override {
    std::lock_guard lock(mutex_);
    resumeOffset = offset;
    events_.push_back("downloadTaskDidResumeAtOffset");
  }
  void downloadTaskDidFinishDownloadingToURL(const SessionRef&, const DownloadTaskRef&,
                                             const platform::URL&) override {
    add("downloadTaskDidFinishDownloadingToURL");
  }
  void requestDidCreateURLRequest(const std::shared_ptr<Request>&,
                                  const platform::URLRequest&) override {
    add("requestDidCreateURLRequest");
  }
  void requestDidCreateTask(const std::shared_ptr<Request>&, const TaskRef&) override {
    add("requestDidCreateTask");
  }
  void requestDidCancel(const std::shared_ptr<Request>&) override { add("requestDidCancel"); }
  void requestDidCancelTask(const std::shared_ptr<Request>&, const TaskRef&) override {
    add("requestDidCancelTask");
  }
  void requestDidFinishDownloadingUsingTaskWithResult(
      const std::shared_ptr<DownloadRequest>&, const TaskRef&,
      const platform::Result<platform::URL, PNError>&) override {
    add("requestDidFinishDownloadingUsingTaskWithResult");
  }
  void requestDidCreateDestinationURL(const std::shared_ptr<DownloadRequest>&,
                                      const platform::URL&) override {
    add("requestDidCreateDestinationURL");
  }
  void requestDidValidateRequestResponseFileURLWithResult(
      const std::shared_ptr<DownloadRequest>&, const std::optional<platform::URLRequest>&,
      const HTTPResponseRef&, const std::optional<platform::URL>&,
      const ValidationResult&) override {
    add("requestDidValidateRequestResponseFileURLWithResult");
  }
  void requestDidParseDownloadResponse(const std::shared_ptr<DownloadRequest>&,
                                       const RawResponse&) override {
    add("requestDidParseDownloadResponse");
  }
  void requestDidParseDownloadResponseValue(const std::shared_ptr<DownloadRequest>&,
                                            const AnyResponse&) override {
    add("requestDidParseDownloadResponseValue");
  }

  // Public and read without the lock, so a test must drain the monitor's queue before looking at
  // it. It stays empty unless a resume was reported.
  std::optional<std::int64_t> resumeOffset;

 private:
  // Takes the mutex itself, so a caller must not already hold it.
  void add(std::string name) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(name));
  }
  platform::dispatch::QueuePtr queue_ = Queue::makeSerial("test.downloadMonitor");
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// The server and the served contents are static and shared by the whole suite, while the monitor
// and the directory are made anew for each test. Tests may therefore write freely into dir_ but
// must leave the served files unchanged.
class DownloadTest : public SessionTest {
 protected:
  // This hides the base class's function of the same name, and GoogleTest calls just the one it
  // finds here, so the base setup has to be called explicitly and first.
  static void SetUpTestSuite() {
    SessionTest::SetUpTestSuite();
    nginx_ = pexamo::test::NginxServer::shared();
    small_ = "the body of a small download\n";
    nginx_->addFile("dl/small.txt", small_);
    nginx_->addFile("dl/empty.txt", "");
    nginx_->addFile("dl/value.json", R"({"user":"ann","level":3})");
    // Big enough that a cancel lands after the first burst of the rate-
    // limited location, small enough that the rest comes within seconds.
    resumable_ = nginx_->addRandomFile("dl/resumable.bin", 448 * 1024, 42);
  }

  // Adds the monitor that downloads_ holds at the time of the call, so a test that wants a fresh
  // monitor must replace downloads_ before making its session. The options are taken by value,
  // which leaves the caller's copy without the monitor.
  std::shared_ptr<Session> makeDownloadSession(SessionOptions options = {}) {
    options.eventMonitors.push_back(downloads_);
    return makeSession(std::move(options));
  }
  // A destination into the test's directory with the given options.
  static DownloadRequestDestination into(fs::path path, Options options = {}) {
    // The path and options are captured by value because the closure runs after into() has
    // returned. Both arguments are ignored, so a second attempt of the same request aims at the
    // same path, which is why the retry tests add removeExistingFile.
    return
        [path = std::move(path), options](const platform::URL&, const platform::HTTPURLResponse&) {
          return DownloadDestinationResult{platform::URL::fileURL(path), options};
        };
  }
  // Waits for the raw response of `request` on the main queue. The handler
  // holds its slot itself: after a timeout it may still come.
  RawResponse rawResponse(const std::shared_ptr<DownloadRequest>& request) {
    const auto received = std::make_shared<std::optional<RawResponse>>();
    request->response([received](const RawResponse& response) { *received = response; });
    const bool arrived = waitFor([&] { return received->has_value(); });
    // GoogleTest's ASSERT macros return without a value and so cannot be used in a function that
    // returns one. Throwing ends the test as a failure and keeps the empty slot from being
    // dereferenced below.
    if (!arrived) throw std::runtime_error("no response within the time limit");
    return **received;
  }

  static inline std::shared_ptr<pexamo::test::NginxServer> nginx_;
  static inline std::string small_;
  static inline std::string resumable_;
  // Not static, so events from one test do not show up in the counts of another.
  std::shared_ptr<DownloadMonitor> downloads_ = std::make_shared<DownloadMonitor>();
  pexamo::test::TempDir dir_{"pneumatic-download"};
};

TEST_F(DownloadTest, DefaultDestinationKeepsTheFileBesideTheTemporaryOneWithThePrefix) {
  const auto session = makeDownloadSession();
  const auto request = session->download(nginx_->httpUrl("/dl/small.txt"));
  std::optional<DownloadResponse<platform::URL>> received;
  request->responseURL([&](const DownloadResponse<platform::URL>& r) { received = r; });
  ASSERT_TRUE(waitFor([&] { return received.has_value(); }));

  // The streamed text is evaluated just when the assertion fails, so error() is not dereferenced
  // on success. The same pattern is used throughout these tests.
  ASSERT_TRUE(received->value()) << received->error()->description();
  const fs::path path = received->value()->filePath();
  EXPECT_EQ(path.parent_path(), platform::FileManager::defaultManager().temporaryDirectory());
  // rfind with position 0 can match at the very start and nowhere else, so this is a prefix test:
  // it gives 0 when the name begins with the prefix and npos otherwise.
  EXPECT_EQ(path.filename().string().rfind("Pneumatic_", 0), 0u) << path;
  EXPECT_EQ(readFile(path), small_);
  EXPECT_EQ(request->fileURL(), *received->value());
  EXPECT_EQ(received->fileURL, *received->value());
  EXPECT_EQ(received->response->statusCode(), 200);
  // Zero is allowed, since passing on a URL can take less time than the clock resolves.
  EXPECT_GE(received->serializationDuration, 0);
  EXPECT_FALSE(received->resumeData);

  // The response may arrive before the monitor has recorded the last events. The session is
  // settled first and the monitor's queue drained second; the other way round, events queued
  // during settling could be missed.
  settle(*session);
  downloads_->queue()->sync([] {});
  // The file is reported, placed, then the request learns of it.
  const int finished = downloads_->indexOf("downloadTaskDidFinishDownloadingToURL");
  const int placed = downloads_->indexOf("requestDidCreateDestinationURL");
  const int told = downloads_->indexOf("requestDidFinishDownloadingUsingTaskWithResult");
  // indexOf gives -1 for a missing event, which would count as earlier than anything. With the
  // first index known to be at least 0, the two comparisons below also prove that the later events
  // happened.
  ASSERT_GE(finished, 0);
  EXPECT_LT(finished, placed);
  EXPECT_LT(placed, told);
  EXPECT_EQ(downloads_->count("requestDidParseDownloadResponseValue"), 1);
  // The default destination is outside dir_, so the file is removed by hand. The error_code
  // overload does not throw if that fails.
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Where a file lands for each combination of an existing file, a missing
// directory and the two options.
TEST_F(DownloadTest, GivenDestinationWithItsOptions) {
  // An empty failureCode means that the download is expected to succeed; otherwise it is the code
  // of the underlying file error.
  struct Case {
    const char* name;
    fs::path relative;
    bool existing;
    Options options;
    std::optional<std::int64_t> failureCode;  // the file error of a failed move
  };
  // Each case has its own relative path, so a file or directory left by one cannot change the
  // outcome of the next. An existing file without removeExistingFile gives writeFileExists, and a
  // missing parent without createIntermediateDirectories gives noSuchFile.
  const Case cases[] = {
      {"a free name", "free.txt", false, {}, std::nullopt},
      {"an existing file", "taken.txt", true, {}, platform::FileErrorCode::writeFileExists},
      {"an existing file, replaced", "replaced.txt", true, Options::removeExistingFile,
       std::nullopt},
      {"a missing directory", "missing/a.txt", false, {}, platform::FileErrorCode::noSuchFile},
      {"a missing directory, created", "made/deep/a.txt", false,
       Options::createIntermediateDirectories, std::nullopt},
      {"both options", "both/b.txt", false,
       Options{Options::createIntermediateDirectories, Options::removeExistingFile}, std::nullopt},
  };
  const auto session = makeDownloadSession();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / c.relative;
    // Written before the request starts, with content that differs from the served file, so the
    // checks below can tell a replaced file from an untouched one.
    if (c.existing) dir_.writeFile(c.relative, "the old content");
    const auto request = session->download(nginx_->httpUrl("/dl/small.txt"), HTTPMethod::get,
                                           std::nullopt, std::make_shared<const URLEncoding>(),
                                           std::nullopt, nullptr, nullptr, into(path, c.options));
    const auto response = rawResponse(request);
    if (!c.failureCode) {
      ASSERT_TRUE(response.value()) << response.error()->description();
      EXPECT_EQ(*response.value(), platform::URL::fileURL(path));
      EXPECT_EQ(readFile(path), small_);
      continue;
    }
    ASSERT_TRUE(response.error());
    const PNError& error = *response.error();
    // A failed move wraps the file error and names both ends: the destination that was asked for,
    // and the source, which must be some other path.
    EXPECT_TRUE(error.isDownloadedFileMoveError()) << error.description();
    ASSERT_TRUE(error.underlyingError());
    EXPECT_EQ(error.underlyingError()->code(), c.failureCode);
    EXPECT_EQ(error.destinationURL(), platform::URL::fileURL(path));
    ASSERT_TRUE(error.sourceURL());
    EXPECT_NE(*error.sourceURL(), platform::URL::fileURL(path));
    // Neither the response nor the request may offer a file that did not reach its destination.
    // The URL request is still present, because the transfer itself took place.
    EXPECT_FALSE(response.fileURL);
    EXPECT_FALSE(request->fileURL());
    EXPECT_EQ(response.serializationDuration, 0);
    EXPECT_TRUE(response.request);
    // A refused move must leave the file that was already there intact.
    if (c.existing) {
      EXPECT_EQ(readFile(path), "the old content");
    }
  }
}

// A rename cannot cross file systems, so here the content has to be copied and the old file
// replaced. Besides the content, the test checks that no helper file is left beside the target.
TEST_F(DownloadTest, ReplacingAcrossFileSystemsLeavesOnlyTheNewFile) {
  struct stat shm {
  }, tmp{};
  const auto temporary = platform::FileManager::defaultManager().temporaryDirectory();
  // The test means something just when the two directories have different device numbers. It is
  // also skipped when either of them cannot be examined, for example where /dev/shm does not
  // exist.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(temporary.c_str(), &tmp) != 0 ||
      shm.st_dev == tmp.st_dev) {
    GTEST_SKIP() << "/dev/shm and the temporary directory are on the same file system";
  }
  // A writable array, because mkdtemp replaces the X characters in place with the name it has
  // chosen.
  char pattern[] = "/dev/shm/pneumatic-download-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  // Built after mkdtemp, when the pattern holds the real directory name.
  const fs::path other(pattern);
  { std::ofstream(other / "target.txt") << "the old content"; }
  const auto session = makeDownloadSession();
  const auto request =
      session->download(nginx_->httpUrl("/dl/small.txt"), HTTPMethod::get, std::nullopt,
                        std::make_shared<const URLEncoding>(), std::nullopt, nullptr, nullptr,
                        into(other / "target.txt", Options::removeExistingFile));
  const auto response = rawResponse(request);
  ASSERT_TRUE(response.value()) << response.error()->description();
  EXPECT_EQ(readFile(other / "target.txt"), small_);
  // Listing the directory shows leftovers under whatever name they were given: one extra entry
  // makes the vectors differ.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(other)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"target.txt"});
  std::error_code ignored;
  // This directory is outside dir_, so the test has to remove it itself.
  fs::remove_all(other, ignored);
}

TEST_F(DownloadTest, SuggestedDestinationUsesOneSafeNameFromTheServer) {
  // The caches directory is the test's own, not the user's. The process's
  // private directory, where every download lands first, is placed under the
  // caches directory once, at its first use: it is made before the change,
  // so that it does not go with this test's folder (the later downloads of
  // the process would have nowhere to land).
  ASSERT_FALSE(platform::system::processPrivateDirectory().empty());
  const char* previous = std::getenv("XDG_CACHE_HOME");
  // Copied into a string at once, because the pointer from getenv may no longer be valid after
  // setenv. An empty optional records that the variable was not set, which is restored differently
  // from an empty value.
  const std::optional<std::string> saved =
      previous ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);

  const auto session = makeDownloadSession();
  // httpbin sends the query back as a response header. Decoded, it reads attachment;
  // filename="../../evil.txt", a name that tries to climb two directories up from the destination.
  const auto request = session->download(
      url("/response-headers?Content-Disposition=attachment%3B%20filename%3D%22..%2F..%2Fevil.txt%"
          "22"),
      HTTPMethod::get, std::nullopt, std::make_shared<const URLEncoding>(), std::nullopt, nullptr,
      nullptr,
      suggestedDownloadDestination(
          SearchPathDirectory::cachesDirectory, userDomainMask,
          Options{Options::createIntermediateDirectories, Options::removeExistingFile}));
  const auto response = rawResponse(request);
  // The environment is restored before the assertions, since a failed ASSERT returns from the test
  // and would leave the changed variable to the tests after it.
  if (saved) {
    ::setenv("XDG_CACHE_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_CACHE_HOME");
  }

  // Two levels are checked: value() says that the download succeeded, and the optional inside it
  // that there is a file URL.
  ASSERT_TRUE(response.value() && *response.value()) << response.error()->description();
  const fs::path path = (*response.value())->filePath();
  // The file must lie directly in the caches directory, so the slashes of the suggested name may
  // not create subdirectories either.
  EXPECT_EQ(path.parent_path(), dir_ / "cache");
  EXPECT_EQ(path.filename().string().find('/'), std::string::npos);
  // Looks for the last part of the name without fixing how the dots and slashes before it are
  // replaced.
  EXPECT_NE(path.filename().string().find("evil.txt"), std::string::npos) << path;
  EXPECT_NE(readFile(path).find("Content-Disposition"), std::string::npos);
  // Nothing escaped the directory.
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "evil.txt"));
  // The check above covers cache/../../evil.txt, which is the parent of dir_. This one covers a
  // name that climbs a single level, cache/../evil.txt, which is dir_ itself.
  EXPECT_FALSE(fs::exists(dir_ / "evil.txt"));
}

TEST_F(DownloadTest, CancelWithResumeDataThenContinueGivesTheSameBytes) {
  const auto session = makeDownloadSession();
  // Tests that attach a response handler get their download started without calling resume(). Here
  // the transfer must be running before there is a handler, so it is started explicitly.
  const auto first = session->download(nginx_->httpUrl("/slow/dl/resumable.bin"))->resume();
  // Well past the first burst, so the cancel lands mid-transfer.
  ASSERT_TRUE(waitFor([&] { return first->downloadProgress().completedUnitCount() > 100 * 1024; }));
  // The total comes from the server's answer, so it is the whole 458752 bytes even though the
  // transfer is still under way.
  EXPECT_EQ(first->downloadProgress().totalUnitCount(),
            static_cast<std::int64_t>(resumable_.size()));

  std::mutex mutex;
  // The outer optional says whether the completion was called, the inner one whether it was given
  // data. A single optional could not tell a completion called without data from one not called at
  // all.
  std::optional<std::optional<Bytes>> handed;
  first->cancelByProducingResumeData([&](const std::optional<Bytes>& data) {
    // The completion may run on another thread than the test, so the slot is written and read
    // under the mutex.
    std::lock_guard lock(mutex);
    handed = data;
  });
  // The request counts as cancelled as soon as the call returns, before its response has arrived.
  EXPECT_TRUE(first->isCancelled());
  // Waiting for the response comes before reading the slot: by then the completion must have been
  // called, which the assertions below check.
  const auto cancelled = rawResponse(first);
  std::optional<Bytes> data;
  {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(handed);
    ASSERT_TRUE(*handed);
    data = *handed;
  }
  ASSERT_TRUE(cancelled.error());
  EXPECT_TRUE(cancelled.error()->isExplicitlyCancelledError());
  // The data given to the completion, the data in the response and the data kept by the request
  // must be identical.
  EXPECT_EQ(cancelled.resumeData, data);
  EXPECT_EQ(first->resumeData(), data);
  EXPECT_FALSE(cancelled.fileURL);

  // A second cancel does nothing and never calls its completion.
  bool calledAgain = false;
  // The flag is checked after the second download has finished, which leaves a wrongly called
  // completion time to show itself.
  first->cancelByProducingResumeData([&](const std::optional<Bytes>&) { calledAgain = true; });

  // Remembers how many events there are so far. The first download did create a URL request, so
  // the check for none must start after this point.
  const auto events = downloads_->events().size();
  const fs::path path = dir_ / "resumed.bin";
  const auto resumed = session->downloadResumingWith(*data, nullptr, into(path));
  std::optional<DownloadResponse<platform::URL>> done;
  resumed->responseURL([&](const DownloadResponse<platform::URL>& r) { done = r; });
  // The rest of the file is still rate-limited, so this wait is given its own limit of 20 seconds.
  ASSERT_TRUE(waitFor([&] { return done.has_value(); }, std::chrono::seconds(20)));
  ASSERT_TRUE(done->value()) << done->error()->description();
  EXPECT_EQ(done->value()->filePath(), path);
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both contents, 448 KiB of binary
  // data, on a mismatch.
  EXPECT_TRUE(readFile(path) == resumable_) << "the continued file differs from the original";
  EXPECT_FALSE(calledAgain);

  // Resume data builds no URL request; the progress starts at the offset and
  // ends at the whole size.
  EXPECT_FALSE(done->request);
  EXPECT_TRUE(resumed->requests().empty());
  // The completed count includes the bytes of the cancelled transfer. A count of just the second
  // transfer would end below 458752.
  EXPECT_EQ(resumed->downloadProgress().completedUnitCount(),
            static_cast<std::int64_t>(resumable_.size()));
  EXPECT_EQ(resumed->downloadProgress().totalUnitCount(),
            static_cast<std::int64_t>(resumable_.size()));
  settle(*session);
  downloads_->queue()->sync([] {});
  const auto after = downloads_->events();
  EXPECT_EQ(std::count(after.begin() + static_cast<std::ptrdiff_t>(events), after.end(),
                       "requestDidCreateURLRequest"),
            0);
  ASSERT_TRUE(downloads_->resumeOffset);
  // The cancel came after more than 102400 bytes had been reported, so the continued transfer must
  // start beyond that. An offset of 0 would mean that the file was fetched again from the
  // beginning.
  EXPECT_GT(*downloads_->resumeOffset, 100 * 1024);
}

// cancel() and cancelProducingResumeData(false) end a running download the
// same way: cancelled at once, no resume data, the cancel before the task's.
TEST_F(DownloadTest, PlainCancelAsksForNoResumeData) {
  struct Case {
    const char* name;
    std::function<void(DownloadRequest&)> cancel;
  };
  const Case cases[] = {
      {"cancel()", [](DownloadRequest& r) { r.cancel(); }},
      {"cancelProducingResumeData(false)",
       [](DownloadRequest& r) { r.cancelProducingResumeData(false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaced before the session is made, because makeDownloadSession registers the current
    // monitor. Without a new one, the second case would find the first case's events and count two
    // cancels.
    downloads_ = std::make_shared<DownloadMonitor>();
    const auto session = makeDownloadSession();
    const auto request = session->download(nginx_->httpUrl("/slow/dl/resumable.bin"))->resume();
    // Waiting for the first bytes makes sure that there is a running task, so the order of the
    // request's cancel and the task's cancel can be checked.
    ASSERT_TRUE(waitFor([&] { return request->downloadProgress().completedUnitCount() > 0; }));
    c.cancel(*request);
    EXPECT_TRUE(request->isCancelled());
    const auto response = rawResponse(request);
    ASSERT_TRUE(response.error());
    EXPECT_TRUE(response.error()->isExplicitlyCancelledError());
    EXPECT_FALSE(response.resumeData);
    EXPECT_FALSE(response.fileURL);
    EXPECT_FALSE(request->resumeData());

    settle(*session);
    downloads_->queue()->sync([] {});
    const int cancel = downloads_->indexOf("requestDidCancel");
    // Needed for the comparison below: once the first index is at least 0, a missing
    // requestDidCancelTask, which gives -1, makes it fail.
    ASSERT_GE(cancel, 0);
    EXPECT_LT(cancel, downloads_->indexOf("requestDidCancelTask"));
    EXPECT_EQ(downloads_->count("requestDidCancel"), 1);
  }
}

TEST_F(DownloadTest, CancelProducingResumeDataKeepsItWithoutTellingAnyone) {
  const auto session = makeDownloadSession();
  const auto request = session->download(nginx_->httpUrl("/slow/dl/resumable.bin"))->resume();
  ASSERT_TRUE(
      waitFor([&] { return request->downloadProgress().completedUnitCount() > 100 * 1024; }));
  // This form has no completion to hand the data to, so the response and the request are the
  // places where it can be found.
  request->cancelProducingResumeData(true);
  const auto response = rawResponse(request);
  ASSERT_TRUE(response.resumeData);
  EXPECT_EQ(request->resumeData(), response.resumeData);
}

TEST_F(DownloadTest, DownloadFromResumeDataCancelledBeforeItsTaskGetsNone) {
  // The request queue is held so that the cancel comes after the request was
  // performed but before the session could make its task.
  const auto requestQueue = Queue::makeSerial("test.download.requestQueue");
  // Shared with the held item, which a failed check may leave behind.
  const auto gate = std::make_shared<std::mutex>();
  // Declared after gate, so it is destroyed first: a test that returns early through a failed
  // check still releases the gate and lets the held queue item end.
  std::unique_lock hold(*gate);
  // The first item on the serial queue blocks on the gate, so work queued after it, including the
  // making of the task, waits until hold is released.
  requestQueue->async([gate] { std::lock_guard wait(*gate); });
  SessionOptions options;
  options.requestQueue = requestQueue;
  const auto session = makeDownloadSession(options);

  // The bytes are not valid resume data. That does not matter here, because the request is
  // cancelled before a task could be made from them.
  const auto request = session->downloadResumingWith(bytesOf("not used"));
  session->rootQueue()->sync([] {});  // performed: queued on the held request queue
  request->cancel();
  // Released after the cancel, so the queued work runs and finds a request that is already
  // cancelled.
  hold.unlock();
  const auto response = rawResponse(request);
  ASSERT_TRUE(response.error());
  EXPECT_TRUE(response.error()->isExplicitlyCancelledError());
  EXPECT_FALSE(response.request);
  settle(*session);
  // The two queues are drained in the order the work takes, request queue first and then root
  // queue, so a task made late would show up in the checks below.
  requestQueue->sync([] {});
  session->rootQueue()->sync([] {});
  EXPECT_TRUE(request->tasks().empty());
  downloads_->queue()->sync([] {});
  EXPECT_FALSE(downloads_->has("requestDidCreateTask"));
}

// Five handlers on one request read the same file in different forms. Each must succeed, and they
// must complete in the order in which they were attached.
TEST_F(DownloadTest, ResponseHandlersReadTheDownloadedFile) {
  const auto session = makeDownloadSession();
  const auto request = session->download(nginx_->httpUrl("/dl/value.json"), HTTPMethod::get,
                                         std::nullopt, std::make_shared<const URLEncoding>(),
                                         std::nullopt, nullptr, nullptr, into(dir_ / "value.json"));
  std::vector<std::string> order;
  std::optional<Bytes> data;
  std::optional<std::string> text;
  std::optional<nlohmann::json> json;
  std::optional<Credentials> decoded;
  std::optional<platform::URL> fileURL;
  request
      ->responseData([&](const DownloadResponse<SharedBytes>& r) {
        order.push_back("data");
        if (r.value()) data = *r.value();
      })
      ->responseString([&](const DownloadResponse<std::string>& r) {
        order.push_back("string");
        if (r.value()) text = *r.value();
      })
      ->responseJSON([&](const DownloadResponse<nlohmann::json>& r) {
        order.push_back("json");
        if (r.value()) json = *r.value();
      })
      ->responseDecodable<Credentials>([&](const DownloadResponse<Credentials>& r) {
        order.push_back("decodable");
        if (r.value()) decoded = *r.value();
      })
      ->responseURL([&](const DownloadResponse<platform::URL>& r) {
        order.push_back("url");
        if (r.value()) fileURL = *r.value();
      });
  // Each handler adds to order whether or not it has a value, so a failed serializer shows up as a
  // missing value below and not as a timeout here.
  ASSERT_TRUE(waitFor([&] { return order.size() == 5; }));
  EXPECT_EQ(order, (std::vector<std::string>{"data", "string", "json", "decodable", "url"}));
  // Must match the content written to dl/value.json in SetUpTestSuite.
  const std::string body = R"({"user":"ann","level":3})";
  EXPECT_EQ(data, bytesOf(body));
  EXPECT_EQ(text, body);
  EXPECT_EQ(json, nlohmann::json::parse(body));
  EXPECT_EQ(decoded, (Credentials{"ann", 3}));
  EXPECT_EQ(fileURL, platform::URL::fileURL(dir_ / "value.json"));
}

TEST_F(DownloadTest, SerializersReportAFileThatCannotBeRead) {
  // The file is gone by the time the serializer looks for it.
  const auto session = makeDownloadSession();
  const fs::path path = dir_ / "vanishing.txt";
  const auto request = session->download(nginx_->httpUrl("/dl/small.txt"), HTTPMethod::get,
                                         std::nullopt, std::make_shared<const URLEncoding>(),
                                         std::nullopt, nullptr, nullptr, into(path));
  // The validator serves as a hook between two steps: the file is already at its destination, and
  // the serializer has not read it yet. It reports success, so the failure can come from nothing
  // but the later read.
  request->validate([path](const auto&, const auto&, const auto&) {
    std::error_code ignored;
    fs::remove(path, ignored);
    return ValidationResult(platform::success());
  });
  std::optional<DownloadResponse<std::string>> received;
  request->responseString([&](const DownloadResponse<std::string>& r) { received = r; });
  ASSERT_TRUE(waitFor([&] { return received.has_value(); }));
  ASSERT_TRUE(received->error());
  const auto* reason = received->error()->responseSerializationReason();
  // The reason pointer is null for other kinds of error, so it has to be checked before kind and
  // at are read.
  ASSERT_NE(reason, nullptr) << received->error()->description();
  EXPECT_EQ(reason->kind, PNError::ResponseSerializationFailureReason::Kind::inputFileReadFailed);
  EXPECT_EQ(reason->at, platform::URL::fileURL(path));
}

using ValidationKind = PNError::ResponseValidationFailureReason::Kind;

TEST_F(DownloadTest, ValidationOfStatusAndContentType) {
  struct Case {
    const char* name;
    std::string url;
    std::optional<HTTPHeaders> headers;
    std::optional<ValidationKind> failure;
  };
  // The last two cases ask for JSON and both get a text file. The one with content is refused,
  // while the empty one passes, since without a body its type does not count.
  const Case cases[] = {
      {"a 200 text file", nginx_->httpUrl("/dl/small.txt"), std::nullopt, std::nullopt},
      {"a 404", url("/status/404"), std::nullopt, ValidationKind::unacceptableStatusCode},
      {"text where only JSON is accepted", nginx_->httpUrl("/dl/small.txt"),
       HTTPHeaders{{"Accept", "application/json"}}, ValidationKind::unacceptableContentType},
      {"an empty file where only JSON is accepted", nginx_->httpUrl("/dl/empty.txt"),
       HTTPHeaders{{"Accept", "application/json"}}, std::nullopt},
  };
  const auto session = makeDownloadSession();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each download gets its own file name through n, because small.txt is fetched twice and no
    // option to replace an existing file is given.
    const auto request = session->download(
        c.url, HTTPMethod::get, std::nullopt, std::make_shared<const URLEncoding>(), c.headers,
        nullptr, nullptr, into(dir_ / ("validated-" + std::to_string(n++))));
    // Without arguments, validate() checks the status code and then the content type against the
    // request's own Accept header, which is how the JSON cases get their acceptable type.
    request->validate();
    const auto response = rawResponse(request);
    if (!c.failure) {
      EXPECT_TRUE(response.value()) << response.error()->description();
      continue;
    }
    ASSERT_TRUE(response.error());
    const auto* reason = response.error()->responseValidationReason();
    ASSERT_NE(reason, nullptr) << response.error()->description();
    EXPECT_EQ(reason->kind, *c.failure);
    if (reason->kind == ValidationKind::unacceptableStatusCode) {
      EXPECT_EQ(reason->code, 404);
    }
    if (reason->kind == ValidationKind::unacceptableContentType) {
      // The reason reports both sides of the mismatch: the accepted types as the request stated
      // them, and the type that the server sent.
      EXPECT_EQ(reason->acceptableContentTypes, std::vector<std::string>{"application/json"});
      EXPECT_EQ(reason->responseContentType, "text/plain");
    }
  }
  settle(*session);
  downloads_->queue()->sync([] {});
  // Two checks per request, except where the status check failed first.
  EXPECT_EQ(downloads_->count("requestDidValidateRequestResponseFileURLWithResult"), 7);
}

TEST_F(DownloadTest, CustomValidationErrorsAndAnUnreadableFile) {
  const auto session = makeDownloadSession();
  const auto start = [&](const fs::path& path) {
    return session->download(nginx_->httpUrl("/dl/small.txt"), HTTPMethod::get, std::nullopt,
                             std::make_shared<const URLEncoding>(), std::nullopt, nullptr, nullptr,
                             into(path));
  };

  // A PNError is kept as it is; any other error is wrapped.
  const auto own = start(dir_ / "own.txt");
  own->validate([](const auto&, const auto&, const std::optional<platform::URL>& file) {
    EXPECT_TRUE(file);
    // The cancel error is just a PNError that is easy to recognise; the request itself is not
    // cancelled. If it were wrapped as a validation failure, the check below would fail.
    return ValidationResult(platform::failure(platform::Error(PNError::explicitlyCancelled())));
  });
  const auto ownResponse = rawResponse(own);
  ASSERT_TRUE(ownResponse.error());
  EXPECT_TRUE(ownResponse.error()->isExplicitlyCancelledError())
      << ownResponse.error()->description();

  const auto other = start(dir_ / "other.txt");
  other->validate([](const auto&, const auto&, const auto&) {
    return ValidationResult(
        platform::failure(platform::Error::make("test.domain", 7, "not acceptable here")));
  });
  const auto otherResponse = rawResponse(other);
  ASSERT_TRUE(otherResponse.error());
  // The foreign error is not passed on directly but sits inside a customValidationFailed reason,
  // where its code 7 can still be read.
  const auto* custom = otherResponse.error()->responseValidationReason();
  ASSERT_NE(custom, nullptr) << otherResponse.error()->description();
  EXPECT_EQ(custom->kind, ValidationKind::customValidationFailed);
  ASSERT_TRUE(custom->error);
  EXPECT_EQ(custom->error->code(), 7);

  // A file removed before the content-type check cannot be read.
  const fs::path gone = dir_ / "gone.txt";
  const auto unreadable = start(gone);
  // Validators run in the order they were added: the first removes the file and succeeds, and the
  // second then finds nothing to read. Its pattern accepts every type, so a type mismatch cannot
  // be the cause of the failure.
  unreadable
      ->validate([gone](const auto&, const auto&, const auto&) {
        std::error_code ignored;
        fs::remove(gone, ignored);
        return ValidationResult(platform::success());
      })
      ->validate(AcceptableContentTypes{"*/*"});
  const auto unreadableResponse = rawResponse(unreadable);
  ASSERT_TRUE(unreadableResponse.error());
  const auto* readFailed = unreadableResponse.error()->responseValidationReason();
  ASSERT_NE(readFailed, nullptr) << unreadableResponse.error()->description();
  EXPECT_EQ(readFailed->kind, ValidationKind::dataFileReadFailed);
  EXPECT_EQ(readFailed->at, platform::URL::fileURL(gone));
}

TEST_F(DownloadTest, ARetryStartsWithoutTheFileOfTheFailedAttempt) {
  // The adapter runs for every attempt before its task exists; there it sees
  // what the request holds between the attempts.
  std::mutex mutex;
  // The interceptor is built before the request exists, so the request is filled in later. A weak
  // pointer keeps the interceptor from extending the life of the request that uses it.
  std::weak_ptr<DownloadRequest> held;
  std::vector<std::optional<platform::URL>> seenBeforeRetry;
  const auto interceptor = makeInterceptor(
      [&](platform::URLRequest request, const std::shared_ptr<Session>&, AdaptCompletion done) {
        std::lock_guard lock(mutex);
        // The first attempt is skipped because its retry count is 0. It may also run before held
        // has been set, in which case lock() gives null.
        if (const auto me = held.lock(); me && me->retryCount() > 0) {
          seenBeforeRetry.push_back(me->fileURL());
          EXPECT_FALSE(me->resumeData());
        }
        done(platform::success(std::move(request)));
      },
      [](const std::shared_ptr<Request>& request, const std::shared_ptr<Session>&,
         const platform::Error&, RetryCompletion done) {
        // Allows a single retry: the first failure sees a count of 0 and is retried, while a later
        // one would see 1 and end the request.
        done(request->retryCount() == 0 ? RetryResult::retry() : RetryResult::doNotRetry());
      });
  const auto session = makeDownloadSession();
  const fs::path path = dir_ / "retried.txt";
  // The first attempt's file is still at the path when the second one lands, so without
  // removeExistingFile the second move would fail with an existing file.
  const auto request =
      session->download(nginx_->httpUrl("/dl/small.txt"), HTTPMethod::get, std::nullopt,
                        std::make_shared<const URLEncoding>(), std::nullopt, interceptor, nullptr,
                        into(path, Options::removeExistingFile));
  {
    std::lock_guard lock(mutex);
    held = request;
  }
  std::atomic<int> validations{0};
  request->validate([&](const auto&, const auto&, const std::optional<platform::URL>& file) {
    EXPECT_TRUE(file);
    // The old value of the counter is compared: the first call sees 0 and fails the attempt, the
    // second sees 1 and accepts it.
    if (validations++ > 0) return ValidationResult(platform::success());
    return ValidationResult(platform::failure(platform::Error::make("test.domain", 1, "again")));
  });
  const auto response = rawResponse(request);
  ASSERT_TRUE(response.value()) << response.error()->description();
  EXPECT_EQ(request->retryCount(), 1);
  EXPECT_EQ(validations.load(), 2);
  EXPECT_EQ(response.fileURL, platform::URL::fileURL(path));
  std::lock_guard lock(mutex);
  // Expects one entry without a value: the adapter ran once for a retry, and by then the request
  // had let go of the first attempt's file URL.
  EXPECT_EQ(seenBeforeRetry, std::vector<std::optional<platform::URL>>{std::nullopt});
}

// A delegate that never moves the finished file, as if the platform had
// reported none: the request then has a response but no file.
class FileLosingDelegate final : public SessionDelegate {
 public:
  void didFinishDownloadingTo(platform::URLSession&, platform::URLSessionDownloadTask&,
                              const platform::URL&) override {}
};

TEST_F(DownloadTest, ContentTypeCheckWithoutAFileFailsWithDataFileNil) {
  // Built directly and not through makeDownloadSession, so that the session can be given its own
  // delegate. The monitor is therefore not attached.
  const auto session = Session::make(platform::URLSessionConfiguration::ephemeral(),
                                     std::make_shared<FileLosingDelegate>());
  const auto request = session->download(nginx_->httpUrl("/dl/small.txt"));
  request->validate(AcceptableContentTypes{"*/*"});
  const auto response = rawResponse(request);
  ASSERT_TRUE(response.error());
  const auto* reason = response.error()->responseValidationReason();
  ASSERT_NE(reason, nullptr) << response.error()->description();
  // dataFileNil means that there was no file URL to check. A URL whose file cannot be read gives
  // dataFileReadFailed instead, as CustomValidationErrorsAndAnUnreadableFile shows.
  EXPECT_EQ(reason->kind, ValidationKind::dataFileNil);
  EXPECT_FALSE(response.fileURL);
}

TEST_F(DownloadTest, ValidatorsSkipARequestWithoutAResponse) {
  const auto session = makeDownloadSession();
  // Nothing is meant to listen on this port, so the connection fails and the request ends without
  // an HTTP response.
  const auto port = pexamo::test::pickFreePort();
  int calls = 0;
  const auto request = session->download("http://127.0.0.1:" + std::to_string(port) + "/nothing")
                           ->validate([&](const auto&, const auto&, const auto&) {
                             ++calls;
                             return ValidationResult(platform::success());
                           })
                           ->validate();
  const auto response = rawResponse(request);
  ASSERT_TRUE(response.error());
  EXPECT_TRUE(response.error()->isSessionTaskError()) << response.error()->description();
  // With no response to judge, neither the closure nor the standard checks run, and the connection
  // error reaches the caller unchanged.
  EXPECT_EQ(calls, 0);
  settle(*session);
  downloads_->queue()->sync([] {});
  EXPECT_FALSE(downloads_->has("requestDidValidateRequestResponseFileURLWithResult"));
}

// Once the last task has completed, a cancel asking for resume data queues the
// finish instead: its completion is never called. The handler's serializer
// holds the request between its task's completion and its finish.
TEST_F(DownloadTest, CancelForResumeDataAfterTheTaskCompletedNeverCallsTheCompletion) {
  const auto session = makeDownloadSession();
  const auto request = session->download(nginx_->httpUrl("/dl/small.txt"));
  // The serializer sets entered and the test sets open, both under the mutex. The struct is shared
  // by pointer, because the serializer may still be using it after the test body has returned.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
  };
  const auto gate = std::make_shared<Gate>();
  struct HeldSerializer {
    using SerializedObject = std::string;
    std::shared_ptr<Gate> gate;
    std::string serializeDownload(const std::optional<platform::URLRequest>&,
                                  const HTTPResponseRef&, const std::optional<platform::URL>& file,
                                  const std::optional<platform::Error>&) const {
      std::unique_lock lock(gate->mutex);
      gate->entered = true;
      gate->changed.notify_all();
      // Waiting releases the mutex, so the test can look at entered and set open. The limit of 10
      // seconds keeps a failed check in the test from blocking the serializer for good.
      gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->open; });
      return file ? readFile(file->filePath()) : std::string();
    }
  };
  std::optional<DownloadResponse<std::string>> received;
  request->responseSerialized(Queue::main(),
                              std::make_shared<const HeldSerializer>(HeldSerializer{gate}),
                              [&](const DownloadResponse<std::string>& r) { received = r; });
  {
    // Once entered is set, the request is inside its serializer: the task has completed, but the
    // request has not finished.
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(
        gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->entered; }));
  }
  ASSERT_TRUE(request->task());
  EXPECT_EQ(request->task()->state(), platform::URLSessionTaskState::completed);

  std::atomic<int> calls{0};
  // There is no running task left to produce resume data, so the call marks the request as
  // cancelled and leaves the completion alone.
  request->cancelByProducingResumeData([&](const std::optional<Bytes>&) { ++calls; });
  EXPECT_TRUE(request->isCancelled());
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
    gate->changed.notify_all();
  }
  // The serializer was already running when the cancel came, so its result is still delivered as a
  // success although the request counts as cancelled.
  ASSERT_TRUE(waitFor([&] { return received.has_value(); }));
  ASSERT_TRUE(received->value()) << received->error()->description();
  EXPECT_EQ(*received->value(), small_);
  settle(*session);
  downloads_->queue()->sync([] {});
  EXPECT_EQ(calls.load(), 0);
  EXPECT_TRUE(request->isCancelled());
  EXPECT_FALSE(request->resumeData());
  // The cancel is reported once for the request. None is reported for the task, since it had
  // completed before the cancel.
  EXPECT_EQ(downloads_->count("requestDidCancel"), 1);
  EXPECT_EQ(downloads_->count("requestDidCancelTask"), 0);
}

// Resume data that the platform cannot use fails the download with the
// platform's error; no URL request is built for it.
TEST_F(DownloadTest, UnusableResumeDataFailsWithTheTasksError) {
  const auto session = makeDownloadSession();
  const auto request = session->downloadResumingWith(bytesOf("not resume data"));
  const auto response = rawResponse(request);
  ASSERT_TRUE(response.error());
  EXPECT_TRUE(response.error()->isSessionTaskError()) << response.error()->description();
  EXPECT_FALSE(response.request);
  EXPECT_FALSE(response.fileURL);
  // Unlike a request cancelled before its task was made, this one does get a task, and it is the
  // task that fails with the unusable data.
  EXPECT_EQ(request->tasks().size(), 1u);
  settle(*session);
  downloads_->queue()->sync([] {});
  EXPECT_FALSE(downloads_->has("requestDidCreateURLRequest"));
  EXPECT_TRUE(downloads_->has("requestDidCreateTask"));
}

// A serialized handler whose serializer fails asks the retrier: a retry runs
// the handler again on the new attempt and calls its completion once; an
// error from the retrier reaches the completion as requestRetryFailed.
TEST_F(DownloadTest, AFailedSerializationAsksForARetry) {
  struct Case {
    const char* name;
    // What the retrier replies to the first failure, when the retry count is still 0.
    RetryResult answer;
    bool succeeds;
  };
  const Case cases[] = {
      {"retry", RetryResult::retry(), true},
      {"retry with an error",
       RetryResult::doNotRetryWithError(platform::Error::make("test.domain", 3, "no")), false},
  };
  struct FailsOnce {
    using SerializedObject = std::string;
    // serializeDownload is const and the serializer is shared as const, so the count is kept
    // behind a pointer. That also lets the test read it afterwards.
    std::shared_ptr<std::atomic<int>> calls;
    std::string serializeDownload(const std::optional<platform::URLRequest>&,
                                  const HTTPResponseRef&, const std::optional<platform::URL>& file,
                                  const std::optional<platform::Error>&) const {
      // The old value is compared, so the call that sees 0 throws and the next one reads the file.
      if ((*calls)++ == 0) throw platform::Error::make("test.domain", 1, "first attempt");
      return file ? readFile(file->filePath()) : std::string();
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = c.answer;
    const auto interceptor = makeInterceptor(
        [](platform::URLRequest request, const std::shared_ptr<Session>&, AdaptCompletion done) {
          done(platform::success(std::move(request)));
        },
        [answer](const std::shared_ptr<Request>& request, const std::shared_ptr<Session>&,
                 const platform::Error&, RetryCompletion done) {
          done(request->retryCount() == 0 ? answer : RetryResult::doNotRetry());
        });
    const auto session = makeDownloadSession();
    // Both cases, and both attempts of the retried one, write to the same path, so an existing
    // file has to be replaced.
    const auto request =
        session->download(nginx_->httpUrl("/dl/small.txt"), HTTPMethod::get, std::nullopt,
                          std::make_shared<const URLEncoding>(), std::nullopt, interceptor, nullptr,
                          into(dir_ / "retried-serialization.txt", Options::removeExistingFile));
    const auto calls = std::make_shared<std::atomic<int>>(0);
    // A vector and not an optional, so that a completion called twice is seen as two entries and
    // not hidden by overwriting.
    std::vector<DownloadResponse<std::string>> received;
    request->responseSerialized(
        Queue::main(), std::make_shared<const FailsOnce>(FailsOnce{calls}),
        [&](const DownloadResponse<std::string>& r) { received.push_back(r); });
    ASSERT_TRUE(waitFor([&] { return !received.empty(); }));
    // Settling before the size is checked gives a wrongly repeated completion the chance to
    // arrive.
    settle(*session);
    ASSERT_EQ(received.size(), 1u);
    const auto& response = received.front();
    if (c.succeeds) {
      ASSERT_TRUE(response.value()) << response.error()->description();
      EXPECT_EQ(*response.value(), small_);
      // The first call throws and the retry makes the second one, so there is one retry and two
      // serializer calls. In the other case the retrier's error ends the request after one call
      // and no retry.
      EXPECT_EQ(request->retryCount(), 1);
      EXPECT_EQ(calls->load(), 2);
    } else {
      ASSERT_TRUE(response.error());
      EXPECT_TRUE(response.error()->isRequestRetryError()) << response.error()->description();
      EXPECT_EQ(request->retryCount(), 0);
      EXPECT_EQ(calls->load(), 1);
      // The download itself had succeeded, so the response still names the file although its
      // serialization failed.
      EXPECT_TRUE(response.fileURL);
    }
  }
}

}  // namespace
}  // namespace pneumatic::test
