#include "telemetry/Sources/Rurere/performance/Profiling/sampling_profiler.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "telemetry/Sources/Rurere/core/current_date_provider.h"
#include "telemetry/Sources/Rurere/core/log.h"
#include "telemetry/Sources/RurereCrash/Recording/Tools/machine_context.h"
#include "telemetry/Sources/RurereCrash/Recording/Tools/thread_suspension.h"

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

class FileDescriptor final {
 public:
  explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
  ~FileDescriptor() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return descriptor_; }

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

// Parks the thread, walks its stack into addresses and lets it go. The
// suspension signal stays blocked on this thread meanwhile: a crash-time
// suspension of the whole process then parks this thread only after the
// sampled one runs again, so neither side loses a thread.
bool walkParkedThread(const MachThread& thread, std::uintptr_t* addresses, std::size_t* depth,
                      bool* reachedEnd) {
  sigset_t suspensionOnly;
  sigset_t previous;
  ::sigemptyset(&suspensionOnly);
  ::sigaddset(&suspensionOnly, rurerecrashmc_suspension_signal());
  ::pthread_sigmask(SIG_BLOCK, &suspensionOnly, &previous);
  RurereCrashMachineContext context;
  std::memset(&context, 0, sizeof context);
  bool parked = false;
  {
    // One thread is parked at a time across all profilers. Taken before the
    // thread is parked and only with the signal blocked, so its holder is
    // never parked itself.
    const std::lock_guard oneAtATime(parkingMutex);
    parked = thread.suspend(&context.machineContext);
    if (parked) {
      const ThreadRegisters registers{rurerecrashcpu_instructionAddress(&context),
                                      rurerecrashcpu_framePointer(&context),
                                      rurerecrashcpu_stackPointer(&context)};
      *depth = backtrace(&registers, addresses, boundsAround(registers.stackPointer), reachedEnd,
                         kMaxBacktraceDepth, 0);
      thread.resume();
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return parked;
}

}  // namespace

void enumerate_backtraces(const SampleCallback& callback, ThreadMetadataCache& cache) {
  const auto [current, threads] = MachThread::all_except_current();
  for (const MachThread& thread : threads) {
    Backtrace record;
    record.absoluteTimestamp = absolute_time_ns();
    if (thread.is_idle()) {
      record.threadMetadata = {thread.port(), {}, -1};
      callback(record);
      continue;
    }
    record.threadMetadata = cache.metadata_for_thread(thread);
    if (record.threadMetadata.threadID == 0) continue;
    if (!thread.accepts_suspension()) continue;
    std::uintptr_t addresses[kMaxBacktraceDepth];
    std::size_t depth = 0;
    bool reachedEnd = false;
    if (!walkParkedThread(thread, addresses, &depth, &reachedEnd)) continue;
    if (!reachedEnd) continue;
    record.addresses.assign(addresses, addresses + depth);
    callback(record);
  }
}

struct SamplingProfiler::Run {
  FileDescriptor timer{::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)};
  FileDescriptor stop{::eventfd(0, EFD_CLOEXEC)};
  std::thread thread;
};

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
  const std::lock_guard lock(mutex_);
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
    run->thread = std::thread([timer, stop, callback = callback_, cache = cache_,
                               threadStarted = std::move(threadStarted)] {
      ::pthread_setname_np(::pthread_self(),
                           std::string(kSamplingThreadName).substr(0, 15).c_str());
      if (threadStarted) threadStarted();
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
        enumerate_backtraces(callback, *cache);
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
  const std::lock_guard lock(mutex_);
  if (!run_) return;
  const std::uint64_t one = 1;
  while (::write(run_->stop.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  run_->thread.join();
  run_.reset();
}

bool SamplingProfiler::is_sampling() const {
  const std::lock_guard lock(mutex_);
  return run_ != nullptr;
}

}  // namespace rurere::profiling
