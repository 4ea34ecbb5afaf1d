// The sampling engine of the profilers: a thread that wakes `frequency`
// times a second, parks the other threads of the process that ran since the
// last tick (together), walks their stacks by frame pointers and hands one
// Backtrace per thread to a callback.
//
// SamplingProfiler owns its sampling thread, its wake-up timer and its
// thread-metadata cache. start_sampling, stop_sampling and is_sampling may
// be called from any thread; the callbacks run on the sampling thread, after
// the sampled thread runs again. While a thread is parked the sampling
// thread only reads its registers and stack into a buffer on its own stack:
// it allocates nothing and takes no lock, since the parked thread may hold
// the allocator's or another lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "telemetry/rurere/performance/profiling/backtrace.h"
#include "telemetry/rurere/performance/profiling/thread_metadata_cache.h"

namespace rurere::profiling {

using SampleCallback = std::function<void(const Backtrace&)>;
using ThreadStartCallback = std::function<void()>;

// The deepest stack a sample holds; deeper stacks yield no sample that tick.
inline constexpr std::size_t kMaxBacktraceDepth = 128;
// The frequency the profilers sample at.
inline constexpr std::uint32_t kProfilerFrequencyHz = 101;
// The name of the sampling thread (cut to 15 characters by the kernel).
inline constexpr const char* kSamplingThreadName = "do.vododi.SamplingProfiler";

// Whether a thread, between two reads of its switch counts, lost CPUs only
// to preemption: taken off one at least once, and never giving one up
// itself (sleeping or waiting, as when blocked in a system call). A parking
// by the sampler in between is one voluntary switch of the sampler's own.
bool only_preempted_between(std::uint64_t voluntaryBefore, std::uint64_t involuntaryBefore,
                            std::uint64_t voluntaryNow, std::uint64_t involuntaryNow,
                            bool parkedBetween);

// What the sampler knew of each thread at its last tick: the thread's CPU
// time then and the record it gave. Used by one sampling thread only.
class SamplingHistory final {
 public:
  SamplingHistory();
  ~SamplingHistory();
  SamplingHistory(const SamplingHistory&) = delete;
  SamplingHistory& operator=(const SamplingHistory&) = delete;

 private:
  friend void enumerate_backtraces(const SampleCallback&, ThreadMetadataCache&, SamplingHistory*);
  struct Entry {
    std::uint64_t cpuTime = 0;
    bool known = false;  // cpuTime and the record below are from a tick
    bool idle = false;
    std::vector<std::uint64_t> addresses;
    bool seen = false;  // listed in the current tick
    // The thread's switch counts when a tick last read them, and whether
    // that tick parked it (parking is one voluntary switch of its own).
    bool switchesKnown = false;
    std::uint64_t voluntarySwitches = 0;
    std::uint64_t involuntarySwitches = 0;
    bool parked = false;
  };
  std::unordered_map<std::uint32_t, Entry> entries_;
};

// Samples every thread of the process but the caller, once: idle threads as
// records with an empty stack and priority -1, running threads with their
// stack, SDK threads and threads that cannot be parked not at all. A signal
// to a thread waiting runnable inside a system call makes that call return
// EINTR, so only two kinds of runnable thread are parked: those on a CPU
// while the call looks (their CPU time moves), all together, and then, with
// a history, those taken off a CPU by preemption since the last call without
// having given one up themselves (preempted in user code, not woken inside
// a call), together with a short wait of their own. With a history, a thread
// whose CPU time has not moved since the last call is not looked at again:
// its last record is repeated.
void enumerate_backtraces(const SampleCallback& callback, ThreadMetadataCache& cache,
                          SamplingHistory* history = nullptr);

class SamplingProfiler final {
 public:
  // Prepares the interval (1 / frequency s, in whole nanoseconds) and the
  // shared suspension signal; starts no thread. A frequency of 0, or no free
  // signal, leaves the profiler uninitialised: it never samples.
  SamplingProfiler(SampleCallback callback, std::uint32_t frequency);
  ~SamplingProfiler();
  SamplingProfiler(const SamplingProfiler&) = delete;
  SamplingProfiler& operator=(const SamplingProfiler&) = delete;

  // Starts the sampling thread unless it runs; the thread calls
  // threadStarted (when given) first.
  void start_sampling(ThreadStartCallback threadStarted = {});
  // Stops and joins the sampling thread if it runs.
  void stop_sampling();
  bool is_sampling() const;
  // A sampling thread belongs to the process that started it: in a child
  // of fork() the parent's is not running, stopping leaves it alone, and
  // starting starts one of the child's own.

  bool is_initialized() const { return initialized_; }
  std::uint64_t interval_ns() const { return intervalNs_; }

 private:
  struct Run;
  // Drops a run of the parent's, in a child of fork(), without a write to
  // its stop descriptor or a join. Under mutex_.
  void forgetParentsRunLocked();

  SampleCallback callback_;
  std::uint64_t intervalNs_ = 0;
  bool initialized_ = false;
  mutable std::mutex mutex_;
  std::shared_ptr<ThreadMetadataCache> cache_;
  std::unique_ptr<Run> run_;
};

}  // namespace rurere::profiling
