// Suspending and resuming the other threads. The suspension installs a
// signal handler, so every case runs in a child process (a death test) that
// prints what it saw.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
