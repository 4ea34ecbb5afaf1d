// A program that exits while its other threads still use the SDK. It must
// end with the exit's code, not a fault: nothing the SDK or the HTTP library
// keeps for the process may be destroyed under those threads by the exit.
//
//   exit_while_capturing <dsn> main-returns
//     Threads read the current hub and its options (as the network tracker
//     does for every request a worker resumes) and capture messages, without
//     pause, while main returns.
//   exit_while_capturing <dsn> thread-exits <delay in microseconds>
//     Traces, transaction and continuous profiling and app-hang capture on;
//     the main thread starts
//     and finishes transactions and captures messages, another thread sends
//     requests through the HTTP library, and a host thread calls exit(0)
//     after the delay.
//
// Prints "running" once the threads run.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "net/core/session.h"
#include "platform/dispatch/dispatch.h"
#include "telemetry/rurere/core/options.h"
#include "telemetry/rurere/hub/hub.h"
#include "telemetry/rurere/performance/tracer.h"
#include "telemetry/rurere/sdk/sdk.h"

namespace {

void announceRunning() {
  std::printf("running\n");
  std::fflush(stdout);
}

int mainReturns(const std::string& dsn) {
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
  announceRunning();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}

[[noreturn]] void threadExits(const std::string& dsn, long delayMicroseconds) {
  rurere::RurereSDK::startWithConfigureOptions([&dsn](rurere::RurereOptions& options) {
    options.setDsn(dsn);
    options.environment = "exit-test";
    options.setTracesSampleRate(1.0);
    options.setProfilesSampleRate(1.0);
    options.enableContinuousProfiling = true;
    // The main queue is never pumped here: a short time-out has the app-hang
    // watchdog capture hangs all along.
    options.appHangTimeoutInterval = 0.05;
  });
  rurere::RurereSDK::startProfiler();

  static std::atomic<unsigned long> transactions{0};
  // Requests to a port nothing listens on fail at once, so the transfer
  // thread and the queues keep working through the exit.
  std::thread([dsn] {
    for (;;) {
      pneumatic::defaultSession()
          ->request(std::string("http://127.0.0.1:9/exit"))
          ->response(platform::dispatch::Queue::global(), [](const auto&) {});
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }).detach();
  std::thread([delayMicroseconds] {
    while (transactions.load() < 4) std::this_thread::yield();
    announceRunning();
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicroseconds));
    std::exit(0);
  }).detach();
  for (;;) {
    const auto transaction = rurere::RurereSDK::startTransactionWithName("exit", "test");
    if (const auto child = transaction->startChildWithOperation("child", "work")) child->finish();
    rurere::RurereSDK::captureMessage("exiting");
    transaction->finish();
    transactions.fetch_add(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string dsn = argv[1];
  const std::string mode = argv[2];
  if (mode == "main-returns") return mainReturns(dsn);
  if (mode == "thread-exits" && argc >= 4) threadExits(dsn, std::strtol(argv[3], nullptr, 10));
  return 2;
}
