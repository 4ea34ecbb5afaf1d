// Suspending and resuming the other threads. The suspension installs a
// signal handler, so every case runs in a child process (a death test) that
// prints what it saw.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/rurere_crash/recording/tools/binary_images.h"
#include "telemetry/rurere_crash/recording/tools/format.h"
#include "telemetry/rurere_crash/recording/tools/machine_context.h"
#include "telemetry/rurere_crash/recording/tools/stack_cursor.h"
#include "telemetry/rurere_crash/recording/tools/thread_suspension.h"

std::atomic<long> rurere_crash_test_spin_counters[4];
std::atomic<rurerecrash_thread_t> rurere_crash_test_spin_threads[4];
std::atomic<bool> rurere_crash_test_spin_stop{false};

extern "C" __attribute__((visibility("default"), noinline)) void rurere_crash_test_spin(int index) {
  rurere_crash_test_spin_threads[index].store(current_mach_thread());
  while (!rurere_crash_test_spin_stop.load(std::memory_order_relaxed)) {
    rurere_crash_test_spin_counters[index].fetch_add(1, std::memory_order_relaxed);
  }
}

namespace {

template <class Condition>
bool suspendedEventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

void print(const char* text) {
  (void)!::write(STDERR_FILENO, text, std::strlen(text));
}

std::vector<std::thread> startSpinners(int count, bool lastBlocksTheSignal) {
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([i, count, lastBlocksTheSignal] {
      char name[16];
      rurerecrash_format(name, sizeof name, "rurere-spin-%d", i);
      ::pthread_setname_np(::pthread_self(), name);
      if (lastBlocksTheSignal && i == count - 1) {
        sigset_t all;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
      }
      rurere_crash_test_spin(i);
    });
  }
  if (!suspendedEventually([&] {
        for (int i = 0; i < count; ++i) {
          if (rurere_crash_test_spin_counters[i].load() == 0) return false;
        }
        return true;
      })) {
    print("spinners never started\n");
    std::_Exit(2);
  }
  return threads;
}

void stopSpinners(std::vector<std::thread>& threads) {
  rurere_crash_test_spin_stop.store(true);
  for (auto& thread : threads) thread.join();
}

bool contains(const rurerecrash_thread_t* threads, int count, rurerecrash_thread_t thread) {
  return std::find(threads, threads + count, thread) != threads + count;
}

void suspendAndInspect() {
  binary_image_cache_start();
  if (!rurerecrashmc_install_thread_suspension()) std::_Exit(2);
  auto threads = startSpinners(4, true);

  rurerecrash_thread_t suspended[RURERECRASH_MAX_SUSPENDED_THREADS];
  int count = 0;
  rurerecrashmc_suspendEnvironment(suspended, &count);
  long frozen[3];
  for (int i = 0; i < 3; ++i) frozen[i] = rurere_crash_test_spin_counters[i].load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  bool stayed = true;
  for (int i = 0; i < 3; ++i)
    stayed = stayed && rurere_crash_test_spin_counters[i].load() == frozen[i];
  bool listed = true;
  for (int i = 0; i < 3; ++i)
    listed = listed && contains(suspended, count, rurere_crash_test_spin_threads[i].load());
  const bool blockedLeftOut = !contains(suspended, count, rurere_crash_test_spin_threads[3].load());

  // The parked thread's registers lead into the spinning function (the
  // interrupted instruction may lie in a helper it calls, such as an atomic
  // load, so the first few frames are searched).
  RurereCrashMachineContext context;
  rurerecrashmc_fill_context_for_thread(rurere_crash_test_spin_threads[0].load(), &context, false);
  RurereCrashStackCursor cursor;
  stack_cursor_init_with_machine_context(&cursor, 4, &context);
  const char* symbol = "?";
  while (can_have_cpu_state(&context) && cursor.advanceCursor(&cursor)) {
    if (cursor.symbolicate(&cursor) && cursor.stackEntry.symbolName != nullptr &&
        std::strcmp(cursor.stackEntry.symbolName, "rurere_crash_test_spin") == 0) {
      symbol = cursor.stackEntry.symbolName;
      break;
    }
  }
  // Each parked thread read its own name while parking.
  char name[16] = "?";
  const bool named = rurerecrashmc_suspended_thread_name(rurere_crash_test_spin_threads[1].load(),
                                                         name, sizeof name) &&
                     std::strcmp(name, "rurere-spin-1") == 0;
  char shortName[5];
  const bool cut = rurerecrashmc_suspended_thread_name(rurere_crash_test_spin_threads[2].load(),
                                                       shortName, sizeof shortName) &&
                   std::strcmp(shortName, "rure") == 0;
  rurerecrashmc_resumeEnvironment(suspended, count);
  const bool resumed = suspendedEventually([&] {
    for (int i = 0; i < 3; ++i) {
      if (rurere_crash_test_spin_counters[i].load() == frozen[i]) return false;
    }
    return true;
  });
  RurereCrashCPUState state;
  const bool stateGone =
      !rurerecrashmc_suspended_thread_state(rurere_crash_test_spin_threads[0].load(), &state) &&
      !rurerecrashmc_suspended_thread_name(rurere_crash_test_spin_threads[1].load(), name,
                                           sizeof name);
  stopSpinners(threads);
  char line[256];
  rurerecrash_format(line, sizeof line,
                     "stayed=%d listed=%d blocked_left_out=%d symbol=%s named=%d cut=%d resumed=%d "
                     "released=%d\n",
                     stayed, listed, blockedLeftOut, symbol, named, cut, resumed, stateGone);
  print(line);
  std::_Exit(0);
}

void respectTheMaximum() {
  if (!rurerecrashmc_install_thread_suspension()) std::_Exit(2);
  auto threads = startSpinners(3, false);
  rurerecrash_thread_t suspended[RURERECRASH_MAX_SUSPENDED_THREADS];
  int count = -1;
  rurerecrashmc_suspendEnvironment_upToMaxSupportedThreads(suspended, &count, 2);
  const long before = rurere_crash_test_spin_counters[0].load();
  const bool keptRunning =
      suspendedEventually([&] { return rurere_crash_test_spin_counters[0].load() != before; });
  // Reserved threads are never stopped.
  const rurerecrash_thread_t reserved[] = {rurere_crash_test_spin_threads[1].load()};
  rurerecrashmc_set_reserved_threads(reserved, 1);
  int all = 0;
  rurerecrashmc_suspendEnvironment(suspended, &all);
  const bool reservedLeftOut = !contains(suspended, all, reserved[0]) &&
                               contains(suspended, all, rurere_crash_test_spin_threads[0].load());
  rurerecrashmc_resumeEnvironment(suspended, all);
  stopSpinners(threads);
  char line[128];
  rurerecrash_format(line, sizeof line,
                     "count=%d kept_running=%d reserved_left_out=%d signal_is_realtime=%d\n", count,
                     keptRunning, reservedLeftOut,
                     rurerecrashmc_suspension_signal() >= SIGRTMIN &&
                         rurerecrashmc_suspension_signal() <= SIGRTMAX);
  print(line);
  std::_Exit(0);
}

// A thread that holds the signal back past the suspender's wait gets it
// late: it must find no request and go on, not park until some later resume.
void lateSignalIsLetGo() {
  if (!rurerecrashmc_install_thread_suspension()) std::_Exit(2);
  std::atomic<bool> blocked{false};
  std::atomic<bool> unblock{false};
  std::atomic<bool> ranOn{false};
  std::thread late([&] {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    blocked.store(true);
    while (!unblock.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
    ranOn.store(true);
  });
  if (!suspendedEventually([&] { return blocked.load(); })) std::_Exit(2);
  rurerecrash_thread_t suspended[RURERECRASH_MAX_SUSPENDED_THREADS];
  int count = -1;
  rurerecrashmc_suspendEnvironment(suspended, &count);
  unblock.store(true);
  const bool ran = suspendedEventually([&] { return ranOn.load(); });
  if (!ran) {
    print("late_thread_ran=0\n");
    std::_Exit(0);  // the thread stays parked; exiting ends it
  }
  late.join();
  char line[64];
  rurerecrash_format(line, sizeof line, "count=%d late_thread_ran=1\n", count);
  print(line);
  std::_Exit(0);
}

// Whether the signal is pending on the thread (queued for it, or for the
// process), from its status file.
bool pendingOn(rurerecrash_thread_t thread, int signal) {
  char path[64];
  rurerecrash_format(path, sizeof path, "/proc/self/task/%d/status", static_cast<int>(thread));
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) return false;
  char line[256];
  unsigned long long mask = 0;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    unsigned long long value = 0;
    if (std::sscanf(line, "SigPnd: %llx", &value) == 1 ||
        std::sscanf(line, "ShdPnd: %llx", &value) == 1) {
      mask |= value;
    }
  }
  std::fclose(file);
  return (mask & (1ULL << (signal - 1))) != 0;
}

// A host that reads the real-time signals it blocks through a signal file
// descriptor on a thread of its own: the parking signal is one it does not
// block, its thread parks like any other, and it never reads an event of
// ours. (Before: the first free signal, SIGRTMIN, was taken though every
// thread blocked it; the host read one event per suspension and its thread
// never parked.)
void hostReadsBlockedSignals() {
  const int free = SIGRTMIN + 2;
  sigset_t hosts;
  ::sigemptyset(&hosts);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
    if (signal != free) ::sigaddset(&hosts, signal);
  }
  ::pthread_sigmask(SIG_BLOCK, &hosts, nullptr);
  std::atomic<int> events{0};
  std::atomic<bool> ready{false};
  std::atomic<bool> stop{false};
  std::atomic<rurerecrash_thread_t> readerThread{0};
  std::thread reader([&] {
    readerThread.store(current_mach_thread());
    const int descriptor = ::signalfd(-1, &hosts, SFD_NONBLOCK | SFD_CLOEXEC);
    ready.store(true);
    signalfd_siginfo info;
    while (!stop.load()) {
      while (::read(descriptor, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        events.fetch_add(1);
      }
      ::usleep(1000);
    }
    while (::read(descriptor, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      events.fetch_add(1);
    }
    ::close(descriptor);
  });
  if (!suspendedEventually([&] { return ready.load(); })) std::_Exit(2);
  if (!rurerecrashmc_install_thread_suspension()) std::_Exit(3);
  int parked = 0;
  for (int round = 0; round < 3; ++round) {
    rurerecrash_thread_t suspended[RURERECRASH_MAX_SUSPENDED_THREADS];
    int count = 0;
    rurerecrashmc_suspendEnvironment(suspended, &count);
    if (contains(suspended, count, readerThread.load())) ++parked;
    if (count > 0) rurerecrashmc_resumeEnvironment(suspended, count);
  }
  stop.store(true);
  reader.join();
  char line[128];
  rurerecrash_format(line, sizeof line, "signal_is_free=%d reader_parked=%d host_events=%d\n",
                     rurerecrashmc_suspension_signal() == free, parked, events.load());
  print(line);
  std::_Exit(0);
}

std::atomic<int> hostHandlerCalls{0};
void hostRealTimeHandler(int) {
  hostHandlerCalls.fetch_add(1);
}

// The host installs a handler of its own on the parking signal after the
// SDK took it: the SDK sees it before its next use, stops parking with one
// logged error, and never sends the host's signal. (Before: the host's
// handler ran once per suspension and nothing parked, without a word.)
void hostTakesTheParkingSignal() {
  if (!rurerecrashmc_install_thread_suspension()) std::_Exit(2);
  auto threads = startSpinners(1, false);
  const int signal = rurerecrashmc_suspension_signal();
  struct sigaction action {};
  action.sa_handler = hostRealTimeHandler;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  // The recorder logs to standard output: kept in a file to count.
  char logPath[] = "/tmp/rurere-parking-log-XXXXXX";
  const int log = ::mkostemp(logPath, O_CLOEXEC);
  if (log < 0) std::_Exit(4);
  ::unlink(logPath);
  const int savedOut = ::dup(STDOUT_FILENO);
  ::dup2(log, STDOUT_FILENO);
  int parked = 0;
  for (int round = 0; round < 3; ++round) {
    rurerecrash_thread_t suspended[RURERECRASH_MAX_SUSPENDED_THREADS];
    int count = 0;
    rurerecrashmc_suspendEnvironment(suspended, &count);
    parked += count;
    if (count > 0) rurerecrashmc_resumeEnvironment(suspended, count);
    RurereCrashCPUState state;
    if (rurerecrashmc_suspend_one_thread(rurere_crash_test_spin_threads[0].load(), &state,
                                         20 * 1000 * 1000)) {
      ++parked;
      rurerecrashmc_resume_one_thread();
    }
  }
  std::fflush(stdout);
  ::dup2(savedOut, STDOUT_FILENO);
  // Whatever reached the thread has run by the time it spins on.
  const long before = rurere_crash_test_spin_counters[0].load();
  if (!suspendedEventually([&] { return rurere_crash_test_spin_counters[0].load() != before; })) {
    std::_Exit(5);
  }
  stopSpinners(threads);
  char text[8192] = {};
  const ssize_t length = ::pread(log, text, sizeof text - 1, 0);
  int errors = 0;
  for (const char* at = text; length > 0 && (at = std::strstr(at, "no longer parked")) != nullptr;
       ++at) {
    ++errors;
  }
  char line[128];
  rurerecrash_format(line, sizeof line, "host_calls=%d parked=%d errors=%d\n",
                     hostHandlerCalls.load(), parked, errors);
  print(line);
  std::_Exit(0);
}

// A thread that blocks the parking signal is not signalled at all: nothing
// stays queued on it. (Before: every suspension queued one signal on it
// and waited out its timeout.)
void blockingThreadIsNotSignalled() {
  if (!rurerecrashmc_install_thread_suspension()) std::_Exit(2);
  auto threads = startSpinners(2, true);
  const rurerecrash_thread_t blocking = rurere_crash_test_spin_threads[1].load();
  rurerecrash_thread_t suspended[RURERECRASH_MAX_SUSPENDED_THREADS];
  int count = 0;
  rurerecrashmc_suspendEnvironment(suspended, &count);
  const bool queued = pendingOn(blocking, rurerecrashmc_suspension_signal());
  const bool otherParked = contains(suspended, count, rurere_crash_test_spin_threads[0].load());
  if (count > 0) rurerecrashmc_resumeEnvironment(suspended, count);
  stopSpinners(threads);
  char line[64];
  rurerecrash_format(line, sizeof line, "queued=%d other_parked=%d\n", queued, otherParked);
  print(line);
  std::_Exit(0);
}

// The host names the signal: that one is taken; one that is not real-time
// is refused and the choice stays with the SDK.
void hostNamesTheSignal() {
  const bool refused = !rurerecrashmc_name_suspension_signal(SIGUSR1);
  const bool named = rurerecrashmc_name_suspension_signal(SIGRTMIN + 5);
  if (!rurerecrashmc_install_thread_suspension()) std::_Exit(2);
  const bool laterRefused = !rurerecrashmc_name_suspension_signal(SIGRTMIN + 6);
  char line[96];
  rurerecrash_format(line, sizeof line, "refused=%d named=%d taken=%d later_refused=%d\n", refused,
                     named, rurerecrashmc_suspension_signal() == SIGRTMIN + 5, laterRefused);
  print(line);
  std::_Exit(0);
}

class ThreadSuspensionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("ASAN_OPTIONS")) saved_ = old;
    ::setenv("ASAN_OPTIONS", "handle_segv=0:handle_abort=0:detect_leaks=0", 1);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  void TearDown() override { ::setenv("ASAN_OPTIONS", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

TEST_F(ThreadSuspensionTest, StopsOtherThreadsAndReadsTheirRegisters) {
#if defined(PEXAMO_TSAN)
  GTEST_SKIP() << "ThreadSanitizer defers asynchronous signals to its own safe points, which a "
                  "spinning thread "
                  "never reaches";
#endif
  EXPECT_EXIT(
      suspendAndInspect(), ::testing::ExitedWithCode(0),
      "stayed=1 listed=1 blocked_left_out=1 symbol=rurere_crash_test_spin named=1 cut=1 resumed=1 "
      "released=1");
}

TEST_F(ThreadSuspensionTest, HonoursTheMaximumAndTheReservedThreads) {
  EXPECT_EXIT(respectTheMaximum(), ::testing::ExitedWithCode(0),
              "count=0 kept_running=1 reserved_left_out=1 signal_is_realtime=1");
}

TEST_F(ThreadSuspensionTest, ASignalThatArrivesTooLateDoesNotParkTheThread) {
  EXPECT_EXIT(lateSignalIsLetGo(), ::testing::ExitedWithCode(0), "count=0 late_thread_ran=1");
}

TEST_F(ThreadSuspensionTest, TheParkingSignalIsOneTheStartingThreadDoesNotBlock) {
#if defined(PEXAMO_TSAN)
  GTEST_SKIP() << "ThreadSanitizer holds asynchronous signals back until its own safe points";
#endif
  EXPECT_EXIT(hostReadsBlockedSignals(), ::testing::ExitedWithCode(0),
              "signal_is_free=1 reader_parked=3 host_events=0");
}

TEST_F(ThreadSuspensionTest, AHandlerInstalledOverTheParkingSignalStopsParkingWithOneError) {
  EXPECT_EXIT(hostTakesTheParkingSignal(), ::testing::ExitedWithCode(0),
              "host_calls=0 parked=0 errors=1");
}

TEST_F(ThreadSuspensionTest, AThreadThatBlocksTheParkingSignalIsNotSignalled) {
#if defined(PEXAMO_TSAN)
  GTEST_SKIP() << "ThreadSanitizer defers asynchronous signals to its own safe points, which a "
                  "spinning thread never reaches";
#endif
  EXPECT_EXIT(blockingThreadIsNotSignalled(), ::testing::ExitedWithCode(0),
              "queued=0 other_parked=1");
}

TEST_F(ThreadSuspensionTest, TheHostCanNameTheParkingSignal) {
  EXPECT_EXIT(hostNamesTheSignal(), ::testing::ExitedWithCode(0),
              "refused=1 named=1 taken=1 later_refused=1");
}

TEST(ThreadSuspensionUninstalledTest, ResumingWithoutASuspensionOnlyLogs) {
  rurerecrashmc_resumeEnvironment(nullptr, 0);
  rurerecrash_thread_t suspended[RURERECRASH_MAX_SUSPENDED_THREADS];
  int count = -1;
  if (rurerecrashmc_suspension_signal() == 0) {
    rurerecrashmc_suspendEnvironment(suspended, &count);
    EXPECT_EQ(count, 0) << "nothing is suspended before installation";
  }
}

}  // namespace
