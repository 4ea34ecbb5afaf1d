// A 100 MB body from nginx consumed chunk by chunk: through a session's
// DataStreamRequest with one raw stream handler, through its input-stream
// view read on this thread, and through raw libcurl's write callback, in the
// same run and against the same server. Every variant counts the bytes it
// saw and fails unless the whole body arrived. The URL session's data task
// is measured alone too, so that the ratios show which layer the time goes to.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include "bench/common/ratio_reporter.h"
#include "bench/common/transfers.h"
#include "net/core/session.h"
#include "net/requests/data_stream_request.h"
#include "platform/dispatch/dispatch.h"
#include "platform/urlsession/url_session.h"
#include "tests/support/fixtures.h"

namespace {

using platform::dispatch::Queue;
namespace mainqueue = platform::dispatch::mainqueue;

// The served file and every completeness check use this one value, 104,857,600 bytes, so changing
// it here keeps them in step.
constexpr std::size_t kSize = 100 * 1024 * 1024;

// The static is built on the first call and shared by every later one. main makes that first call,
// so starting nginx is not part of a benchmark.
std::shared_ptr<pexamo::test::NginxServer>& nginx() {
  static std::shared_ptr<pexamo::test::NginxServer> server = [] {
    pexamo::test::NginxOptions options;
    options.largeFileSize = kSize;
    return std::make_shared<pexamo::test::NginxServer>(options);
  }();
  return server;
}

std::string largeURL() {
  return nginx()->httpUrl("/" + std::string(pexamo::test::NginxServer::kLargeFile));
}

std::shared_ptr<pneumatic::Session> makeSession() {
  auto configuration = platform::URLSessionConfiguration::ephemeral();
  // Without a cache no iteration can be answered from a stored response, so each one has to fetch
  // the body from the server.
  configuration.urlCache = nullptr;
  return pneumatic::Session::make(configuration);
}

void BM_Stream100MB_Handler(benchmark::State& state) {
  const auto session = makeSession();
  const auto queue = Queue::makeSerial("bench.stream.handler");
  // Warms the connection and the page cache untimed, like the others.
  pexamo::bench::measureTransfers(state, "a stream failed", [&] {
    // These are atomics because the handler updates them on the queue while this thread polls
    // done.
    std::atomic<std::size_t> seen = 0;
    std::atomic<bool> done = false;
    std::atomic<bool> error = false;
    session->streamRequest(largeURL())->responseStream(queue, [&](const auto& stream) {
      // A stream event carries either a chunk or the completion, so a null value means the request
      // has ended.
      if (const auto* chunk = stream.value()) {
        seen += chunk->size();
      } else {
        // The error is stored before done is set, so a waiter that sees done also sees the final
        // error.
        error = stream.completion()->error.has_value();
        done = true;
      }
    });
    // The wait is bounded: a transfer that has not completed after 120 seconds is reported as
    // failed instead of hanging the run.
    const bool finished =
        mainqueue::runUntil([&] { return done.load(); }, std::chrono::seconds(120));
    // An exact match rejects a surplus of bytes as well as a short body.
    return pexamo::bench::Transfer{seen, finished && !error && seen == kSize};
  });
}

void BM_Stream100MB_InputStream(benchmark::State& state) {
  const auto session = makeSession();
  // One 64 KiB buffer serves all transfers, so its allocation stays out of them. A full body takes
  // at least 1600 reads of this size.
  std::vector<std::uint8_t> buffer(64 * 1024);
  pexamo::bench::measureTransfers(state, "a stream failed", [&] {
    bool failed = false;
    const auto input = session->streamRequest(largeURL())->asInputStream(1024 * 1024);
    input->open();
    std::size_t seen = 0;
    for (;;) {
      const auto n = input->read(buffer.data(), buffer.size());
      // Zero is the end of the body and a negative result an error. Both leave the loop, so the
      // cast below only sees positive counts.
      if (n <= 0) {
        failed = n < 0;
        break;
      }
      seen += static_cast<std::size_t>(n);
    }
    return pexamo::bench::Transfer{seen, !failed && seen == kSize};
  });
}

// Counts the body's bytes and signals each completion.
class CountingDelegate final : public platform::URLSessionDelegate {
 public:
  void didReceiveData(platform::URLSession&, platform::URLSessionDataTask&,
                      const platform::Bytes& data) override {
    seen_ += data.size();
  }
  // A failed task is counted as a completion too, otherwise waitFor would block on it.
  void didCompleteWithError(platform::URLSession&, platform::URLSessionTask&,
                            std::optional<platform::Error> error) override {
    completions_.complete(error.has_value());
  }
  // The count is cumulative over the delegate's life: 1 for the first transfer, 2 for the second.
  // The exchange resets the byte total for the next transfer, so transfers must run one at a time.
  std::size_t waitFor(int count) {
    completions_.waitFor(count);
    return seen_.exchange(0);
  }
  bool failed() { return completions_.failed(); }

 private:
  std::atomic<std::size_t> seen_ = 0;
  pexamo::bench::CompletionCounter completions_;
};

void BM_Stream100MB_URLSession(benchmark::State& state) {
  auto delegate = std::make_shared<CountingDelegate>();
  auto configuration = platform::URLSessionConfiguration::ephemeral();
  configuration.urlCache = nullptr;
  auto session = platform::URLSession::make(configuration, delegate);
  const auto url = *platform::URL::parse(largeURL());
  // Kept outside the lambda because the delegate outlives each transfer. Restarting at 1 would ask
  // for a completion that has already happened.
  int done = 0;
  pexamo::bench::measureTransfers(state, "a transfer failed", [&] {
    session->dataTask(platform::URLRequest(url))->resume();
    const auto seen = delegate->waitFor(++done);
    return pexamo::bench::Transfer{seen, seen == kSize && !delegate->failed()};
  });
  session->invalidateAndCancel();
}

std::size_t countBytes(char*, std::size_t size, std::size_t count, void* seen) {
  *static_cast<std::size_t*>(seen) += size * count;
  // libcurl treats any other return value as a write error and aborts the transfer.
  return size * count;
}

// libcurl handing each piece of the body to a callback, on one reused handle.
void BM_Stream100MB_RawCurl(benchmark::State& state) {
  CURL* curl = curl_easy_init();
  // libcurl copies the string, so the temporary may die after this call.
  curl_easy_setopt(curl, CURLOPT_URL, largeURL().c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, countBytes);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  pexamo::bench::measureTransfers(state, "a transfer failed", [&] {
    std::size_t seen = 0;
    // The handle keeps its options between transfers, but seen is a new local each time, so the
    // pointer must be set again before performing.
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &seen);
    const bool ok = curl_easy_perform(curl) == CURLE_OK;
    return pexamo::bench::Transfer{seen, ok && seen == kSize};
  });
  curl_easy_cleanup(curl);
}

// Wall time is used because much of the work happens off the benchmark's own thread, where its CPU
// time would miss it.
BENCHMARK(BM_Stream100MB_Handler)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stream100MB_InputStream)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stream100MB_URLSession)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stream100MB_RawCurl)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  nginx();
  pexamo::bench::RatioReporter reporter([](const pexamo::bench::RatioReporter& r) {
    const auto throughput = [&](const char* over, const char* under) {
      // Throughput is the inverse of time: a time ratio of 1.25 prints as 0.800. A ratio that is
      // not positive prints as 0 instead of being divided by.
      const double time = r.ratio(over, under);
      return time > 0 ? 1.0 / time : 0.0;
    };
    std::printf("\n100 MB streamed, throughput, stream handler / raw libcurl: %.3f\n",
                throughput("BM_Stream100MB_Handler", "BM_Stream100MB_RawCurl"));
    std::printf("100 MB streamed, throughput, input stream / raw libcurl:   %.3f\n",
                throughput("BM_Stream100MB_InputStream", "BM_Stream100MB_RawCurl"));
    std::printf("100 MB streamed, throughput, URL session / raw libcurl:    %.3f\n",
                throughput("BM_Stream100MB_URLSession", "BM_Stream100MB_RawCurl"));
    // Both sides use the URL session, so this ratio shows what the stream request adds on top of
    // it.
    std::printf("100 MB streamed, throughput, stream handler / URL session: %.3f\n",
                throughput("BM_Stream100MB_Handler", "BM_Stream100MB_URLSession"));
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
