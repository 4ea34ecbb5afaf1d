// The sampling profiler against live threads of this process: samples name
// the functions a thread runs (checked with the image cache and addr2line),
// stop with the profiler, leave out the SDK's own threads and share the
// suspension signal with the crash recorder.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/rurere/performance/profiling/backtrace.h"
#include "telemetry/rurere/performance/profiling/mach_thread.h"
#include "telemetry/rurere/performance/profiling/sampling_profiler.h"
#include "telemetry/rurere_crash/recording/tools/binary_images.h"
#include "telemetry/rurere_crash/recording/tools/thread_suspension.h"
#include "tests/support/at_scope_exit.h"
#include "tests/support/process.h"
#include "tests/support/release_and_join.h"
#include "tests/support/wait.h"

namespace rurere::profiling {

namespace {

std::atomic<bool> chainRunning{false};
std::atomic<std::uint64_t> chainSink{0};

}  // namespace

// A known call chain for the sampled thread; exported (the executable
// exports its symbols) so that the image cache can name each frame.
extern "C" __attribute__((noinline)) void profiling_test_chain_inner() {
  std::uint64_t value = 1;
  while (chainRunning.load(std::memory_order_relaxed)) {
    for (int i = 0; i < 1000; ++i) value = value * 6364136223846793005ULL + 1442695040888963407ULL;
    chainSink.store(value, std::memory_order_relaxed);
  }
}

extern "C" __attribute__((noinline)) void profiling_test_chain_middle() {
  profiling_test_chain_inner();
  chainSink.fetch_add(1, std::memory_order_relaxed);
}

extern "C" __attribute__((noinline)) void profiling_test_chain_outer() {
  profiling_test_chain_middle();
  chainSink.fetch_add(1, std::memory_order_relaxed);
}

// Recurses `depth` frames deep, then spins until the chain stops.
extern "C" __attribute__((noinline)) void profiling_test_deep(int depth) {
  if (depth > 0) {
    profiling_test_deep(depth - 1);
    chainSink.fetch_add(1, std::memory_order_relaxed);  // keeps the call from being a tail call
    return;
  }
  profiling_test_chain_inner();
}

namespace {

pid_t threadID() {
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

// The sampler sees a thread only while that thread gets a processor: on a
// busy machine that takes a while. A wait bounds only how long a failing
// run takes; a passing one goes on as soon as it has what it needs.
constexpr auto kPatience = std::chrono::seconds(120);

bool eventually(const std::function<bool()>& done) {
  return pexamo::test::waitUntil(done, kPatience);
}

// Collects every record the profiler hands over (on the sampling thread).
class Collector {
 public:
  SampleCallback callback() {
    return [this](const Backtrace& record) {
      const std::lock_guard lock(mutex_);
      records_.push_back(record);
    };
  }
  std::vector<Backtrace> records() const {
    const std::lock_guard lock(mutex_);
    return records_;
  }
  std::size_t countWithStackFor(std::uint64_t thread) const {
    const std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& record : records_) {
      if (record.threadMetadata.threadID == thread && !record.addresses.empty()) ++count;
    }
    return count;
  }
  std::size_t countFor(std::uint64_t thread) const {
    const std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& record : records_) {
      if (record.threadMetadata.threadID == thread) ++count;
    }
    return count;
  }
  std::size_t size() const {
    const std::lock_guard lock(mutex_);
    return records_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Backtrace> records_;
};

// A thread running the known chain until destroyed; optionally named and
// with the suspension signal blocked.
class ChainThread {
 public:
  explicit ChainThread(std::string name = {}, bool blockSuspensionSignal = false) {
    chainRunning.store(true);
    thread_ = std::thread([this, name, blockSuspensionSignal] {
      if (!name.empty()) ::pthread_setname_np(::pthread_self(), name.c_str());
      if (blockSuspensionSignal) {
        sigset_t set;
        ::sigemptyset(&set);
        ::sigaddset(&set, rurerecrashmc_suspension_signal());
        ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
      }
      tid_.store(threadID());
      profiling_test_chain_outer();
    });
    eventually([this] { return tid_.load() != 0; });
  }
  ~ChainThread() {
    chainRunning.store(false);
    thread_.join();
  }
  std::uint64_t tid() const { return static_cast<std::uint64_t>(tid_.load()); }

 private:
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
};

// Stops and joins a test's thread when the test leaves before it did so
// itself (a failed ASSERT), so the thread never outlives the locals it uses.
template <class Stop>
auto joinOnExit(std::thread& thread, Stop stop) {
  return pexamo::test::AtScopeExit([&thread, stop = std::move(stop)]() mutable {
    if (!thread.joinable()) return;
    stop();
    thread.join();
  });
}

class SamplingProfilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (is_thread_sanitizer_present()) {
      GTEST_SKIP() << "the thread sanitizer defers asynchronous signals to its own safe points, "
                      "so parked threads report its runtime's registers, not their own";
    }
    ASSERT_TRUE(rurerecrashmc_install_thread_suspension());
    binary_image_cache_start();
  }
};

std::string symbolAt(std::uint64_t address) {
  RurereCrashDladdrInfo info{};
  if (!dyld_dladdr(static_cast<std::uintptr_t>(address), &info) || info.symbolName == nullptr) {
    return {};
  }
  return info.symbolName;
}

// Positions of the chain's functions in a stack, innermost first; -1 when
// absent.
struct ChainPositions {
  int inner = -1, middle = -1, outer = -1;
};

ChainPositions chainIn(const Backtrace& record) {
  ChainPositions positions;
  for (std::size_t i = 0; i < record.addresses.size(); ++i) {
    const std::string name = symbolAt(record.addresses[i]);
    const int at = static_cast<int>(i);
    if (name == "profiling_test_chain_inner" && positions.inner < 0) positions.inner = at;
    if (name == "profiling_test_chain_middle" && positions.middle < 0) positions.middle = at;
    if (name == "profiling_test_chain_outer" && positions.outer < 0) positions.outer = at;
  }
  return positions;
}

int samplingThreadsInProcess() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("do.vododi.Sampl")) ++count;
  }
  return count;
}

}  // namespace

TEST(SamplingProfilerSetupTest, IntervalComesFromTheFrequency) {
  const SamplingProfiler profiler([](const Backtrace&) {}, kProfilerFrequencyHz);
  EXPECT_TRUE(profiler.is_initialized());
  EXPECT_EQ(profiler.interval_ns(), 9'900'990u);
  EXPECT_FALSE(profiler.is_sampling());

  SamplingProfiler never([](const Backtrace&) {}, 0);
  EXPECT_FALSE(never.is_initialized());
  never.start_sampling();
  EXPECT_FALSE(never.is_sampling());
  never.stop_sampling();
}

TEST_F(SamplingProfilerTest, SamplesNameTheFunctionsARunningThreadIsIn) {
  const ChainThread worker;
  Collector collector;
  SamplingProfiler profiler(collector.callback(), kProfilerFrequencyHz);
  profiler.start_sampling();
  ASSERT_TRUE(eventually([&] {
    for (const auto& record : collector.records()) {
      if (record.threadMetadata.threadID != worker.tid()) continue;
      const auto chain = chainIn(record);
      if (chain.inner >= 0 && chain.middle > chain.inner && chain.outer > chain.middle) return true;
    }
    return false;
  })) << "no sample of the worker showed inner <- middle <- outer";
  profiler.stop_sampling();

  const Backtrace* found = nullptr;
  const auto records = collector.records();
  for (const auto& record : records) {
    const auto chain = chainIn(record);
    if (record.threadMetadata.threadID == worker.tid() && chain.middle > chain.inner &&
        chain.inner >= 0) {
      found = &record;
      break;
    }
  }
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->addresses.size() <= kMaxBacktraceDepth, true);
  EXPECT_NE(found->absoluteTimestamp, 0u);
  EXPECT_EQ(found->threadMetadata.priority, 0) << "an ordinary thread's scheduling priority";

  // addr2line, reading the executable's debug information, names the same
  // function at each frame's link-time address. One run for both: reading
  // the information is what takes long, the more so on a busy machine.
  RurereCrashBinaryImage executable{};
  ASSERT_TRUE(dyld_get_binary_image(0, &executable, false));
  const auto chain = chainIn(*found);
  std::vector<std::string> command = {"addr2line", "-f", "-e", executable.name};
  std::vector<std::string> expected;
  for (const int at : {chain.middle, chain.outer}) {
    const std::uint64_t address = found->addresses[static_cast<std::size_t>(at)];
    char linkTime[32];
    std::snprintf(linkTime, sizeof linkTime, "0x%llx",
                  static_cast<unsigned long long>(address - executable.slide));
    command.emplace_back(linkTime);
    expected.push_back(symbolAt(address));
  }
  pexamo::test::CommandOptions options;
  options.timeout = std::chrono::seconds(240);
  const auto result = pexamo::test::runCommand(command, {}, options);
  ASSERT_EQ(result.exitCode, 0) << result.stderrText;
  // Two lines for each address: the function, then its file and line.
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < result.stdoutText.size();) {
    const std::size_t end = result.stdoutText.find('\n', at);
    lines.push_back(result.stdoutText.substr(at, end - at));
    at = end == std::string::npos ? result.stdoutText.size() : end + 1;
  }
  ASSERT_EQ(lines.size(), 2 * expected.size()) << result.stdoutText;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(lines[2 * i], expected[i]) << result.stdoutText;
  }
}

TEST_F(SamplingProfilerTest, SamplesStopWhenTheProfilerStops) {
  const ChainThread worker;
  Collector first;
  SamplingProfiler profiler(first.callback(), kProfilerFrequencyHz);
  profiler.start_sampling();
  ASSERT_TRUE(eventually([&] { return first.countWithStackFor(worker.tid()) >= 5; }));
  profiler.stop_sampling();
  EXPECT_FALSE(profiler.is_sampling());
  const std::size_t atStop = first.size();

  // A second profiler's ticks show that time went on; the first one's
  // records did not grow meanwhile.
  Collector second;
  SamplingProfiler clock(second.callback(), kProfilerFrequencyHz);
  clock.start_sampling();
  ASSERT_TRUE(eventually([&] { return second.countFor(worker.tid()) >= 10; }));
  clock.stop_sampling();
  EXPECT_EQ(first.size(), atStop);

  // A stopped profiler starts again with the same cache.
  profiler.start_sampling();
  EXPECT_TRUE(eventually([&] { return first.size() > atStop; }));
  profiler.stop_sampling();
}

TEST_F(SamplingProfilerTest, TwoProfilersSampleSideBySide) {
  const ChainThread worker;
  Collector first;
  Collector second;
  SamplingProfiler one(first.callback(), kProfilerFrequencyHz);
  SamplingProfiler two(second.callback(), kProfilerFrequencyHz);
  one.start_sampling();
  two.start_sampling();
  EXPECT_TRUE(eventually([&] {
    return first.countWithStackFor(worker.tid()) >= 20 &&
           second.countWithStackFor(worker.tid()) >= 20;
  }));
  one.stop_sampling();
  two.stop_sampling();
}

// Runs under the thread sanitizer too: it checks the start and stop paths,
// not the stacks.
TEST(SamplingProfilerLifecycleTest, StartTwiceRunsOneThreadAndStopTwiceIsHarmless) {
  std::atomic<int> started{0};
  std::atomic<pid_t> samplingThread{0};
  Collector collector;
  SamplingProfiler profiler(collector.callback(), kProfilerFrequencyHz);
  profiler.start_sampling([&] {
    samplingThread.store(threadID());
    started.fetch_add(1);
  });
  profiler.start_sampling([&] { started.fetch_add(1); });
  ASSERT_TRUE(eventually([&] { return collector.size() >= 3; }));
  EXPECT_EQ(started.load(), 1);
  EXPECT_TRUE(profiler.is_sampling());
  EXPECT_EQ(samplingThreadsInProcess(), 1);
  profiler.stop_sampling();
  profiler.stop_sampling();
  EXPECT_FALSE(profiler.is_sampling());
  EXPECT_EQ(samplingThreadsInProcess(), 0);

  // The sampling thread never samples itself.
  EXPECT_EQ(collector.countFor(static_cast<std::uint64_t>(samplingThread.load())), 0u);
}

TEST_F(SamplingProfilerTest, LeavesOutTheSDKsThreadsAndReportsIdleOnesWithoutAStack) {
  const ChainThread sdkThread("do.vododi.test");
  const ChainThread worker;

  // A thread that waits on a condition: idle, so reported with no stack.
  std::mutex mutex;
  std::condition_variable condition;
  bool release = false;
  std::atomic<pid_t> idleThread{0};
  std::thread idle([&] {
    idleThread.store(threadID());
    std::unique_lock lock(mutex);
    condition.wait(lock, [&] { return release; });
  });
  const pexamo::test::AtScopeExit joinIdle(
      [&] { pexamo::test::releaseAndJoin(mutex, condition, release, idle); });
  ASSERT_TRUE(eventually([&] { return idleThread.load() != 0; }));

  Collector collector;
  SamplingProfiler profiler(collector.callback(), kProfilerFrequencyHz);
  profiler.start_sampling();
  const auto idleID = static_cast<std::uint64_t>(idleThread.load());
  EXPECT_TRUE(eventually([&] {
    return collector.countWithStackFor(worker.tid()) >= 5 && collector.countFor(idleID) >= 5;
  }));
  profiler.stop_sampling();
  pexamo::test::releaseAndJoin(mutex, condition, release, idle);

  EXPECT_EQ(collector.countFor(sdkThread.tid()), 0u) << "the SDK's own threads are not sampled";
  for (const auto& record : collector.records()) {
    if (record.threadMetadata.threadID != idleID) continue;
    EXPECT_TRUE(record.addresses.empty());
    EXPECT_EQ(record.threadMetadata.priority, -1);
    EXPECT_EQ(record.threadMetadata.name, "");
  }
}

TEST_F(SamplingProfilerTest, AThreadBlockingTheSignalIsSkippedWithoutStallingTheOthers) {
  const ChainThread blocking("blocks-signal", true);
  const ChainThread worker;
  Collector collector;
  SamplingProfiler profiler(collector.callback(), kProfilerFrequencyHz);
  profiler.start_sampling();
  EXPECT_TRUE(eventually([&] { return collector.countWithStackFor(worker.tid()) >= 20; }));
  profiler.stop_sampling();
  EXPECT_EQ(collector.countWithStackFor(blocking.tid()), 0u);
}

TEST_F(SamplingProfilerTest, AStackDeeperThanTheBufferYieldsNoSample) {
  const ChainThread worker;
  std::atomic<pid_t> deepThread{0};
  std::thread deep([&] {
    deepThread.store(threadID());
    profiling_test_deep(static_cast<int>(kMaxBacktraceDepth) + 20);
  });
  const auto joinDeep = joinOnExit(deep, [] { chainRunning.store(false); });
  ASSERT_TRUE(eventually([&] { return deepThread.load() != 0; }));
  Collector collector;
  SamplingProfiler profiler(collector.callback(), kProfilerFrequencyHz);
  profiler.start_sampling();
  EXPECT_TRUE(eventually([&] { return collector.countWithStackFor(worker.tid()) >= 20; }));
  profiler.stop_sampling();
  chainRunning.store(false);
  deep.join();
  EXPECT_EQ(collector.countWithStackFor(static_cast<std::uint64_t>(deepThread.load())), 0u);
}

// The crash recorder's own threads write a report while the others are
// stopped: the profiler never parks them, nor lists them.
TEST_F(SamplingProfilerTest, LeavesOutTheCrashRecordersReservedThreads) {
  const ChainThread reserved;
  const ChainThread worker;
  const rurerecrash_thread_t ids[] = {static_cast<rurerecrash_thread_t>(reserved.tid())};
  rurerecrashmc_set_reserved_threads(ids, 1);
  const pexamo::test::AtScopeExit unreserve([] { rurerecrashmc_set_reserved_threads(nullptr, 0); });
  Collector collector;
  SamplingProfiler profiler(collector.callback(), kProfilerFrequencyHz);
  profiler.start_sampling();
  EXPECT_TRUE(eventually([&] { return collector.countWithStackFor(worker.tid()) >= 20; }));
  profiler.stop_sampling();
  EXPECT_EQ(collector.countFor(reserved.tid()), 0u);
}

// The crash recorder suspends the whole process while the profiler runs:
// neither loses the other's threads, and sampling goes on afterwards.
TEST_F(SamplingProfilerTest, SharesTheSuspensionSignalWithTheCrashRecorder) {
  const ChainThread worker;
  std::atomic<pid_t> samplingThread{0};
  Collector collector;
  SamplingProfiler profiler(collector.callback(), kProfilerFrequencyHz);
  profiler.start_sampling([&] { samplingThread.store(threadID()); });
  ASSERT_TRUE(eventually([&] { return collector.countWithStackFor(worker.tid()) >= 3; }));

  // Each suspension waits a bounded time for each thread to park; on a busy
  // machine the worker may still be parked by a tick (or the sampler still
  // inside one, with the signal blocked), or not get a processor, until then.
  // Such a suspension is tried again: what must never happen is that the two
  // keep losing each other's threads.
  int rounds = 0;
  int tries = 0;
  for (const auto deadline = std::chrono::steady_clock::now() + kPatience;
       rounds < 10 && std::chrono::steady_clock::now() < deadline; ++tries) {
    // Nothing here allocates while the process is stopped.
    rurerecrash_thread_t threads[RURERECRASH_MAX_SUSPENDED_THREADS];
    int count = 0;
    rurerecrashmc_suspendEnvironment(threads, &count);
    bool workerParked = false;
    bool samplerParked = false;
    for (int i = 0; i < count; ++i) {
      if (static_cast<std::uint64_t>(threads[i]) == worker.tid()) workerParked = true;
      if (threads[i] == samplingThread.load()) samplerParked = true;
    }
    RurereCrashCPUState state{};
    const bool workerState = rurerecrashmc_suspended_thread_state(
        static_cast<rurerecrash_thread_t>(worker.tid()), &state);
    rurerecrashmc_resumeEnvironment(threads, count);
    if (workerParked && samplerParked && workerState) ++rounds;
  }
  EXPECT_EQ(rounds, 10) << "in " << tries << " suspensions";

  const std::size_t before = collector.countWithStackFor(worker.tid());
  EXPECT_TRUE(eventually([&] { return collector.countWithStackFor(worker.tid()) >= before + 5; }));
  profiler.stop_sampling();
}

// One call stops the running threads together and gives each its stack;
// a thread blocked since the last call is not signalled again (its blocking
// call is never interrupted) and keeps its record.
TEST_F(SamplingProfilerTest, RunningThreadsAreSampledTogetherAndBlockedOnesLeftAlone) {
  std::vector<std::unique_ptr<ChainThread>> running;
  for (int i = 0; i < 6; ++i) running.push_back(std::make_unique<ChainThread>());
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  std::atomic<pid_t> blockedThread{0};
  std::atomic<int> interrupted{0};
  std::thread blocked([&] {
    blockedThread.store(threadID());
    pollfd wait{pipeFds[0], POLLIN, 0};
    for (;;) {
      const int ready = ::poll(&wait, 1, -1);
      if (ready < 0 && errno == EINTR) {
        ++interrupted;
        continue;
      }
      break;
    }
  });
  const auto joinBlocked = joinOnExit(blocked, [&] { ::close(pipeFds[1]); });
  ASSERT_TRUE(eventually([&] { return blockedThread.load() != 0; }));
  // Until it sleeps in poll() it is running, and may be sampled.
  ASSERT_TRUE(eventually([&] {
    std::ifstream stat("/proc/self/task/" + std::to_string(blockedThread.load()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
  }));

  ThreadMetadataCache cache;
  SamplingHistory history;
  std::vector<std::size_t> stacks(running.size());
  const auto everyRunningThreadSampled = [&] {
    return std::all_of(stacks.begin(), stacks.end(), [](std::size_t n) { return n > 0; });
  };
  // A spinning thread that is not on a CPU when a call looks has no record
  // in that call; on a busy machine that takes a few calls.
  int calls = 0;
  for (const auto deadline = std::chrono::steady_clock::now() + kPatience;
       calls < 100 || (!everyRunningThreadSampled() && std::chrono::steady_clock::now() < deadline);
       ++calls) {
    const int call = calls;
    Collector collector;
    enumerate_backtraces(collector.callback(), cache, &history);
    for (std::size_t i = 0; i < running.size(); ++i) {
      EXPECT_LE(collector.countFor(running[i]->tid()), 1u) << "call " << call;
      stacks[i] += collector.countWithStackFor(running[i]->tid());
    }
    const auto blockedID = static_cast<std::uint64_t>(blockedThread.load());
    EXPECT_EQ(collector.countFor(blockedID), 1u) << "call " << call;
    EXPECT_EQ(collector.countWithStackFor(blockedID), 0u) << "call " << call;
  }
  for (std::size_t i = 0; i < running.size(); ++i) EXPECT_GT(stacks[i], 0u) << "thread " << i;
  ASSERT_EQ(::write(pipeFds[1], "x", 1), 1);
  blocked.join();
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  EXPECT_EQ(interrupted.load(), 0);
}

// Only a thread that was preempted and never gave up a CPU itself since the
// last tick may be signalled while it waits for a CPU: one that slept (in a
// system call) and was woken may be waiting inside that call.
TEST(SamplingRuleTest, OnlyAThreadThatLostItsCPUToPreemptionCountsAsPreempted) {
  struct Case {
    const char* what;
    std::uint64_t voluntaryBefore, involuntaryBefore, voluntaryNow, involuntaryNow;
    bool parked;
    bool expected;
  };
  const Case cases[] = {
      {"preempted, never slept", 10, 4, 10, 5, false, true},
      {"preempted several times", 10, 4, 10, 9, false, true},
      {"no switch at all", 10, 4, 10, 4, false, false},
      {"slept and was woken", 10, 4, 11, 4, false, false},
      {"slept and was preempted too", 10, 4, 11, 5, false, false},
      {"parked by the sampler, then preempted", 10, 4, 11, 5, true, true},
      {"parked, then slept and was preempted", 10, 4, 12, 5, true, false},
      {"parked only", 10, 4, 11, 4, true, false},
      {"counts of another thread with the same id", 10, 4, 3, 9, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(only_preempted_between(c.voluntaryBefore, c.involuntaryBefore, c.voluntaryNow,
                                     c.involuntaryNow, c.parked),
              c.expected)
        << c.what;
  }
}

// The status the sampler reads in one go: state, signal acceptance and the
// switch counts, as the kernel keeps them.
TEST(MachThreadTest, StatusTellsRunStateAndCountsSwitches) {
  const bool signalInstalled = rurerecrashmc_install_thread_suspension();
  std::atomic<bool> stop{false};
  std::atomic<pid_t> spinnerID{0};
  std::thread spinner([&] {
    spinnerID.store(threadID());
    while (!stop.load(std::memory_order_relaxed)) {
    }
  });
  const auto joinSpinner = joinOnExit(spinner, [&] { stop = true; });
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  std::atomic<pid_t> sleeperID{0};
  std::atomic<int> wakeUps{0};
  std::thread sleeper([&] {
    sleeperID.store(threadID());
    char byte = 0;
    while (::read(pipeFds[0], &byte, 1) == 1 && byte == 'w') ++wakeUps;
  });
  const auto joinSleeper = joinOnExit(sleeper, [&] { ::close(pipeFds[1]); });
  ASSERT_TRUE(eventually([&] { return spinnerID.load() != 0 && sleeperID.load() != 0; }));
  const MachThread sleeping(static_cast<std::uint32_t>(sleeperID.load()));
  ASSERT_TRUE(eventually([&] { return sleeping.status().state == 'S'; }));
  const TaskStatus before = sleeping.status();
  ASSERT_TRUE(before.read);
  // A thread that neither blocks nor has pending the shared signal.
  EXPECT_EQ(before.acceptsSuspension, signalInstalled);
  // Each byte wakes the thread, and it blocks in read() again: a voluntary
  // switch each time.
  for (int i = 1; i <= 5; ++i) {
    ASSERT_EQ(::write(pipeFds[1], "w", 1), 1);
    ASSERT_TRUE(eventually([&] { return wakeUps.load() == i && sleeping.status().state == 'S'; }));
  }
  const TaskStatus after = sleeping.status();
  EXPECT_GE(after.voluntarySwitches, before.voluntarySwitches + 5);
  EXPECT_GE(after.involuntarySwitches, before.involuntarySwitches);

  const TaskStatus spinning = MachThread(static_cast<std::uint32_t>(spinnerID.load())).status();
  EXPECT_TRUE(spinning.read);
  EXPECT_EQ(spinning.state, 'R');

  stop = true;
  ASSERT_EQ(::write(pipeFds[1], "q", 1), 1);
  spinner.join();
  sleeper.join();
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  EXPECT_FALSE(MachThread(static_cast<std::uint32_t>(spinnerID.load())).status().read);
}

TEST(BacktraceTest, WalksTheCallingThreadWithinItsLimits) {
  const StackBounds bounds = current_thread_stack_bounds();
  ASSERT_NE(bounds.start, 0u);
  std::uintptr_t addresses[kMaxBacktraceDepth];

  bool reachedEnd = false;
  const std::size_t depth =
      backtrace(nullptr, addresses, bounds, &reachedEnd, kMaxBacktraceDepth, 0);
  // This body and its caller at least; the test library beyond may keep no
  // frame pointers, which ends the chain early but cleanly.
  ASSERT_GE(depth, 2u);
  EXPECT_TRUE(reachedEnd);
  // The first entry is this test body's call of backtrace.
  RurereCrashDladdrInfo info{};
  binary_image_cache_start();
  ASSERT_TRUE(dyld_dladdr(addresses[0], &info));
  ASSERT_NE(info.symbolName, nullptr);
  EXPECT_NE(std::string(info.symbolName).find("WalksTheCallingThread"), std::string::npos)
      << info.symbolName;

  std::uintptr_t skipped[kMaxBacktraceDepth];
  const std::size_t skippedDepth =
      backtrace(nullptr, skipped, bounds, nullptr, kMaxBacktraceDepth, 1);
  ASSERT_EQ(skippedDepth, depth - 1);
  EXPECT_EQ(skipped[0], addresses[1]) << "skip 1 starts at the caller";

  struct Case {
    const char* what;
    StackBounds bounds;
    std::size_t maxDepth;
    std::size_t expected;
    bool expectReachedEnd;
  };
  const Case cases[] = {
      {"no room", bounds, 0, 0, false},
      {"no bounds", {0, 0}, kMaxBacktraceDepth, 0, false},
      {"bounds upside down", {bounds.end, bounds.start}, kMaxBacktraceDepth, 0, false},
      {"frames outside the bounds", {bounds.end, bounds.end - 4096}, kMaxBacktraceDepth, 0, false},
      {"a buffer shorter than the stack", bounds, 1, 1, false},
      {"a buffer exactly as deep as the stack", bounds, depth, depth, true},
  };
  for (const auto& c : cases) {
    bool end = !c.expectReachedEnd;
    EXPECT_EQ(backtrace(nullptr, addresses, c.bounds, &end, c.maxDepth, 0), c.expected) << c.what;
    EXPECT_EQ(end, c.expectReachedEnd) << c.what;
  }
}

TEST(BacktraceDeathTest, RefusesANullAddressBuffer) {
  EXPECT_DEATH(backtrace(nullptr, nullptr, current_thread_stack_bounds(), nullptr, 4, 0),
               "addresses != nullptr");
}

}  // namespace rurere::profiling
