// What the sampling profiler does to the app's threads.
//
// For 3 s the profiler samples at its 101 Hz while
//   - one thread waits in poll() on a pipe nobody writes (5 ms time-out, in
//     a loop) and counts the calls that return EINTR,
//   - one thread sleeps in nanosleep() (5 ms, in a loop) and counts EINTR,
//   - with "busy", six more threads spin on the CPU.
// Per run it prints the EINTR counts and, for each busy thread, how many
// samples it got per second (all records, and those whose stack was taken
// afresh rather than repeated because the thread had not run), and the share
// of a CPU it got while sampled (its own CPU clock over the run's time): a
// thread is signalled only while it is on a CPU, so its rate follows its
// share. Five runs without and five with busy threads, alternating.
//
//   bench_rurere_profiler [runs] [seconds]
#include <poll.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/performance/profiling/sampling_profiler.h"
#include "telemetry/rurere_crash/recording/tools/threads.h"

namespace {

using rurere::profiling::Backtrace;
using rurere::profiling::SamplingProfiler;

struct ThreadCounts {
  long records = 0;
  long fresh = 0;
  std::vector<std::uint64_t> last;
};

struct RunResult {
  long pollEINTR = 0;
  long sleepEINTR = 0;
  std::vector<double> busyRecordsHz;
  std::vector<double> busyFreshHz;
  std::vector<double> busyShare;
  double cpuSeconds = 0;
};

double threadCPUSeconds(std::uint64_t tid) {
  const auto clock = static_cast<clockid_t>((~static_cast<clockid_t>(tid) << 3) | 6);
  timespec now{};
  if (::clock_gettime(clock, &now) != 0) return 0;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double cpuNow() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

RunResult run(bool busy, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<long> pollEINTR{0}, sleepEINTR{0};
  std::mutex mutex;
  std::map<std::uint64_t, ThreadCounts> counts;

  int pipeFds[2];
  if (::pipe(pipeFds) != 0) std::abort();
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    pollfd wait{pipeFds[0], POLLIN, 0};
    while (!stop) {
      if (::poll(&wait, 1, 5) < 0 && errno == EINTR) ++pollEINTR;
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      timespec pause{0, 5'000'000};
      if (::nanosleep(&pause, nullptr) != 0 && errno == EINTR) ++sleepEINTR;
    }
  });
  std::vector<std::uint64_t> busyIds(busy ? 6 : 0);
  std::atomic<int> started{0};
  for (std::size_t i = 0; i < busyIds.size(); ++i) {
    threads.emplace_back([&, i] {
      busyIds[i] = static_cast<std::uint64_t>(current_mach_thread());
      ++started;
      volatile std::uint64_t x = 0;
      while (!stop) x = x + 1;
    });
  }
  while (started < static_cast<int>(busyIds.size())) std::this_thread::yield();

  SamplingProfiler profiler(
      [&](const Backtrace& backtrace) {
        const std::lock_guard lock(mutex);
        auto& entry = counts[backtrace.threadMetadata.threadID];
        ++entry.records;
        // A repeated record carries the same addresses as the last; a fresh
        // one of a spinning thread differs almost always.
        if (backtrace.addresses != entry.last) ++entry.fresh;
        entry.last = backtrace.addresses;
      },
      rurere::profiling::kProfilerFrequencyHz);
  const double cpuBefore = cpuNow();
  std::vector<double> busyBefore;
  for (const auto id : busyIds) busyBefore.push_back(threadCPUSeconds(id));
  profiler.start_sampling();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  profiler.stop_sampling();
  const double cpuAfter = cpuNow();
  std::vector<double> busyShare;
  for (std::size_t i = 0; i < busyIds.size(); ++i) {
    busyShare.push_back((threadCPUSeconds(busyIds[i]) - busyBefore[i]) / seconds);
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);

  RunResult result;
  result.pollEINTR = pollEINTR;
  result.sleepEINTR = sleepEINTR;
  result.cpuSeconds = cpuAfter - cpuBefore;
  result.busyShare = busyShare;
  for (const auto id : busyIds) {
    result.busyRecordsHz.push_back(counts[id].records / seconds);
    result.busyFreshHz.push_back(counts[id].fresh / seconds);
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const double seconds = argc > 2 ? std::max(0.5, std::atof(argv[2])) : 3.0;
  rurere::RurereLog::configure(false, rurere::RurereEventLevel::error);
  std::printf("bench_rurere_profiler: %d runs of %.1f s each way, sampling at %u Hz, %u CPUs\n",
              runs, seconds, rurere::profiling::kProfilerFrequencyHz,
              std::thread::hardware_concurrency());
  for (int i = 0; i < runs; ++i) {
    for (const bool busy : {false, true}) {
      const auto r = run(busy, seconds);
      std::printf("run %d %-14s poll EINTR %3ld  nanosleep EINTR %3ld  cpu %.2f s", i + 1,
                  busy ? "6 busy threads" : "no busy", r.pollEINTR, r.sleepEINTR, r.cpuSeconds);
      if (busy) {
        std::printf("  busy threads Hz (records/fresh/CPU share %%):");
        for (std::size_t t = 0; t < r.busyRecordsHz.size(); ++t) {
          std::printf(" %.0f/%.0f/%.0f", r.busyRecordsHz[t], r.busyFreshHz[t],
                      r.busyShare[t] * 100);
        }
      }
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  return 0;
}
