/*
 * Measures what a segmentation fault costs a process with the crash recorder installed and without
 * it. For each thread count, rounds of one crash of either kind go through crashOnce(), which
 * forks a child, waits for its death and turns the child's last readings and the kernel's usage
 * figures into a Sample. The readings cross over in a shared mapping that must exist before the
 * fork. Rounds in which both children died of SIGSEGV go into the printed medians and quartiles.
 */
#include "bench/rurere_crash/fault_to_report.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "telemetry/rurere_crash/recording/monitors/system_monitor.h"
#include "telemetry/rurere_crash/recording/crash_recorder.h"
#include "tests/support/fault.h"

// A function of its own, not inlined, so the crash happens in a frame with a plain C name. The
// undefined-behaviour sanitizer is off here, so its null check does not come before the store.
extern "C" __attribute__((noinline, no_sanitize("undefined"))) void rurere_bench_fault() {
  *pexamo::test::nullTarget() = 5;
}

namespace pexamo::bench {
namespace {

std::int64_t monotonicNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// What one crash cost, seen from the parent.
struct Sample {
  double wallMs;    // fault → the parent sees the child dead
  double cpuMs;     // the child's CPU time after the fault, all threads
  double switches;  // the child's context switches after the fault
  bool reportOnDisk;
};

// Baselines the child writes just before its fault; the parent reads them after the child's death,
// when they can no longer change.
struct Shared {
  std::atomic<std::int64_t> faultAt;
  std::atomic<std::int64_t> cpuBeforeNs;
  std::atomic<long> switchesBefore;
};

std::int64_t processCpuNanoseconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return (static_cast<std::int64_t>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000000000 +
         (static_cast<std::int64_t>(usage.ru_utime.tv_usec) + usage.ru_stime.tv_usec) * 1000;
}

// threads includes the faulting main thread: with 10, the loop starts nine idle ones.
[[noreturn]] void crashingChild(Shared* shared, const std::string& directory, int threads,
                                bool recorder) {
  // A core dump would dwarf both figures.
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  if (recorder) {
    rurerecrash_install_at_path("bench", directory.c_str());
    rurerecrashcm_system_getAPI()->setEnabled(true);
  }
  // Idle threads, as an app has them: blocked in a wait.
  static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  static pthread_cond_t never = PTHREAD_COND_INITIALIZER;
  for (int index = 1; index < threads; ++index) {
    pthread_t thread;
    ::pthread_create(
        &thread, nullptr,
        [](void*) -> void* {
          ::pthread_mutex_lock(&mutex);
          // The wait gives the mutex up, which lets the next thread lock it and park; the loop
          // puts a spuriously woken one back.
          for (;;) ::pthread_cond_wait(&never, &mutex);
        },
        nullptr);
  }
  ::usleep(20000);  // every thread is parked in its wait
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // The clock is read last, so taking the other two baselines is not counted in the fault's time.
  shared->switchesBefore = usage.ru_nvcsw + usage.ru_nivcsw;
  shared->cpuBeforeNs = processCpuNanoseconds();
  shared->faultAt = monotonicNanoseconds();
  rurere_bench_fault();
  ::_exit(0);
}

// A missing Reports directory sets error and yields an empty range, so the answer is false and
// nothing is thrown.
bool hasReport(const std::string& directory) {
  std::error_code error;
  const std::filesystem::path reports = std::filesystem::path(directory) / "Reports";
  for (const auto& entry : std::filesystem::directory_iterator(reports, error)) {
    if (entry.path().extension() == ".json") return true;
  }
  return false;
}

Sample crashOnce(int threads, bool recorder) {
  char pattern[] = "/tmp/rurere-fault-bench-XXXXXX";
  const std::string directory = ::mkdtemp(pattern);
  auto* shared = static_cast<Shared*>(
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  new (shared) Shared{};
  const pid_t child = ::fork();
  if (child == 0) crashingChild(shared, directory, threads, recorder);
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  const std::int64_t endedAt = monotonicNanoseconds();
  Sample sample{};
  sample.wallMs = static_cast<double>(endedAt - shared->faultAt.load()) / 1e6;
  // wait4() reports the child's whole life, start and recorder installation included, so the
  // child's own baseline is taken off: 30 ms in total with 12 ms before the fault leave 18 ms.
  const std::int64_t cpuTotal =
      (static_cast<std::int64_t>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000000000 +
      (static_cast<std::int64_t>(usage.ru_utime.tv_usec) + usage.ru_stime.tv_usec) * 1000;
  sample.cpuMs = static_cast<double>(cpuTotal - shared->cpuBeforeNs.load()) / 1e6;
  sample.switches =
      static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw - shared->switchesBefore.load());
  sample.reportOnDisk = hasReport(directory);
  // The negative time marks the sample as failed, and the caller drops its round.
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGSEGV) {
    std::fprintf(stderr, "crash child ended with status 0x%x\n", status);
    sample.wallMs = -1;
  }
  ::munmap(shared, sizeof(Shared));
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
  return sample;
}

struct Spread {
  double median;
  double low;   // 25th percentile
  double high;  // 75th percentile
};

// Sorts its own copy. Indices are cut to whole numbers: with 31 values the quartiles are entries
// 7, 15 and 22, counted from 0. values must not be empty, as size() - 1 would wrap around.
Spread spreadOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto at = [&](double fraction) {
    return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
  };
  return {at(0.5), at(0.25), at(0.75)};
}

}  // namespace

void runFaultToReportBench(int rounds, const std::vector<int>& threadCounts, bool printRounds) {
  std::printf(
      "\nFault -> death of the crashing process (medians of %d interleaved rounds, "
      "[25th..75th percentile]):\n",
      rounds);
  for (const int threads : threadCounts) {
    std::vector<double> wallOn, wallOff, cpuOn, cpuOff, switchesOn, switchesOff, added;
    int reports = 0;
    int failures = 0;
    for (int round = 0; round < rounds; ++round) {
      // Alternating which goes first keeps a drift in the machine's load
      // out of the difference.
      const bool onFirst = round % 2 == 0;
      Sample on{}, off{};
      for (int turn = 0; turn < 2; ++turn) {
        // Round 0 runs on, then off; round 1 runs off, then on.
        if ((turn == 0) == onFirst) {
          on = crashOnce(threads, true);
        } else {
          off = crashOnce(threads, false);
        }
      }
      // One failed child drops the pair, which keeps the vectors equally long and the differences
      // paired.
      if (on.wallMs < 0 || off.wallMs < 0) {
        ++failures;
        continue;
      }
      if (printRounds) {
        std::printf(
            "round threads=%d on_wall=%.3f off_wall=%.3f on_cpu=%.3f off_cpu=%.3f "
            "on_switches=%.0f off_switches=%.0f report=%d\n",
            threads, on.wallMs, off.wallMs, on.cpuMs, off.cpuMs, on.switches, off.switches,
            on.reportOnDisk ? 1 : 0);
      }
      reports += on.reportOnDisk ? 1 : 0;
      wallOn.push_back(on.wallMs);
      wallOff.push_back(off.wallMs);
      cpuOn.push_back(on.cpuMs);
      cpuOff.push_back(off.cpuMs);
      switchesOn.push_back(on.switches);
      switchesOff.push_back(off.switches);
      // Differences within a round, not between medians: on 10, 20, 60 and off 5, 18, 20 give 5,
      // 2, 40 with a median of 5, while the medians 20 and 18 differ by 2.
      added.push_back(on.wallMs - off.wallMs);
    }
    if (wallOn.empty()) {
      std::printf("  %3d threads: no round completed\n", threads);
      continue;
    }
    const auto print = [](const char* what, const Spread& spread, const char* unit) {
      std::printf("    %-28s %8.2f %s [%.2f..%.2f]\n", what, spread.median, unit, spread.low,
                  spread.high);
    };
    std::printf("  %d threads (%zu rounds, %d with a report on disk, %d failed):\n", threads,
                wallOn.size(), reports, failures);
    print("wall, recorder on", spreadOf(wallOn), "ms");
    print("wall, recorder off", spreadOf(wallOff), "ms");
    print("added by the report (paired)", spreadOf(added), "ms");
    print("CPU all threads, on", spreadOf(cpuOn), "ms");
    print("CPU all threads, off", spreadOf(cpuOff), "ms");
    print("context switches, on", spreadOf(switchesOn), "");
    print("context switches, off", spreadOf(switchesOff), "");
  }
}

}  // namespace pexamo::bench
