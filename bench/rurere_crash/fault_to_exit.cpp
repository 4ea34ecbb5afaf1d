/*
 * Times how long a process takes to die from a segmentation fault. The parent maps a shared page,
 * forks and waits; the child optionally installs the recorder, parks its threads, stores the time
 * in the page and writes through a null pointer. Both processes read CLOCK_MONOTONIC, so the
 * parent can subtract the child's time from its own once waitpid() returns.
 */
#include "bench/rurere_crash/fault_to_exit.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "telemetry/Sources/RurereCrash/Recording/Monitors/monitor.h"
#include "telemetry/Sources/RurereCrash/Recording/crash_recorder.h"

namespace pexamo::bench {
namespace {

double nowMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Never set: the workers stay parked until the process ends.
std::atomic<bool> release{false};

// Recurses depth times before it blocks, so a parked thread has a stack to walk; the predicate
// sends a spurious wakeup back to waiting.
__attribute__((noinline)) int parkedWorker(std::mutex* mutex, std::condition_variable* wake,
                                           int depth) {
  if (depth > 0) return parkedWorker(mutex, wake, depth - 1) + 1;
  std::unique_lock lock(*mutex);
  wake->wait(lock, [] { return release.load(); });
  return 0;
}

[[noreturn]] void child(bool withRecorder, int threads, const std::string& directory,
                        volatile double* faultAt) {
  rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  if (withRecorder) {
    rurerecrash_set_monitoring(RurereCrashMonitorTypeAll);
    rurerecrash_install_at_path("faultbench", directory.c_str());
  }
  // Static, so the workers' lambda can use them without a capture.
  static std::mutex mutex;
  static std::condition_variable wake;
  std::atomic<int> started{0};
  for (int i = 0; i < threads; ++i) {
    std::thread([&started] {
      ++started;
      parkedWorker(&mutex, &wake, 8);
    }).detach();
  }
  while (started.load() < threads) std::this_thread::yield();
  // Let the last ones reach their wait.
  ::usleep(20 * 1000);
  *faultAt = nowMs();
  *static_cast<volatile int*>(nullptr) = 1;
  std::_Exit(0);
}

}  // namespace

double faultToExitMs(bool withRecorder, int threads, const std::string& directory) {
  void* shared = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  auto* faultAt = static_cast<volatile double*>(shared);
  *faultAt = 0;
  const pid_t pid = ::fork();
  if (pid == 0) child(withRecorder, threads, directory, faultAt);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double endedAt = nowMs();
  const double faulted = *faultAt;
  ::munmap(shared, 4096);
  // A zero timestamp means the child ended before the fault; like another signal or a normal exit,
  // it gives -1 rather than a time.
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGSEGV || faulted == 0) return -1;
  return endedAt - faulted;
}

}  // namespace pexamo::bench
