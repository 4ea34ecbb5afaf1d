// A child of fork() shares no running state with its parent: stopping,
// ending or starting profiling in the child leaves the parent's sampling
// thread running, the child can profile itself, a lock another thread of
// the parent held at the fork does not hold the child up, and a child ended
// by SIGTERM writes nothing into its parent's session files.
//
// The tests fork only while no thread of theirs is inside the loader, and,
// where other threads of the test allocate, only while those sleep (see
// quiet_fork.h); a sampling thread is held asleep for it (DeliveryGate).
// A child is bounded by an alarm (it only fires in a child that hangs) and
// reports by its exit code; the parent reaps each.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/rurere/container/dependency_container.h"
#include "telemetry/rurere/core/process_info_wrapper.h"
#include "telemetry/rurere/performance/profiling/profiler.h"
#include "telemetry/rurere/performance/profiling/sampling_profiler.h"
#include "telemetry/rurere/sessions/termination_request.h"
#include "tests/support/at_scope_exit.h"
#include "tests/support/quiet_fork.h"
#include "tests/support/wait.h"
#include "tests/telemetry/rurere_crash/crash_child.h"

namespace rurere {
namespace {

namespace fs = std::filesystem;
using profiling::Backtrace;
using profiling::SamplingProfiler;

// Reached only by a child that hangs.
constexpr unsigned kChildBoundSeconds = 20;
constexpr auto kParentBound = std::chrono::seconds(60);

// Runs `body` in a child of fork() and returns its exit code, or 128 plus
// the signal that ended it (SIGALRM: it hung).
int inChild(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    ::alarm(kChildBoundSeconds);
    ::_exit(body());
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The process's threads that carry `name` (as far as a name goes).
std::vector<pid_t> threadsNamed(const std::string& name) {
  const std::string wanted = name.substr(0, 15);
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(entry.path() / "comm");
    std::string text;
    std::getline(comm, text);
    if (text == wanted) found.push_back(std::stoi(entry.path().filename().string()));
  }
  return found;
}

// How often a thread of this process has gone to sleep of its own accord;
// -1 once it is gone. A sampling thread does at every tick.
long sleepsOf(pid_t thread) {
  std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

// Counts the records a sampler delivers.
struct Counts {
  std::atomic<long> records{0};
};

profiling::SampleCallback counting(const std::shared_ptr<Counts>& counts) {
  return [counts](const Backtrace&) { counts->records.fetch_add(1); };
}

// The parent's sampler delivers more records from here on.
bool keepsSampling(const Counts& counts) {
  const long before = counts.records.load();
  return pexamo::test::waitUntil([&] { return counts.records.load() > before + 3; }, kParentBound);
}

// Holds a sampling thread in its delivery of a record while the test forks.
// Held, it sleeps in a read of the gate's pipe, inside no allocator and
// holding no lock of the profiler's, so that the quiet fork finds it asleep
// at once. Left ticking every 10 ms, it woke within the window of nearly
// every fork on a busy machine, and the search for a quiet fork ran out.
struct DeliveryGate {
  std::atomic<bool> closed{false};
  std::atomic<bool> held{false};
  int ends[2] = {-1, -1};

  DeliveryGate() {
    if (::pipe2(ends, O_CLOEXEC) != 0) ends[0] = ends[1] = -1;
  }
  ~DeliveryGate() {
    for (const int end : ends) {
      if (end >= 0) ::close(end);
    }
  }
  DeliveryGate(const DeliveryGate&) = delete;
  DeliveryGate& operator=(const DeliveryGate&) = delete;

  // On the sampling thread, before each record is delivered.
  void pass() {
    if (!closed.load()) return;
    held.store(true);
    char byte = 0;
    while (::read(ends[0], &byte, 1) < 0 && errno == EINTR) {
    }
    held.store(false);
  }
  // Closes the gate and waits until the sampling thread is held in it.
  bool close() {
    closed.store(true);
    return pexamo::test::waitUntil([this] { return held.load(); }, kParentBound);
  }
  // Lets a held thread go on; safe to call again.
  void open() {
    if (!closed.exchange(false)) return;
    const char byte = 'y';
    while (::write(ends[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  // In a child of fork(): its own samplers pass freely. The pipe is shared
  // with the parent, so nothing is written to it here.
  void openInChild() { closed.store(false); }
};

profiling::SampleCallback gated(const std::shared_ptr<DeliveryGate>& gate,
                                profiling::SampleCallback callback) {
  return [gate, callback = std::move(callback)](const Backtrace& record) {
    gate->pass();
    callback(record);
  };
}

// The thread sanitizer's runtime ends a child of a multi-threaded fork that
// starts a thread; the tests whose children start one skip themselves there.
#if defined(__SANITIZE_THREAD__)
#define SKIP_WHERE_CHILDREN_MAY_NOT_START_THREADS()                                           \
  GTEST_SKIP() << "the thread sanitizer ends a child of a multi-threaded fork that starts a " \
                  "thread"
#else
#define SKIP_WHERE_CHILDREN_MAY_NOT_START_THREADS() static_cast<void>(0)
#endif

// Child exit codes: a bit for each step that went wrong. A child goes on
// through every step, so that whatever it did to the parent's state shows
// in the parent too.
constexpr int kParentsRunSeenRunning = 1;
constexpr int kOwnRunNotStarted = 2;
constexpr int kOwnRunNeverSampled = 4;
constexpr int kOwnRunNotStopped = 8;

// A child stops the sampler it inherited, starts it again as its own and
// samples with it, and finally destroys it, as its exit does with a
// profiler kept in a static. The parent's sampling thread goes on
// throughout. (Before, the child took the parent's run for its own: its
// stop woke the parent's thread through the inherited stop descriptor and
// that thread ended; 0 samples in the parent after the child.)
TEST(ForkChildTest, AChildsStopStartAndEndLeaveTheParentsSamplerRunning) {
  SKIP_WHERE_CHILDREN_MAY_NOT_START_THREADS();
  auto counts = std::make_shared<Counts>();
  const auto gate = std::make_shared<DeliveryGate>();
  auto sampler = std::make_unique<SamplingProfiler>(gated(gate, counting(counts)),
                                                    profiling::kProfilerFrequencyHz);
  ASSERT_TRUE(sampler->is_initialized());
  sampler->start_sampling();
  const pexamo::test::AtScopeExit stop([&] { sampler->stop_sampling(); });
  ASSERT_TRUE(keepsSampling(*counts));
  const pexamo::test::AtScopeExit letGo([gate] { gate->open(); });
  ASSERT_TRUE(gate->close()) << "the sampling thread delivered no record";

  const int code = pexamo::test::inChildForkedQuietly(
      [&] {
        gate->openInChild();
        int failures = 0;
        if (sampler->is_sampling()) failures |= kParentsRunSeenRunning;
        sampler->stop_sampling();
        sampler->start_sampling();
        if (!sampler->is_sampling()) failures |= kOwnRunNotStarted;
        const long before = counts->records.load();
        if (!pexamo::test::waitUntil([&] { return counts->records.load() > before + 3; },
                                     std::chrono::seconds(15))) {
          failures |= kOwnRunNeverSampled;
        }
        sampler->stop_sampling();
        if (sampler->is_sampling()) failures |= kOwnRunNotStopped;
        sampler->start_sampling();
        sampler.reset();
        return failures;
      },
      kChildBoundSeconds);
  gate->open();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(sampler->is_sampling());
  EXPECT_TRUE(keepsSampling(*counts)) << "the parent's sampler stopped";
}

// The same through the continuous profiler, the way an app uses it: in the
// child it is not running, stopping it is harmless, and one of the child's
// own starts; the parent's sampling thread keeps taking samples.
TEST(ForkChildTest, AChildStartsAContinuousProfilerOfItsOwn) {
  SKIP_WHERE_CHILDREN_MAY_NOT_START_THREADS();
  // The profiler's own sampler and records, its deliveries passing the gate.
  const auto gate = std::make_shared<DeliveryGate>();
  RurereProfilerEnvironment environment;
  environment.startSampler = [gate](profiling::SampleCallback callback) {
    return RurereProfilerEnvironment::defaults().startSampler(gated(gate, std::move(callback)));
  };
  set_profiler_environment(std::move(environment));
  const pexamo::test::AtScopeExit defaults([] { set_profiler_environment({}); });
  RurereContinuousProfiler::start();
  const pexamo::test::AtScopeExit stop([] { RurereContinuousProfiler::stop(); });
  ASSERT_TRUE(RurereContinuousProfiler::isCurrentlyProfiling());
  std::vector<pid_t> samplers;
  ASSERT_TRUE(pexamo::test::waitUntil(
      [&] { return (samplers = threadsNamed(profiling::kSamplingThreadName)).size() == 1; }));
  const pid_t parentsSampler = samplers.front();
  const pexamo::test::AtScopeExit letGo([gate] { gate->open(); });
  ASSERT_TRUE(gate->close()) << "the sampling thread delivered no record";

  const int code = pexamo::test::inChildForkedQuietly(
      [&] {
        gate->openInChild();
        int failures = 0;
        if (RurereContinuousProfiler::isCurrentlyProfiling()) failures |= kParentsRunSeenRunning;
        RurereContinuousProfiler::stop();
        RurereContinuousProfiler::start();
        // The sampling thread names itself as it starts.
        if (!RurereContinuousProfiler::isCurrentlyProfiling() ||
            !pexamo::test::waitUntil(
                [] { return threadsNamed(profiling::kSamplingThreadName).size() == 1; },
                std::chrono::seconds(15))) {
          failures |= kOwnRunNotStarted;
        }
        RurereContinuousProfiler::stop();
        if (RurereContinuousProfiler::isCurrentlyProfiling()) failures |= kOwnRunNotStopped;
        return failures;
      },
      kChildBoundSeconds);
  gate->open();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(RurereContinuousProfiler::isCurrentlyProfiling());
  const long sleeps = sleepsOf(parentsSampler);
  EXPECT_TRUE(
      pexamo::test::waitUntil([&] { return sleepsOf(parentsSampler) > sleeps + 3; }, kParentBound))
      << "the parent's sampling thread ended";
}

// A process-information service that stops in the middle of the
// container's making of another service, until it is let go.
class HeldProcessInfo final : public RurereNSProcessInfoWrapper {
 public:
  struct Gate {
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
  };
  explicit HeldProcessInfo(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  unsigned processorCount() const override {
    gate_->inside.store(true);
    while (!gate_->release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
  }

 private:
  std::shared_ptr<Gate> gate_;
};

// Another thread of the parent is making a service inside the dependency
// container (under its lock) at the fork: the child still gets its
// services. (Before, the child waited for that lock for good: killed by its
// alarm.)
TEST(ForkChildTest, AChildGetsServicesWhileAnotherThreadOfTheParentMakesOne) {
  RurereDependencyContainer::reset();
  const pexamo::test::AtScopeExit resetAgain([] { RurereDependencyContainer::reset(); });
  const auto container = RurereDependencyContainer::sharedInstance();
  auto gate = std::make_shared<HeldProcessInfo::Gate>();
  container->setProcessInfoWrapper(std::make_shared<HeldProcessInfo>(gate));
  std::thread maker([container] { (void)container->systemWrapper(); });
  const pexamo::test::AtScopeExit joinMaker([&] {
    gate->release.store(true);
    maker.join();
  });
  ASSERT_TRUE(pexamo::test::waitUntil([&] { return gate->inside.load(); }));

  const int code = inChild([] {
    const auto shared = RurereDependencyContainer::sharedInstance();
    const bool served = shared->random() != nullptr && shared->dateProvider() != nullptr &&
                        shared->threadWrapper() != nullptr;
    return served ? 0 : 1;
  });
  EXPECT_EQ(code, 0) << (code == 128 + SIGALRM ? "the child waited for the container's lock" : "");
}

// A child of a process that watches for SIGTERM is ended by one: the
// parent's last-in-foreground file stays as it was (absent), and the child
// still dies of the signal. (Before, the child wrote its time there.) A
// death test, so that the handler is installed in a process of its own.
TEST(ForkChildTest, AChildEndedBySigtermWritesNothingOfTheParents) {
  const SharedCrashDirectory directory("RURERE_FORK_SIGTERM_TEST_DIR");
  const std::string file = directory.path() + "/lastInForeground.timestamp";
  EXPECT_EXIT(
      {
        watchTerminationRequest(file);
        const int code = inChild([] {
          ::raise(SIGTERM);
          return 1;
        });
        const bool written = fs::exists(file);
        std::_Exit(code == 128 + SIGTERM && !written ? 0 : written ? 2 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace rurere
