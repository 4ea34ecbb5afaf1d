// The asynchronous adapters against the completion handlers they wrap and
// against raw libcurl, in the same run and against the same nginx: a small
// GET awaited through a data task, published through the data-response
// publisher, and delivered to a plain completion handler. The ratios at the
// end show what the coroutine and publisher layers add per request.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "bench/common/ratio_reporter.h"
#include "bench/common/raw_curl.h"
#include "net/async/data_response_publisher.h"
#include "net/async/data_task.h"
#include "net/core/session.h"
#include "tests/support/fixtures.h"

namespace {

// Times the same 512-byte GET through three ways of receiving the library's response, and through
// raw libcurl as a floor. The library variants share one session and differ in how the result
// returns: a handler on a serial queue, a task result the benchmark thread blocks on, or a sink
// fed by a publisher. Handler and sink wake the benchmark thread through a Signal. Each of these
// waits is limited to ten seconds, and a failure is remembered until the loop ends.
std::shared_ptr<pexamo::test::NginxServer>& nginx() {
  static std::shared_ptr<pexamo::test::NginxServer> server = [] {
    auto s = std::make_shared<pexamo::test::NginxServer>();
    s->addFile("small.txt", std::string(512, 'x'));
    return s;
  }();
  return server;
}

// Made on the first call and then kept, so its setup is not paid again in each iteration.
const std::shared_ptr<pneumatic::Session>& session() {
  static const auto made = pneumatic::Session::make(platform::URLSessionConfiguration::ephemeral());
  return made;
}

// One waiting point for completions that arrive on other threads.
class Signal {
 public:
  // The flag is set under the mutex, so a waiter cannot test it, miss the change and then sleep. A
  // notify that comes before wait() is not lost: the flag stays set and wait() returns at once.
  void notify() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
  }
  // Returns false when the time runs out with no notify. Clearing the flag under the same lock
  // readies the object for the next iteration.
  bool wait() {
    std::unique_lock lock(mutex_);
    const bool ok = changed_.wait_for(lock, std::chrono::seconds(10), [&] { return done_; });
    done_ = false;
    return ok;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
};

void BM_SmallGet_CompletionHandler(benchmark::State& state) {
  const std::string url = nginx()->httpUrl("/small.txt");
  const auto queue = platform::dispatch::Queue::makeSerial("bench.async.completion");
  Signal signal;
  bool failed = false;
  for (auto _ : state) {
    session()->request(url)->responseData(
        queue, [&](const pneumatic::DataResponse<pneumatic::SharedBytes>& r) {
          // Written before notify(), whose mutex makes the value visible to the benchmark thread
          // once wait() returns.
          failed = failed || !r.value();
          signal.notify();
        });
    // The wait comes first: with failed on the left, one failure would short-circuit every later
    // wait.
    failed = !signal.wait() || failed;
  }
  if (failed) state.SkipWithError("a request failed");
}

void BM_SmallGet_DataTask(benchmark::State& state) {
  const std::string url = nginx()->httpUrl("/small.txt");
  bool failed = false;
  for (auto _ : state) {
    const auto task = pneumatic::serializingData(session()->request(url));
    const auto result = task.result();
    // get() is reached only once the result is ready, and failed stands last so that later
    // iterations still wait after a failure.
    failed = !result.waitFor(std::chrono::seconds(10)) || result.get().isFailure() || failed;
  }
  if (failed) state.SkipWithError("a request failed");
}

void BM_SmallGet_Publisher(benchmark::State& state) {
  const std::string url = nginx()->httpUrl("/small.txt");
  const auto queue = platform::dispatch::Queue::makeSerial("bench.async.publisher");
  Signal signal;
  // Atomic because both the sink's callback and the benchmark thread write it.
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    // Named so that it lives until the wait below is over; an unnamed result would be destroyed at
    // the end of this statement.
    auto cancellable =
        pneumatic::reactive::sink(pneumatic::publishData(session()->request(url), queue),
                                  [&](const pneumatic::DataResponse<pneumatic::SharedBytes>& r) {
                                    if (!r.value()) failed = true;
                                    signal.notify();
                                  });
    if (!signal.wait()) failed = true;
  }
  if (failed) state.SkipWithError("a request failed");
}

void BM_SmallGet_RawCurl(benchmark::State& state) {
  pexamo::bench::rawCurlGet(state, nginx()->httpUrl("/small.txt"));
}

BENCHMARK(BM_SmallGet_CompletionHandler)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_SmallGet_DataTask)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_SmallGet_Publisher)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_SmallGet_RawCurl)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  nginx();
  pexamo::bench::RatioReporter reporter([](const pexamo::bench::RatioReporter& r) {
    // The plain handler is the divisor in the first two ratios, so what exceeds 1 is the adapter's
    // own cost: 1.05 would be five percent more time per request.
    std::printf("\nsmall GET, time per request, data task / completion handler: %.3f\n",
                r.ratio("BM_SmallGet_DataTask", "BM_SmallGet_CompletionHandler"));
    std::printf("small GET, time per request, publisher / completion handler: %.3f\n",
                r.ratio("BM_SmallGet_Publisher", "BM_SmallGet_CompletionHandler"));
    std::printf("small GET, time per request, data task / raw libcurl:        %.3f\n",
                r.ratio("BM_SmallGet_DataTask", "BM_SmallGet_RawCurl"));
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
