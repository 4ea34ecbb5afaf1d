// A 100 MB download from nginx into a file: through a session's
// DownloadRequest (the URL session's download task, then the move to the
// destination) against raw libcurl writing the same body to a file, in the
// same run and against the same server. The URL session's download task is
// measured alone too, so that the ratios show which layer the time goes to.
// Every variant ends with the whole body in a file in the same directory.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "bench/common/ratio_reporter.h"
#include "bench/common/transfers.h"
#include "net/core/session.h"
#include "net/requests/download_request.h"
#include "platform/dispatch/dispatch.h"
#include "platform/urlsession/url_session.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using platform::dispatch::Queue;
namespace mainqueue = platform::dispatch::mainqueue;

// Sizes both the file nginx serves and the check on each finished download, so the two can't drift
// apart. The product is 104857600, which still fits the int arithmetic it is computed in.
constexpr std::size_t kSize = 100 * 1024 * 1024;

// Started by the first call and then shared, so every variant downloads from the same server
// process.
std::shared_ptr<pexamo::test::NginxServer>& nginx() {
  static std::shared_ptr<pexamo::test::NginxServer> server = [] {
    pexamo::test::NginxOptions options;
    options.largeFileSize = kSize;
    return std::make_shared<pexamo::test::NginxServer>(options);
  }();
  return server;
}

const pexamo::test::TempDir& directory() {
  static const pexamo::test::TempDir dir("bench-net-download");
  return dir;
}

std::string largeURL() {
  return nginx()->httpUrl("/" + std::string(pexamo::test::NginxServer::kLargeFile));
}

// The size of the file, or 0 when it is missing.
std::uintmax_t sizeOf(const fs::path& path) {
  // The error_code overload keeps a missing file from throwing. The 0 returned instead never
  // equals kSize, so the transfer counts as failed.
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

void BM_Download100MB_Session(benchmark::State& state) {
  auto configuration = platform::URLSessionConfiguration::ephemeral();
  // Without a URL cache, as in the URL session variant, so that repeated downloads of one URL are
  // not answered from a stored copy.
  configuration.urlCache = nullptr;
  const auto session = pneumatic::Session::make(configuration);
  const fs::path target = directory() / "session.bin";
  // Every transfer uses the same target path, so the file left by the previous one has to be
  // removed for the move to succeed.
  const auto destination = [target](const platform::URL&, const platform::HTTPURLResponse&) {
    return pneumatic::DownloadDestinationResult{
        platform::URL::fileURL(target), pneumatic::DownloadRequestOptions::removeExistingFile};
  };
  // Warms the connection, the file system and the page cache untimed.
  pexamo::bench::measureTransfers(state, "a download failed", [&] {
    bool done = false;
    bool failed = false;
    session
        ->download(largeURL(), pneumatic::HTTPMethod::get, std::nullopt,
                   std::make_shared<const pneumatic::URLEncoding>(), std::nullopt, nullptr, nullptr,
                   destination)
        ->response(Queue::main(),
                   [&](const pneumatic::DownloadResponse<std::optional<platform::URL>>& r) {
                     failed = failed || r.result.isFailure();
                     done = true;
                   });
    // The completion is queued on the main queue, which this call runs on the benchmark's own
    // thread. Blocking here in another way would keep done false. After 120 seconds the transfer
    // counts as failed.
    if (!mainqueue::runUntil([&] { return done; }, std::chrono::seconds(120))) failed = true;
    const auto size = sizeOf(target);
    // The size alone proves nothing after the first transfer, since an older complete file may
    // still be at the target. The failure flag must be clear as well.
    return pexamo::bench::Transfer{size, !failed && size == kSize};
  });
}

// Moves each finished file into place and signals each completion.
class FileDelegate final : public platform::URLSessionDelegate {
 public:
  explicit FileDelegate(fs::path target) : target_(std::move(target)) {}
  // Keeps the outcome of the move for didCompleteWithError, which therefore has to come after this
  // call for the same task.
  void didFinishDownloadingTo(platform::URLSession&, platform::URLSessionDownloadTask&,
                              const platform::URL& location) override {
    moved_ = platform::FileManager::defaultManager()
                 .replaceItem(location.filePath(), target_)
                 .isSuccess();
  }
  void didCompleteWithError(platform::URLSession&, platform::URLSessionTask&,
                            std::optional<platform::Error> error) override {
    // The argument is true for failure: a transfer without an error still fails if its file could
    // not be moved.
    completions_.complete(error.has_value() || !moved_);
  }
  void waitFor(int count) { completions_.waitFor(count); }
  bool failed() { return completions_.failed(); }

 private:
  const fs::path target_;
  bool moved_ = false;  // delegate queue only
  pexamo::bench::CompletionCounter completions_;
};

void BM_Download100MB_URLSession(benchmark::State& state) {
  const fs::path target = directory() / "urlsession.bin";
  auto delegate = std::make_shared<FileDelegate>(target);
  auto configuration = platform::URLSessionConfiguration::ephemeral();
  configuration.urlCache = nullptr;
  auto session = platform::URLSession::make(configuration, delegate);
  const auto url = *platform::URL::parse(largeURL());
  int done = 0;
  pexamo::bench::measureTransfers(state, "a download failed", [&] {
    session->downloadTask(platform::URLRequest(url))->resume();
    // One delegate serves all transfers, so the count is a running total: 1 for the first, 2 for
    // the second. Waiting comes before the size check because the move is done by the time
    // completion is signalled.
    delegate->waitFor(++done);
    const auto size = sizeOf(target);
    return pexamo::bench::Transfer{size, size == kSize && !delegate->failed()};
  });
  session->invalidateAndCancel();
}

// Loops because write may accept only part of a block. With 16384 bytes and a first write of
// 10000, the second starts at data + 10000 and asks for 6384. Returning the full length tells
// libcurl to go on.
std::size_t writeToFile(char* data, std::size_t size, std::size_t count, void* fd) {
  const std::size_t length = size * count;
  for (std::size_t done = 0; done < length;) {
    const ssize_t n = ::write(*static_cast<int*>(fd), data + done, length - done);
    if (n <= 0) return 0;  // libcurl fails the transfer
    done += static_cast<std::size_t>(n);
  }
  return length;
}

// libcurl writing the body straight into the file, on one reused handle.
void BM_Download100MB_RawCurl(benchmark::State& state) {
  const fs::path target = directory() / "raw.bin";
  CURL* curl = curl_easy_init();
  // libcurl copies the URL string, so the temporary may end with this statement.
  curl_easy_setopt(curl, CURLOPT_URL, largeURL().c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeToFile);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  pexamo::bench::measureTransfers(state, "a download failed", [&] {
    // O_TRUNC empties the file of the previous transfer, so the size read below counts only bytes
    // written by this one.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Set again for each transfer because fd is local to the lambda. The callback reads the
    // descriptor through this pointer during curl_easy_perform.
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fd);
    // A failed open skips the transfer, so writeToFile never sees a negative descriptor.
    const bool ok = fd >= 0 && curl_easy_perform(curl) == CURLE_OK;
    if (fd >= 0) ::close(fd);
    const auto size = sizeOf(target);
    return pexamo::bench::Transfer{size, ok && size == kSize};
  });
  curl_easy_cleanup(curl);
}

// Real time is used because the network and other threads do much of the work, which the benchmark
// thread's CPU time would miss.
BENCHMARK(BM_Download100MB_Session)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Download100MB_URLSession)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Download100MB_RawCurl)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Starts the server before any benchmark runs, so that its startup does not fall into the first
  // one.
  nginx();
  directory();
  pexamo::bench::RatioReporter reporter([](const pexamo::bench::RatioReporter& r) {
    // Turns a ratio of times into one of throughputs: 125 ms over 100 ms is 1.25, which gives 0.8.
    // A ratio of zero or less yields 0 instead of a division by zero.
    const auto throughput = [&](const char* over, const char* under) {
      const double time = r.ratio(over, under);
      return time > 0 ? 1.0 / time : 0.0;
    };
    std::printf(
        "\n100 MB to a file, throughput, session / raw libcurl:     %.3f (aim: at least 0.95)\n",
        throughput("BM_Download100MB_Session", "BM_Download100MB_RawCurl"));
    std::printf("100 MB to a file, throughput, URL session / raw libcurl: %.3f\n",
                throughput("BM_Download100MB_URLSession", "BM_Download100MB_RawCurl"));
    // Read with the line above, this locates a loss: a value near 1 here beside a low URL session
    // figure puts it below the session layer.
    std::printf("100 MB to a file, throughput, session / URL session:     %.3f\n",
                throughput("BM_Download100MB_Session", "BM_Download100MB_URLSession"));
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
