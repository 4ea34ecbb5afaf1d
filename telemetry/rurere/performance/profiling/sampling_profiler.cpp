#include "telemetry/rurere/performance/profiling/sampling_profiler.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>

#include "platform/dispatch/library_thread.h"
#include "telemetry/rurere/core/current_date_provider.h"
#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere_crash/recording/tools/machine_context.h"
#include "telemetry/rurere_crash/recording/tools/permanent_images.h"
#include "telemetry/rurere_crash/recording/tools/thread_suspension.h"

namespace rurere::profiling {
namespace {

// How far above the interrupted stack pointer a frame may lie. Other
// threads' stack ends are not known without reading the memory map, which
// allocates; frames are read through the safe copy, so a generous span only
// costs a longer walk of a broken chain, never a fault.
constexpr std::uintptr_t kMaxStackSpan = std::uintptr_t{256} << 20;
// The red zone below the stack pointer that leaf functions may use.
constexpr std::uintptr_t kRedZone = 128;

std::mutex parkingMutex;

// A sampling thread may hold parkingMutex at a fork; in the child, where
// that thread does not exist, nobody holds it (the sampler never forks).
[[maybe_unused]] const bool parkingRenewedInChild =
    ::pthread_atfork(nullptr, nullptr, [] { ::new (&parkingMutex) std::mutex(); }) == 0;

class FileDescriptor final {
 public:
  explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
  ~FileDescriptor() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return descriptor_; }
  void reset() {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
  }

 private:
  int descriptor_;
};

StackBounds boundsAround(std::uintptr_t stackPointer) {
  const std::uintptr_t end = stackPointer > kRedZone ? stackPointer - kRedZone : 1;
  const std::uintptr_t start =
      stackPointer < std::numeric_limits<std::uintptr_t>::max() - kMaxStackSpan
          ? stackPointer + kMaxStackSpan
          : std::numeric_limits<std::uintptr_t>::max() & ~std::uintptr_t{0xF};
  return {start, end};
}

// How long a tick waits for the threads it signalled to park, all together:
// about one interval, so that a thread that does not get the CPU in time
// costs that tick's sample of it, not the rate of the others.
constexpr long kParkTimeoutNanoseconds = 10L * 1000 * 1000;
// How long a tick waits for preempted threads to get a CPU and park. They
// are parked apart from the running ones, so that those are never held
// while these wait; kept short, since the ones that parked early wait for
// the rest.
constexpr long kPreemptedParkTimeoutNanoseconds = 3L * 1000 * 1000;

// The CPU time a thread of this process has used, in nanoseconds; nullopt
// when the thread is gone. The kernel's per-thread CPU clock of a thread id
// is (~tid << 3) | 6 (per thread, scheduler time).
std::optional<std::uint64_t> threadCPUTime(std::uint32_t tid) {
  const auto clock = static_cast<clockid_t>((~static_cast<clockid_t>(tid) << 3) | 6);
  timespec now{};
  if (::clock_gettime(clock, &now) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL +
         static_cast<std::uint64_t>(now.tv_nsec);
}

struct Walked {
  std::size_t depth = 0;
  bool reachedEnd = false;
};

// Parks the threads together, walks each parked one's stack into its row of
// `addresses` (kMaxBacktraceDepth entries a row) and lets them all go. The
// suspension signal stays blocked on this thread meanwhile: a crash-time
// suspension of the whole process then parks this thread only after the
// sampled ones run again, so neither side loses a thread.
void walkParkedThreads(const std::vector<std::uint32_t>& threads, std::uintptr_t* addresses,
                       Walked* walked, bool* parked, long timeoutNanoseconds) {
  sigset_t suspensionOnly;
  sigset_t previous;
  ::sigemptyset(&suspensionOnly);
  ::sigaddset(&suspensionOnly, rurerecrashmc_suspension_signal());
  ::pthread_sigmask(SIG_BLOCK, &suspensionOnly, &previous);
  {
    // One group is parked at a time across all profilers. Taken before any
    // thread is parked and only with the signal blocked, so its holder is
    // never parked itself.
    const std::lock_guard oneAtATime(parkingMutex);
    const int count = static_cast<int>(threads.size());
    static_assert(sizeof(rurerecrash_thread_t) >= sizeof(std::uint32_t));
    rurerecrash_thread_t ids[RURERECRASH_MAX_SAMPLED_TOGETHER];
    for (int i = 0; i < count; ++i) ids[i] = static_cast<rurerecrash_thread_t>(threads[i]);
    rurerecrashmc_suspend_threads_together(ids, count, parked, timeoutNanoseconds);
    for (int i = 0; i < count; ++i) {
      if (!parked[i]) continue;
      RurereCrashMachineContext context;
      std::memset(&context, 0, sizeof context);
      if (!rurerecrashmc_group_thread_state(i, &context.machineContext)) {
        parked[i] = false;
        continue;
      }
      const ThreadRegisters registers{rurerecrashcpu_instructionAddress(&context),
                                      rurerecrashcpu_framePointer(&context),
                                      rurerecrashcpu_stackPointer(&context)};
      walked[i].depth = backtrace(
          &registers, addresses + static_cast<std::size_t>(i) * kMaxBacktraceDepth,
          boundsAround(registers.stackPointer), &walked[i].reachedEnd, kMaxBacktraceDepth, 0);
    }
    rurerecrashmc_resume_threads_together();
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

bool only_preempted_between(std::uint64_t voluntaryBefore, std::uint64_t involuntaryBefore,
                            std::uint64_t voluntaryNow, std::uint64_t involuntaryNow,
                            bool parkedBetween) {
  if (voluntaryNow < voluntaryBefore || involuntaryNow < involuntaryBefore) return false;
  const std::uint64_t voluntary = voluntaryNow - voluntaryBefore;
  const std::uint64_t involuntary = involuntaryNow - involuntaryBefore;
  return involuntary > 0 && voluntary <= (parkedBetween ? 1U : 0U);
}

SamplingHistory::SamplingHistory() = default;
SamplingHistory::~SamplingHistory() = default;

void enumerate_backtraces(const SampleCallback& callback, ThreadMetadataCache& cache,
                          SamplingHistory* history) {
  const auto [current, threads] = MachThread::all_except_current();
  if (history != nullptr) {
    for (auto& [tid, entry] : history->entries_) entry.seen = false;
  }
  // Records in the kernel's thread order; the ones still to be walked are
  // filled in after the groups of this tick have been parked.
  std::vector<Backtrace> records;
  std::vector<bool> ready;
  struct ToWalk {
    std::size_t record;  // index into records
    std::uint32_t thread;
    std::uint64_t cpuTime;
  };
  std::vector<ToWalk> running;    // on a CPU while we looked
  std::vector<ToWalk> preempted;  // taken off a CPU in user code
  records.reserve(threads.size());
  ready.reserve(threads.size());
  for (const MachThread& thread : threads) {
    // The crash recorder's own threads write the report while the others
    // are stopped: never parked, never sampled.
    if (rurerecrashmc_is_reserved_thread(static_cast<rurerecrash_thread_t>(thread.port())))
      continue;
    const auto cpuTime = threadCPUTime(thread.port());
    if (!cpuTime) continue;
    SamplingHistory::Entry* entry = nullptr;
    if (history != nullptr) {
      entry = &history->entries_[thread.port()];
      entry->seen = true;
      // A thread whose CPU clock has not moved is where it was last time:
      // its last record stands, and it is not disturbed.
      if (entry->known && entry->cpuTime == *cpuTime) {
        entry->parked = false;
        Backtrace record;
        record.absoluteTimestamp = absolute_time_ns();
        if (entry->idle) {
          record.threadMetadata = {thread.port(), {}, -1};
        } else {
          record.threadMetadata = cache.metadata_for_thread(thread);
          if (record.threadMetadata.threadID == 0) continue;
          record.addresses = entry->addresses;
        }
        records.push_back(std::move(record));
        ready.push_back(true);
        continue;
      }
    }
    const TaskStatus status = thread.status();
    if (!status.read) continue;
    // Since the last tick, did the thread only lose CPUs to preemption? A
    // tick that parked it caused one voluntary switch itself.
    bool onlyPreempted = false;
    const bool parkedLastTick = entry != nullptr && entry->parked;
    if (entry != nullptr) {
      onlyPreempted = entry->switchesKnown &&
                      only_preempted_between(entry->voluntarySwitches, entry->involuntarySwitches,
                                             status.voluntarySwitches, status.involuntarySwitches,
                                             parkedLastTick);
      entry->switchesKnown = true;
      entry->voluntarySwitches = status.voluntarySwitches;
      entry->involuntarySwitches = status.involuntarySwitches;
      entry->parked = false;
    }
    Backtrace record;
    record.absoluteTimestamp = absolute_time_ns();
    if (status.state != 'R') {
      record.threadMetadata = {thread.port(), {}, -1};
      if (entry != nullptr) {
        entry->cpuTime = *cpuTime;
        entry->known = true;
        entry->idle = true;
        entry->addresses.clear();
      }
      records.push_back(std::move(record));
      ready.push_back(true);
      continue;
    }
    // Runnable is not running: a thread woken in a system call (poll's
    // time-out, say) waits runnable inside it until it gets a CPU, and a
    // signal then makes the call fail with EINTR. A thread whose CPU time
    // moves while we look is on a CPU now. One that is not was either
    // preempted (safe to signal when that happened in user code) or woken
    // from a wait: only a thread that has not given up a CPU itself since
    // the last tick, and was preempted since, counts as preempted; the
    // others yield no sample this tick.
    const auto again = threadCPUTime(thread.port());
    if (!again) continue;
    const bool onCPU = *again != *cpuTime;
    if (!onCPU && !onlyPreempted) continue;
    record.threadMetadata = cache.metadata_for_thread(thread);
    if (record.threadMetadata.threadID == 0) continue;
    if (!status.acceptsSuspension) continue;
    (onCPU ? running : preempted).push_back({records.size(), thread.port(), *cpuTime});
    records.push_back(std::move(record));
    ready.push_back(false);
  }

  // Everything the parked phase writes is allocated here, before anything
  // is parked.
  const std::size_t batch = std::min<std::size_t>(std::max(running.size(), preempted.size()),
                                                  RURERECRASH_MAX_SAMPLED_TOGETHER);
  std::vector<std::uintptr_t> addresses(batch * kMaxBacktraceDepth);
  std::vector<Walked> walked(batch);
  std::unique_ptr<bool[]> parked(new bool[batch > 0 ? batch : 1]);
  std::vector<std::uint32_t> group;
  group.reserve(batch);
  for (const auto* kind : {&running, &preempted}) {
    const long timeout =
        kind == &running ? kParkTimeoutNanoseconds : kPreemptedParkTimeoutNanoseconds;
    for (std::size_t first = 0; first < kind->size(); first += batch) {
      const std::size_t count = std::min(batch, kind->size() - first);
      group.clear();
      for (std::size_t i = 0; i < count; ++i) group.push_back((*kind)[first + i].thread);
      std::fill(walked.begin(), walked.end(), Walked{});
      walkParkedThreads(group, addresses.data(), walked.data(), parked.get(), timeout);
      for (std::size_t i = 0; i < count; ++i) {
        const ToWalk& item = (*kind)[first + i];
        if (history != nullptr && parked[i]) history->entries_[item.thread].parked = true;
        if (!parked[i] || !walked[i].reachedEnd) continue;
        const auto* row = addresses.data() + i * kMaxBacktraceDepth;
        records[item.record].addresses.assign(row, row + walked[i].depth);
        ready[item.record] = true;
        if (history != nullptr) {
          auto& entry = history->entries_[item.thread];
          entry.cpuTime = item.cpuTime;
          entry.known = true;
          entry.idle = false;
          entry.addresses = records[item.record].addresses;
        }
      }
    }
  }
  if (history != nullptr) {
    std::erase_if(history->entries_, [](const auto& item) { return !item.second.seen; });
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (ready[i]) callback(records[i]);
  }
}

struct SamplingProfiler::Run {
  FileDescriptor timer{::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)};
  FileDescriptor stop{::eventfd(0, EFD_CLOEXEC)};
  std::thread thread;
  const pid_t owner = ::getpid();
  Run* nextForgotten = nullptr;

  bool ownedHere() const { return owner == ::getpid(); }
};

namespace {

// Runs a child of fork() inherited: their threads are the parent's, so the
// child may neither join nor destroy them (the thread objects name the
// parent's threads, whose stacks the child's C library has taken back).
// Kept, never freed, where they stay reachable.
std::atomic<void*> forgottenRuns{nullptr};

}  // namespace

void SamplingProfiler::forgetParentsRunLocked() {
  if (!run_ || run_->ownedHere()) return;
  // The child's own copies of the parent's descriptors: closing them here
  // leaves the parent's open; a write to the stop descriptor would end the
  // parent's sampling.
  run_->timer.reset();
  run_->stop.reset();
  Run* run = run_.release();
  void* head = forgottenRuns.load();
  do {
    run->nextForgotten = static_cast<Run*>(head);
  } while (!forgottenRuns.compare_exchange_weak(head, run));
}

SamplingProfiler::SamplingProfiler(SampleCallback callback, std::uint32_t frequency)
    : callback_(std::move(callback)), cache_(std::make_shared<ThreadMetadataCache>()) {
  if (frequency == 0) return;
  if (!rurerecrashmc_install_thread_suspension()) return;
  // Single precision, truncated: 101 Hz gives 9,900,990 ns.
  const float seconds = 1.0F / static_cast<float>(frequency);
  intervalNs_ = static_cast<std::uint64_t>(seconds * 1e9F);
  if (intervalNs_ == 0) return;
  initialized_ = true;
}

SamplingProfiler::~SamplingProfiler() {
  stop_sampling();
}

void SamplingProfiler::start_sampling(ThreadStartCallback threadStarted) {
  if (!initialized_) return;
  // The walks read the call-frame information of the images that are never
  // unloaded in place, and only those; they are learnt here, where the
  // loader may be asked.
  permanent_images_learn();
  const std::lock_guard lock(mutex_);
  forgetParentsRunLocked();
  if (run_) return;
  auto run = std::make_unique<Run>();
  if (run->timer.get() < 0 || run->stop.get() < 0) {
    RURERE_LOG_ERROR("Could not create the sampling profiler's timer: " +
                     std::string(std::strerror(errno)));
    return;
  }
  itimerspec period{};
  period.it_interval.tv_sec = static_cast<time_t>(intervalNs_ / 1'000'000'000);
  period.it_interval.tv_nsec = static_cast<long>(intervalNs_ % 1'000'000'000);
  period.it_value = period.it_interval;
  if (::timerfd_settime(run->timer.get(), 0, &period, nullptr) != 0) {
    RURERE_LOG_ERROR("Could not arm the sampling profiler's timer: " +
                     std::string(std::strerror(errno)));
    return;
  }
  const int timer = run->timer.get();
  const int stop = run->stop.get();
  try {
    // Started with the host's signals blocked (library_thread.h); it names itself.
    const platform::LibraryThreadSignals blocked;
    run->thread = std::thread([timer, stop, callback = callback_, cache = cache_,
                               threadStarted = std::move(threadStarted)] {
      ::pthread_setname_np(::pthread_self(),
                           std::string(kSamplingThreadName).substr(0, 15).c_str());
      if (threadStarted) threadStarted();
      SamplingHistory history;
      pollfd waits[2] = {{timer, POLLIN, 0}, {stop, POLLIN, 0}};
      for (;;) {
        const int ready = ::poll(waits, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (waits[1].revents & POLLIN) != 0) break;
        if ((waits[0].revents & POLLIN) == 0) continue;
        std::uint64_t expirations = 0;
        if (::read(timer, &expirations, sizeof expirations) < 0 && errno != EAGAIN &&
            errno != EINTR) {
          break;
        }
        enumerate_backtraces(callback, *cache, &history);
      }
    });
  } catch (const std::system_error& error) {
    RURERE_LOG_ERROR(std::string("Could not start the sampling thread: ") + error.what());
    return;
  }
  run_ = std::move(run);
}

void SamplingProfiler::stop_sampling() {
  if (!initialized_) return;
  std::unique_ptr<Run> run;
  {
    const std::lock_guard lock(mutex_);
    forgetParentsRunLocked();
    run = std::move(run_);
  }
  if (!run) return;
  // Joined outside the mutex: a fork by another thread meanwhile leaves
  // the child a free mutex, not one held for as long as the join takes.
  const std::uint64_t one = 1;
  while (::write(run->stop.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  run->thread.join();
}

bool SamplingProfiler::is_sampling() const {
  const std::lock_guard lock(mutex_);
  return run_ != nullptr && run_->ownedHere();
}

}  // namespace rurere::profiling
