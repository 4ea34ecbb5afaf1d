// A host that starts the SDK (crash recorder, app-hang tracking, traces,
// transaction and continuous profiling), works with it and closes it, twice.
// It reports what the SDK left behind, one line each:
//   threads <n>             threads of the process before the first start
//   started <round> <names> the SDK's own threads while it runs (sorted)
//   closed <round> <n>      threads once close has returned and they ended
//   altstack <round> <yes|no>  whether a thread started after close has an
//                           alternate signal stack
//   terminate <round> <kept|replaced>  the host's terminate handler, set
//                           after start
// and ends through std::terminate, whose handler (the host's) prints
// "host terminate" and exits with 0.
// Started with a DSN. Run with no thread of the sanitizer's own alternate
// stacks (use_sigaltstack=0).
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "telemetry/rurere/core/options.h"
#include "telemetry/rurere/performance/tracer.h"
#include "telemetry/rurere/sdk/sdk.h"

namespace {

std::set<std::string> threadNames() {
  std::set<std::string> names;
  DIR* const dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.insert(std::string(entry->d_name) + ":" + name);
  }
  ::closedir(dir);
  return names;
}

int threadCount() {
  return static_cast<int>(threadNames().size());
}

// The threads that run while the SDK does, by name, without ids: the
// recorder's and the app-hang watchdog (the sampler's comes and goes with
// its profiler).
std::string sdkThreadNames() {
  std::multiset<std::string> names;
  for (const auto& entry : threadNames()) {
    const std::string name = entry.substr(entry.find(':') + 1);
    if (name.rfind("RurereCrash", 0) == 0 || name == "do.vododi.app-h") names.insert(name);
  }
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ",") + name;
  std::replace(text.begin(), text.end(), ' ', '_');
  return text.empty() ? "-" : text;
}

bool newThreadHasAltStack() {
  bool has = true;
  std::thread([&has] {
    stack_t current{};
    has = ::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0;
  }).join();
  return has;
}

[[noreturn]] void hostTerminate() {
  std::printf("host terminate\n");
  std::fflush(stdout);
  ::_exit(0);
}

void start(const std::string& dsn) {
  rurere::RurereSDK::startWithConfigureOptions([&dsn](rurere::RurereOptions& options) {
    options.setDsn(dsn);
    options.environment = "close-test";
    options.setTracesSampleRate(1.0);
    options.setProfilesSampleRate(1.0);
    options.enableContinuousProfiling = true;
  });
  rurere::RurereSDK::startProfiler();
  const auto transaction = rurere::RurereSDK::startTransactionWithName("close", "test");
  rurere::RurereSDK::captureMessage("closing");
  transaction->finish();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string dsn = argv[1];
  // A sanitizer's runtime starts a helper thread with the first thread of
  // the process: it is there before the count.
  std::thread([] {}).join();
  const int before = threadCount();
  std::printf("threads %d\n", before);
  for (int round = 1; round <= 2; ++round) {
    start(dsn);
    std::set_terminate(hostTerminate);
    // The watchdog starts on a queue of the SDK's, a moment after start
    // returns: it is waited for (a failing run reports what there was).
    std::string started = sdkThreadNames();
    for (int wait = 0; wait < 6000 && started.find("app-h") == std::string::npos; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      started = sdkThreadNames();
    }
    std::printf("started %d %s\n", round, started.c_str());
    rurere::RurereSDK::close();
    // close has joined the SDK's own threads; the queues' workers end a
    // while after the last work that close left them.
    int after = threadCount();
    for (int wait = 0; wait < 6000 && after > before; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      after = threadCount();
    }
    std::printf("closed %d %d\n", round, after);
    if (after > before) {
      for (const auto& entry : threadNames()) std::printf("  left %s\n", entry.c_str());
    }
    std::printf("altstack %d %s\n", round, newThreadHasAltStack() ? "yes" : "no");
    std::printf("terminate %d %s\n", round,
                std::get_terminate() == hostTerminate ? "kept" : "replaced");
    std::fflush(stdout);
  }
  std::terminate();
}
