// A program that uses the reporting SDK the way an app does, through its
// public entry only, for the end-to-end tests (e2e_test.cpp):
//   probe events <dsn> <cache>   a message, an error, and a transaction bound
//                                to the scope with a message inside it
//   probe launch <dsn> <cache>   starts with launch profiling on, and stops
// Exit code 0 when the SDK accepted everything.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/foundation/error.h"
#include "platform/system/bundle.h"
#include "telemetry/Sources/Rurere/container/dependency_container.h"
#include "telemetry/Sources/Rurere/core/dispatch_queue_wrapper.h"
#include "telemetry/Sources/Rurere/core/options.h"
#include "telemetry/Sources/Rurere/performance/tracer.h"
#include "telemetry/Sources/Rurere/sdk/sdk.h"

namespace {

// The SDK hands finished transactions to its queue; what is on it must be
// done before flushing.
void drainSdkQueue() {
  rurere::RurereDependencyContainer::sharedInstance()->dispatchQueueWrapper()->dispatchSync(
      [] {});
}

void start(const std::string& dsn, const std::string& cache, bool launchProfiling) {
  rurere::RurereSDK::startWithConfigureOptions([&](rurere::RurereOptions& options) {
    options.setDsn(dsn);
    options.cacheDirectoryPath = cache;
    options.releaseName = "probe@3.1.4";
    options.environment = "e2e";
    options.setTracesSampleRate(1.0);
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

int launch(const std::string& dsn, const std::string& cache) {
  start(dsn, cache, true);
  stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s events|launch <dsn> <cache directory>\n", argv[0]);
    return 2;
  }
  if (std::strcmp(argv[1], "events") == 0) return events(argv[2], argv[3]);
  if (std::strcmp(argv[1], "launch") == 0) return launch(argv[2], argv[3]);
  return 2;
}
