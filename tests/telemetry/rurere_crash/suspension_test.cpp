// Suspending and resuming the other threads. The suspension installs a
// signal handler, so every case runs in a child process (a death test) that
// prints what it saw.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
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

// The program's side of the suspension's test points. The target thread's
// handler can be held once it claimed its request, and released either at
// the suspender's late wait (so that it counts in between the suspender's
// check and its wait) or by the test itself.
struct LateHandlerScript {
  std::atomic<rurerecrash_thread_t> target{0};
  std::atomic<bool> hold{false};
  std::atomic<bool> claimed{false};
  std::atomic<bool> release{false};
  std::atomic<bool> countedIn{false};
  std::atomic<bool> arriveBeforeLateWait{false};
};
LateHandlerScript lateHandler;

void pauseBriefly() {
  struct timespec pause {
    0, 100 * 1000
  };
  ::nanosleep(&pause, nullptr);
}

// Async-signal-safe: parts of it run in the suspension's handler.
bool waitBriefly(const std::atomic<bool>& flag) {
  struct timespec start {};
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  while (!flag.load()) {
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec > 30) return false;
    pauseBriefly();
  }
  return true;
}

}  // namespace

extern "C" void rurerecrashmc_suspension_step(int step) {
  switch (step) {
    case RurereCrashSuspensionStepHandlerClaimed:
      if (!lateHandler.hold.load() || current_mach_thread() != lateHandler.target.load()) return;
      lateHandler.claimed.store(true);
      waitBriefly(lateHandler.release);
      return;
    case RurereCrashSuspensionStepHandlerCountedIn:
      if (current_mach_thread() == lateHandler.target.load()) lateHandler.countedIn.store(true);
      return;
    case RurereCrashSuspensionStepBeforeLateWait:
      if (!lateHandler.arriveBeforeLateWait.load()) return;
      lateHandler.release.store(true);
      waitBriefly(lateHandler.countedIn);
      return;
    default:
      return;
  }
}

namespace {

// One sampler's suspension kind: the group or the one-thread calls.
struct SamplerSuspension {
  bool group;
  // True when the target parked; its stack pointer (0 when none) in *stack.
  bool suspend(rurerecrash_thread_t target, long timeoutNanoseconds, std::uintptr_t* stack) const {
    RurereCrashMachineContext context;
    std::memset(&context, 0, sizeof context);
    bool parked = false;
    if (group) {
      rurerecrashmc_suspend_threads_together(&target, 1, &parked, timeoutNanoseconds);
      if (parked && !rurerecrashmc_group_thread_state(0, &context.machineContext)) parked = false;
    } else {
      parked =
          rurerecrashmc_suspend_one_thread(target, &context.machineContext, timeoutNanoseconds);
    }
    *stack = parked ? rurerecrashcpu_stackPointer(&context) : 0;
    return parked;
  }
  // What the caller does after each suspension (the one-thread caller only
  // when the thread parked).
  void resume(bool parked) const {
    if (group) {
      rurerecrashmc_resume_threads_together();
    } else if (parked) {
      rurerecrashmc_resume_one_thread();
    }
  }
};

// A sampler's suspension whose target's handler claims its request and then
// does not count in before the suspender's time is up. With
// `arriveBeforeLateWait` the handler counts in exactly between the
// suspender's last check and its wait, and the thread must be reported
// parked; otherwise it is held until the suspension has returned, which it
// must in bounded time, and its late arrival must not disturb the next
// suspension. The suspender runs on a thread of its own, watched from here,
// so that a hang is reported instead of waited out.
void lateHandlerCountsIn(bool group, bool arriveBeforeLateWait) {
  if (!rurerecrashmc_install_thread_suspension()) std::_Exit(2);
  auto spinners = startSpinners(1, false);
  const rurerecrash_thread_t target = rurere_crash_test_spin_threads[0].load();
  const SamplerSuspension suspension{group};
  lateHandler.target.store(target);
  lateHandler.arriveBeforeLateWait.store(arriveBeforeLateWait);
  lateHandler.hold.store(true);
  std::atomic<bool> returned{false};
  std::atomic<bool> parkedLate{false};
  std::atomic<bool> stackLate{false};
  std::thread suspender([&] {
    // The handler must claim the request before the suspender gives up on
    // it; a try where it got no CPU that soon is repeated with more time.
    for (long timeout = 10L * 1000 * 1000; !lateHandler.claimed.load(); timeout *= 2) {
      std::uintptr_t stack = 0;
      const bool parked = suspension.suspend(target, timeout, &stack);
      if (lateHandler.claimed.load()) {
        parkedLate.store(parked);
        stackLate.store(stack != 0);
      }
      suspension.resume(parked);
    }
    returned.store(true);
  });
  if (!waitBriefly(returned)) {
    print("returned=0\n");
    std::_Exit(0);
  }
  suspender.join();
  // The held handler goes on now, after its suspension ended: it must
  // leave, and the next suspension must park the thread as usual.
  lateHandler.hold.store(false);
  lateHandler.release.store(true);
  const bool lateLeft = waitBriefly(lateHandler.countedIn);
  bool parkedNext = false;
  std::uintptr_t stackNext = 0;
  for (long timeout = 10L * 1000 * 1000; !parkedNext && timeout < 20L * 1000 * 1000 * 1000;
       timeout *= 2) {
    parkedNext = suspension.suspend(target, timeout, &stackNext);
    suspension.resume(parkedNext);
  }
  const long before = rurere_crash_test_spin_counters[0].load();
  const bool ranOn =
      suspendedEventually([&] { return rurere_crash_test_spin_counters[0].load() != before; });
  stopSpinners(spinners);
  char line[160];
  rurerecrash_format(line, sizeof line,
                     "returned=1 parked_late=%d stack_late=%d late_left=%d parked_next=%d "
                     "stack_next=%d ran_on=%d\n",
                     parkedLate.load(), stackLate.load(), lateLeft, parkedNext, stackNext != 0,
                     ranOn);
  print(line);
  std::_Exit(0);
}

// A crash suspends the process while a capture of the stacks holds it, and
// the other way round: the two never share the slots. The crash's thread
// is reserved (as the recorder's handler threads are), the capture's thread
// blocks the signal, so that neither parks the other.
void crashFirst() {
  if (!rurerecrashmc_install_thread_suspension()) std::_Exit(2);
  auto spinners = startSpinners(2, false);
  rurerecrash_thread_t crashed[RURERECRASH_MAX_SUSPENDED_THREADS];
  int crashedCount = 0;
  rurerecrashmc_suspendEnvironment(crashed, &crashedCount);
  const long frozen = rurere_crash_test_spin_counters[0].load();
  std::atomic<int> captured{-1};
  std::thread capture([&] {
    rurerecrash_thread_t suspended[RURERECRASH_MAX_SUSPENDED_THREADS];
    int count = -1;
    rurerecrashmc_suspendEnvironment_upToMaxSupportedThreads(suspended, &count, 70);
    if (count > 0) rurerecrashmc_resumeEnvironment(suspended, count);
    captured.store(count);
  });
  capture.join();
  RurereCrashCPUState state;
  const bool crashKept =
      rurere_crash_test_spin_counters[0].load() == frozen &&
      rurerecrashmc_suspended_thread_state(rurere_crash_test_spin_threads[0].load(), &state);
  rurerecrashmc_resumeEnvironment(crashed, crashedCount);
  const bool ranOn =
      suspendedEventually([&] { return rurere_crash_test_spin_counters[0].load() != frozen; });
  // With the crash over, captures work again.
  rurerecrash_thread_t suspended[RURERECRASH_MAX_SUSPENDED_THREADS];
  int count = 0;
  rurerecrashmc_suspendEnvironment_upToMaxSupportedThreads(suspended, &count, 70);
  const bool captureAfter = contains(suspended, count, rurere_crash_test_spin_threads[0].load());
  if (count > 0) rurerecrashmc_resumeEnvironment(suspended, count);
  stopSpinners(spinners);
  char line[128];
  rurerecrash_format(line, sizeof line, "capture_gave_up=%d crash_kept=%d ran_on=%d later=%d\n",
                     captured.load() == 0, crashKept, ranOn, captureAfter);
  print(line);
  std::_Exit(0);
}

void captureFirst(bool captureLetsGo) {
  if (!rurerecrashmc_install_thread_suspension()) std::_Exit(2);
  auto spinners = startSpinners(2, false);
  sigset_t suspension;
  ::sigemptyset(&suspension);
  ::sigaddset(&suspension, rurerecrashmc_suspension_signal());
  ::pthread_sigmask(SIG_BLOCK, &suspension, nullptr);
  std::atomic<bool> reserved{false};
  std::atomic<bool> go{false};
  std::atomic<bool> captureResumed{false};
  std::atomic<bool> crashReturned{false};
  std::atomic<bool> captureDone{false};
  std::atomic<bool> crashDone{false};
  bool crashWaited = false;
  bool crashListed = false;
  bool crashKept = false;
  std::thread crash([&] {
    const rurerecrash_thread_t self[] = {current_mach_thread()};
    rurerecrashmc_set_reserved_threads(self, 1);
    reserved.store(true);
    if (!waitBriefly(go)) return;
    rurerecrash_thread_t suspended[RURERECRASH_MAX_SUSPENDED_THREADS];
    int count = 0;
    rurerecrashmc_suspendEnvironment(suspended, &count);
    crashWaited = captureResumed.load();
    crashReturned.store(true);
    RurereCrashCPUState state;
    crashListed =
        contains(suspended, count, rurere_crash_test_spin_threads[0].load()) &&
        contains(suspended, count, rurere_crash_test_spin_threads[1].load()) &&
        rurerecrashmc_suspended_thread_state(rurere_crash_test_spin_threads[0].load(), &state);
    const long frozen = rurere_crash_test_spin_counters[0].load();
    waitBriefly(captureDone);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    crashKept = rurere_crash_test_spin_counters[0].load() == frozen;
    rurerecrashmc_resumeEnvironment(suspended, count);
    crashDone.store(true);
  });
  if (!waitBriefly(reserved)) std::_Exit(2);
  rurerecrash_thread_t suspended[RURERECRASH_MAX_SUSPENDED_THREADS];
  int count = 0;
  rurerecrashmc_suspendEnvironment_upToMaxSupportedThreads(suspended, &count, 70);
  const bool captured = contains(suspended, count, rurere_crash_test_spin_threads[0].load());
  go.store(true);
  if (captureLetsGo) {
    // Long enough for a crash that did not wait to have given up on the
    // threads this capture holds parked.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (!crashReturned.load() && std::chrono::steady_clock::now() < until) pauseBriefly();
    captureResumed.store(true);
  } else {
    waitBriefly(crashReturned);
  }
  // After a crash took the threads over, this lets none of them go.
  if (count > 0) rurerecrashmc_resumeEnvironment(suspended, count);
  captureDone.store(true);
  if (!waitBriefly(crashDone)) {
    print("crash_done=0\n");
    std::_Exit(0);
  }
  crash.join();
  const long before = rurere_crash_test_spin_counters[0].load();
  const bool ranOn =
      suspendedEventually([&] { return rurere_crash_test_spin_counters[0].load() != before; });
  stopSpinners(spinners);
  char line[128];
  rurerecrash_format(line, sizeof line,
                     "captured=%d crash_waited=%d crash_listed=%d crash_kept=%d ran_on=%d\n",
                     captured, crashWaited, crashListed, crashKept, ranOn);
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

// A sampler's suspension waits on the very count it checked: a handler that
// counts in between the check and the wait wakes it. And one that claimed
// its request but does not count in costs the suspension a bounded wait,
// not a hang.
TEST_F(ThreadSuspensionTest, ALateHandlerNeverHangsTheSamplersSuspension) {
#if defined(PEXAMO_TSAN)
  GTEST_SKIP() << "ThreadSanitizer defers asynchronous signals to its own safe points, which a "
                  "spinning thread never reaches";
#endif
  for (const bool group : {true, false}) {
    SCOPED_TRACE(group ? "threads together" : "one thread");
    EXPECT_EXIT(lateHandlerCountsIn(group, true), ::testing::ExitedWithCode(0),
                "returned=1 parked_late=1 stack_late=1 late_left=1 parked_next=1 stack_next=1 "
                "ran_on=1");
    EXPECT_EXIT(lateHandlerCountsIn(group, false), ::testing::ExitedWithCode(0),
                "returned=1 parked_late=0 stack_late=0 late_left=1 parked_next=1 stack_next=1 "
                "ran_on=1");
  }
}

// A crash's suspension comes first: a capture of the stacks gives up while
// a crash holds the process suspended, and a crash waits for a capture to
// let its threads go, or takes them over when the capture keeps them.
TEST_F(ThreadSuspensionTest, ACrashAndACaptureNeverSuspendTheProcessAtOnce) {
#if defined(PEXAMO_TSAN)
  GTEST_SKIP() << "ThreadSanitizer defers asynchronous signals to its own safe points, which a "
                  "spinning thread never reaches";
#endif
  EXPECT_EXIT(crashFirst(), ::testing::ExitedWithCode(0),
              "capture_gave_up=1 crash_kept=1 ran_on=1 later=1");
  EXPECT_EXIT(captureFirst(true), ::testing::ExitedWithCode(0),
              "captured=1 crash_waited=1 crash_listed=1 crash_kept=1 ran_on=1");
  EXPECT_EXIT(captureFirst(false), ::testing::ExitedWithCode(0),
              "captured=1 crash_waited=0 crash_listed=1 crash_kept=1 ran_on=1");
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
