// Small plain-HTTP requests through the library's default session against
// raw libcurl, in the same run and against the same nginx. The session's
// completions arrive on the main queue, which the benchmark pumps. The URL
// session underneath is measured alone too, so that the ratios at the end
// show which layer the time goes to.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "bench/common/default_flags.h"
#include "bench/common/ratio_reporter.h"
#include "bench/common/raw_curl.h"
#include "bench/common/transfers.h"
#include "net/core/session.h"
#include "platform/dispatch/dispatch.h"
#include "platform/urlsession/url_session.h"
#include "tests/support/fixtures.h"

namespace {

using platform::dispatch::Queue;
namespace mainqueue = platform::dispatch::mainqueue;

// Measures one small GET at three depths: the library session, the URL session under it, and raw
// libcurl. All fetch the same 512-byte file from one server, which a function-local static creates
// on the first call and keeps for the rest of the process. The two session benchmarks wait for
// each request before issuing the next, one by pumping the main queue on its own thread, the other
// by sleeping on a counter its delegate raises. Failures are gathered in the loop and reported
// once after it.
std::shared_ptr<pexamo::test::NginxServer>& nginx() {
  static std::shared_ptr<pexamo::test::NginxServer> server = [] {
    auto s = std::make_shared<pexamo::test::NginxServer>();
    s->addFile("small.txt", std::string(512, 'x'));
    return s;
  }();
  return server;
}

void BM_SmallGet_Session(benchmark::State& state) {
  const auto& session = pneumatic::Session::defaultSession();
  const std::string url = nginx()->httpUrl("/small.txt");
  std::size_t bytes = 0;
  bool failed = false;
  for (auto _ : state) {
    // The handler runs on the main queue, which runUntil pumps on this same thread, so done, bytes
    // and failed need no lock.
    bool done = false;
    session->request(url)->responseData(Queue::main(),
                                        [&](const pneumatic::DataResponse<pneumatic::SharedBytes>& r) {
                                          if (const auto* value = r.value()) {
                                            bytes += value->size();
                                          } else {
                                            failed = true;
                                          }
                                          done = true;
                                        });
    if (!mainqueue::runUntil([&] { return done; }, std::chrono::seconds(10))) failed = true;
  }
  if (failed) state.SkipWithError("a request failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// Signals each completion of the URL session measured alone.
class CompletionDelegate final : public platform::URLSessionDelegate {
 public:
  // Only the error decides failure here; the response's status is not looked at.
  void didCompleteWithError(platform::URLSession&, platform::URLSessionTask&,
                            std::optional<platform::Error> error) override {
    completions_.complete(error.has_value());
  }
  void waitFor(int count) { completions_.waitFor(count); }
  bool failed() { return completions_.failed(); }

 private:
  pexamo::bench::CompletionCounter completions_;
};

void BM_SmallGet_URLSession(benchmark::State& state) {
  auto delegate = std::make_shared<CompletionDelegate>();
  auto configuration = platform::URLSessionConfiguration::defaultConfiguration();
  auto session = platform::URLSession::make(configuration, delegate);
  const auto url = *platform::URL::parse(nginx()->httpUrl("/small.txt"));
  // Running total over all iterations, because waitFor counts completions since the delegate was
  // made: the first iteration waits for 1, the second for 2.
  int done = 0;
  for (auto _ : state) {
    session->dataTask(platform::URLRequest(url))->resume();
    delegate->waitFor(++done);
  }
  if (delegate->failed()) state.SkipWithError("a request failed");
  session->invalidateAndCancel();
}

void BM_SmallGet_RawCurl(benchmark::State& state) {
  pexamo::bench::rawCurlGet(state, nginx()->httpUrl("/small.txt"));
}

// Real time, because much of a request passes while the benchmark thread sleeps, and its CPU time
// would miss that.
BENCHMARK(BM_SmallGet_Session)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_SmallGet_URLSession)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_SmallGet_RawCurl)->MinTime(0.5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  pexamo::bench::DefaultFlags flags(argc, argv);
  benchmark::Initialize(flags.argc(), flags.argv());
  // Starts the server now, so that its startup is not charged to whichever benchmark runs first.
  nginx();
  pexamo::bench::RatioReporter reporter([](const pexamo::bench::RatioReporter& r) {
    // The slower layer is on top: 1.10 would mean the session takes ten percent longer than
    // libcurl. The next two figures split that cost at the URL session.
    std::printf(
        "\nsmall GET, time per request, session / raw libcurl:     %.3f (aim: at most 1.15)\n",
        r.ratio("BM_SmallGet_Session", "BM_SmallGet_RawCurl"));
    std::printf("small GET, time per request, URL session / raw libcurl: %.3f\n",
                r.ratio("BM_SmallGet_URLSession", "BM_SmallGet_RawCurl"));
    std::printf("small GET, time per request, session / URL session:     %.3f\n",
                r.ratio("BM_SmallGet_Session", "BM_SmallGet_URLSession"));
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
