// A program that leaves main while other threads of it still use the SDK:
// they read the current hub and its options (as the network tracker does
// for every request a worker resumes) and capture messages, without pause.
// It must end with main's exit code, not a fault: nothing the SDK keeps for
// the process may be destroyed under those threads by the exit.
// Started with a DSN; prints "running" once the threads run.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "telemetry/rurere/core/options.h"
#include "telemetry/rurere/hub/hub.h"
#include "telemetry/rurere/sdk/sdk.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string dsn = argv[1];
  rurere::RurereSDK::startWithConfigureOptions([&dsn](rurere::RurereOptions& options) {
    options.setDsn(dsn);
    options.environment = "exit-test";
  });
  static std::atomic<int> running{0};
  for (int i = 0; i < 4; ++i) {
    std::thread([i] {
      running.fetch_add(1);
      for (unsigned long n = 0;; ++n) {
        const auto hub = rurere::RurereSDK::currentHubIfAny();
        if (!hub) continue;
        const auto options = hub->options();
        if (options && options->parsedDsn()) {
          const auto host = options->parsedDsn()->url().host();
          if (!host || host->empty()) std::abort();
        }
        if (i == 0 && n % 64 == 0) rurere::RurereSDK::captureMessage("exiting");
      }
    }).detach();
  }
  while (running.load() < 4) std::this_thread::yield();
  std::printf("running\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}
