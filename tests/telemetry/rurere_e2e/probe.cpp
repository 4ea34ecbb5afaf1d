// A program that uses the reporting SDK the way an app does, through its
// public entry only, for the end-to-end tests (e2e_test.cpp):
//   probe events <dsn> <cache>   a message, an error, and a transaction bound
//                                to the scope with a message inside it
//   probe launch <dsn> <cache>   starts with launch profiling on, and stops
//   probe profile <dsn> <cache>  a profiled transaction during which the main
//                                thread works; prints the process id first
// Exit code 0 when the SDK accepted everything.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/foundation/error.h"
#include "platform/system/bundle.h"
#include "telemetry/rurere/container/dependency_container.h"
#include "telemetry/rurere/core/dispatch_queue_wrapper.h"
#include "telemetry/rurere/core/options.h"
#include "telemetry/rurere/performance/tracer.h"
#include "telemetry/rurere/sdk/sdk.h"

namespace {

// The SDK hands finished transactions to its queue; what is on it must be
// done before flushing.
void drainSdkQueue() {
  rurere::RurereDependencyContainer::sharedInstance()->dispatchQueueWrapper()->dispatchSync(
      [] {});
}

void start(const std::string& dsn, const std::string& cache, bool launchProfiling,
           bool profiling = false) {
  rurere::RurereSDK::startWithConfigureOptions([&](rurere::RurereOptions& options) {
    options.setDsn(dsn);
    options.cacheDirectoryPath = cache;
    options.releaseName = "probe@3.1.4";
    options.environment = "e2e";
    options.setTracesSampleRate(1.0);
    if (profiling) options.setProfilesSampleRate(1.0);
    if (launchProfiling) {
      options.enableAppLaunchProfiling = true;
      options.setProfilesSampleRate(1.0);
    }
  });
}

void stop() {
  drainSdkQueue();
  drainSdkQueue();
  rurere::RurereSDK::flush(10.0);
  rurere::RurereSDK::close();
}

// Named, out-of-line callers: the test checks (with addr2line) that an
// attached stack ends in them rather than in the SDK.
__attribute__((noinline)) void probeCaptureMessage(const char* text) {
  rurere::RurereSDK::captureMessage(text);
  asm volatile("" ::: "memory");
}

__attribute__((noinline)) void probeCaptureError() {
  rurere::RurereSDK::captureError(platform::Error::make("ProbeDomain", 7, "probe failed"));
  asm volatile("" ::: "memory");
}

int events(const std::string& dsn, const std::string& cache) {
  platform::system::BundleInfo bundle = platform::system::mainBundle();
  bundle.identifier = "do.vododi.probe";
  bundle.name = "probe";
  bundle.shortVersion = "3.1.4";
  bundle.buildNumber = "4711";
  platform::system::setMainBundle(bundle);
  start(dsn, cache, false);
  probeCaptureMessage("probe message");
  probeCaptureError();
  const auto tracer = rurere::RurereSDK::startTransactionWithName("probe-transaction", "probe.op",
                                                                  /*bindToScope=*/true);
  if (!tracer) return 3;
  probeCaptureMessage("inside the transaction");
  tracer->finish();
  stop();
  return 0;
}

// The main thread keeps a CPU busy for a while, so that the profiler samples
// it many times; its name is left as the process got it.
int profile(const std::string& dsn, const std::string& cache) {
  std::printf("%d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  start(dsn, cache, false, true);
  const auto tracer =
      rurere::RurereSDK::startTransactionWithName("probe-profiled", "probe.op", /*bindToScope=*/true);
  if (!tracer) return 3;
  volatile std::uint64_t sum = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
  while (std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 10000; ++i) sum = sum + static_cast<std::uint64_t>(i);
  }
  tracer->finish();
  stop();
  return 0;
}

int launch(const std::string& dsn, const std::string& cache) {
  start(dsn, cache, true);
  stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s events|launch|profile <dsn> <cache directory>\n", argv[0]);
    return 2;
  }
  if (std::strcmp(argv[1], "events") == 0) return events(argv[2], argv[3]);
  if (std::strcmp(argv[1], "launch") == 0) return launch(argv[2], argv[3]);
  if (std::strcmp(argv[1], "profile") == 0) return profile(argv[2], argv[3]);
  return 2;
}
