// The URL session against raw libcurl, in the same run and against the same
// nginx: small GETs on a reused connection, and a 100 MB body. Prints the
// ratios at the end (layer time / raw time; raw throughput share), from the
// medians of interleaved repetitions.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench/common/default_flags.h"
#include "bench/common/ratio_reporter.h"
#include "bench/common/raw_curl.h"
#include "bench/common/transfers.h"
#include "platform/urlsession/url_session.h"
#include "tests/support/fixtures.h"

namespace {

using platform::Bytes;

// The static is built on the first call and shared by all benchmarks, so the layer and raw libcurl
// fetch the same files from the same server. Later calls only return it.
std::shared_ptr<pexamo::test::NginxServer>& nginx() {
  static std::shared_ptr<pexamo::test::NginxServer> server = [] {
    pexamo::test::NginxOptions options;
    options.largeFileSize = 100 * 1024 * 1024;
    auto s = std::make_shared<pexamo::test::NginxServer>(options);
    s->addFile("small.txt", std::string(512, 'x'));
    return s;
  }();
  return server;
}

// Counts body bytes and signals each completion.
class CountingDelegate final : public platform::URLSessionDelegate {
 public:
  void didReceiveData(platform::URLSession&, platform::URLSessionDataTask&,
                      const Bytes& data) override {
    bytes_ += data.size();
  }
  void didCompleteWithError(platform::URLSession&, platform::URLSessionTask&,
                            std::optional<platform::Error> error) override {
    // Successful and failed tasks both count as completions, so a failed request cannot leave the
    // benchmark waiting; the flag keeps the failure for failed().
    completions_.complete(error.has_value());
  }
  void waitFor(int count) { completions_.waitFor(count); }
  std::size_t bytes() const { return bytes_; }
  bool failed() { return completions_.failed(); }

 private:
  // Atomic so that the benchmark thread can read the total even if the callbacks run on another
  // thread.
  std::atomic<std::size_t> bytes_{0};
  pexamo::bench::CompletionCounter completions_;
};

// Uses one session for all iterations, which lets requests reuse its connection, and runs one
// request at a time. The delegate's completion count is never reset, so each iteration waits for a
// running total: the third waits for 3.
void layerGet(benchmark::State& state, const std::string& path) {
  auto delegate = std::make_shared<CountingDelegate>();
  auto configuration = platform::URLSessionConfiguration::ephemeral();
  // With no cache, a repeated GET of the same URL has to go to the server instead of being
  // answered locally.
  configuration.urlCache = nullptr;
  auto session = platform::URLSession::make(configuration, delegate);
  const auto url = *platform::URL::parse(nginx()->httpUrl(path));
  int done = 0;
  for (auto _ : state) {
    session->dataTask(platform::URLRequest(url))->resume();
    delegate->waitFor(++done);
  }
  // Checked once after the loop, so the timed part carries no extra test per request.
  if (delegate->failed()) state.SkipWithError("a request failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(delegate->bytes()));
  session->invalidateAndCancel();
}

// The same without a delegate: a completion handler per task.
void layerGetWithHandler(benchmark::State& state, const std::string& path) {
  auto configuration = platform::URLSessionConfiguration::ephemeral();
  configuration.urlCache = nullptr;
  auto session = platform::URLSession::make(configuration);
  const auto url = *platform::URL::parse(nginx()->httpUrl(path));
  // The handler captures these locals by reference. That holds because each iteration waits for
  // its own completion before the next starts, so no counted request is still pending when the
  // loop ends.
  std::mutex mutex;
  std::condition_variable changed;
  int completed = 0;
  std::size_t bytes = 0;
  int done = 0;
  for (auto _ : state) {
    session
        ->dataTask(platform::URLRequest(url),
                   [&](std::optional<Bytes> data, auto, auto) {
                     std::lock_guard lock(mutex);
                     // A missing body adds 0 bytes, yet the completion is still counted below, so
                     // the wait ends.
                     bytes += data ? data->size() : 0;
                     ++completed;
                     changed.notify_all();
                   })
        ->resume();
    std::unique_lock lock(mutex);
    ++done;
    // The handler may finish before this thread takes the lock. The predicate then already holds
    // and wait returns at once, so an early notification is not lost.
    changed.wait(lock, [&] { return completed >= done; });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  session->invalidateAndCancel();
}

void rawGet(benchmark::State& state, const std::string& path) {
  pexamo::bench::rawCurlGet(state, nginx()->httpUrl(path));
}

void BM_SmallGet_Layer(benchmark::State& state) {
  layerGet(state, "/small.txt");
}
void BM_SmallGet_RawCurl(benchmark::State& state) {
  rawGet(state, "/small.txt");
}
void BM_SmallGet_LayerCompletionHandler(benchmark::State& state) {
  layerGetWithHandler(state, "/small.txt");
}
void BM_Download100MB_Layer(benchmark::State& state) {
  layerGet(state, "/large.bin");
}
void BM_Download100MB_RawCurl(benchmark::State& state) {
  rawGet(state, "/large.bin");
}

// The benchmark thread mostly sleeps while a transfer runs, so real time rather than its CPU time
// has to drive the iteration count and the rates.
BENCHMARK(BM_SmallGet_Layer)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_SmallGet_RawCurl)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_SmallGet_LayerCompletionHandler)->MinTime(0.5)->UseRealTime();
// A fixed count keeps the run bounded: five iterations move about 500 MB on each side.
BENCHMARK(BM_Download100MB_Layer)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Download100MB_RawCurl)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Has to come before Initialize, which reads the argument list that this object supplies.
  pexamo::bench::DefaultFlags flags(argc, argv);
  benchmark::Initialize(flags.argc(), flags.argv());
  // Starts the server now, so its start-up does not fall into the first benchmark's time.
  nginx();
  pexamo::bench::RatioReporter reporter([](const pexamo::bench::RatioReporter& r) {
    // These names must match the functions registered above; renaming a benchmark means changing
    // them here too.
    const double small = r.ratio("BM_SmallGet_Layer", "BM_SmallGet_RawCurl");
    const double large = r.ratio("BM_Download100MB_Layer", "BM_Download100MB_RawCurl");
    const double handler = r.ratio("BM_SmallGet_LayerCompletionHandler", "BM_SmallGet_RawCurl");
    std::printf("\nsmall GET, time per request, layer / raw libcurl: %.3f (aim: at most 1.10)\n",
                small);
    std::printf("small GET with a completion handler, layer / raw:  %.3f\n", handler);
    // The ratio is one of times, so throughput is its inverse: a layer taking 1.25 times as long
    // reaches 0.8 of the raw throughput. A ratio of 0 prints 0 rather than dividing by zero.
    std::printf("100 MB body, throughput, layer / raw libcurl:      %.3f (aim: at least 0.95)\n",
                large > 0 ? 1.0 / large : 0.0);
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
