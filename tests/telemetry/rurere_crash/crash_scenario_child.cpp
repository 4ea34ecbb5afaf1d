// A program the robustness tests start and let crash: it installs the crash
// recorder under the directory it is given and then dies in the way its
// first argument names (or saves its crash state in a loop, for the tests of
// that file). Probe functions are exported C names and never inlined, so the
// report's frames can be checked by name.
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/dispatch/dispatch.h"
#include "telemetry/rurere_crash/recording/crash_recorder.h"
#include "telemetry/rurere_crash/recording/monitors/app_state_monitor.h"
#include "telemetry/rurere_crash/recording/monitors/monitor.h"
#include "telemetry/rurere_crash/recording/monitors/system_monitor.h"
#include "telemetry/rurere_crash/recording/tools/cached_data.h"
#include "telemetry/rurere_crash/recording/tools/threads.h"
#include "tests/support/fault.h"

extern "C" {

std::atomic<int> rurere_child_ready{0};
std::atomic<bool> rurere_child_go{false};
volatile int rurere_child_recursion_limit = 1 << 30;

// Both store to the same unmapped address: ThreadSanitizer would take the
// two stores for a race before they fault.
__attribute__((noinline, no_sanitize("undefined", "thread"))) void rurere_child_fault_first() {
  *pexamo::test::nullTarget() = 1;
}

__attribute__((noinline, no_sanitize("undefined", "thread"))) void rurere_child_fault_second() {
  *pexamo::test::nullTarget() = 2;
}

// The app's fault, two calls deep, for a report whose stack must lead back
// through both callers.
__attribute__((noinline, no_sanitize("undefined", "thread"))) void rurere_child_app_fault() {
  *pexamo::test::nullTarget() = 3;
}

__attribute__((noinline)) void rurere_child_app_inner() {
  rurere_child_app_fault();
  asm volatile("" ::: "memory");
}

__attribute__((noinline)) void rurere_child_app_outer() {
  rurere_child_app_inner();
  asm volatile("" ::: "memory");
}

// A fault inside the crash handling, before anything was written.
__attribute__((noinline, no_sanitize("undefined", "thread"))) void rurere_child_handling_fault() {
  *pexamo::test::nullTarget() = 4;
}

// Stops only when the stack is gone.
__attribute__((noinline)) int rurere_child_recurse(int depth) {
  volatile char frame[256];
  frame[0] = static_cast<char>(depth);
  if (depth >= rurere_child_recursion_limit) return frame[0];
  return rurere_child_recurse(depth + 1) + frame[0];
}

__attribute__((noinline)) void rurere_child_overflow() {
  std::printf("%d\n", rurere_child_recurse(0));
}

}  // extern "C"

namespace {

void install(const char* directory) {
  rurerecrash_install_at_path("crashchild", directory);
  rurerecrashcm_system_getAPI()->setEnabled(true);
}

// Both threads are released by one store and fault within a few
// instructions of each other.
void faultOnStart(void (*fault)()) {
  rurere_child_ready.fetch_add(1);
  while (!rurere_child_go.load(std::memory_order_acquire)) {
  }
  fault();
}

[[noreturn]] void twoFaults() {
  std::thread first(faultOnStart, rurere_child_fault_first);
  std::thread second(faultOnStart, rurere_child_fault_second);
  while (rurere_child_ready.load() != 2) {
  }
  rurere_child_go.store(true, std::memory_order_release);
  first.join();
  second.join();
  std::_Exit(0);
}

std::atomic<bool> g_faulted{false};
std::atomic<bool> g_helperRan{false};

// Idle threads with names of their own, blocked as an app's idle threads
// are; `helper` ones note that they ran once a fault was seen.
void startNamedThreads(int count, bool helper) {
  for (int index = 0; index < count; ++index) {
    std::thread([index, helper] {
      char name[16];
      std::snprintf(name, sizeof name, "rurere-idle-%d", index);
      ::pthread_setname_np(::pthread_self(), name);
      rurere_child_ready.fetch_add(1);
      for (;;) {
        if (helper && g_faulted.load()) g_helperRan.store(true);
        ::usleep(1000);
      }
    }).detach();
  }
  while (rurere_child_ready.load() != count) ::usleep(1000);
}

// The app's own fault handler, installed before the recorder: it needs
// another thread to run before it can finish.
void handlerWaitingForAThread(int, siginfo_t*, void*) {
  g_faulted.store(true);
  for (int waited = 0; waited < 10000 && !g_helperRan.load(); ++waited) ::usleep(1000);
  const char* text = g_helperRan.load() ? "helper_ran=1\n" : "helper_ran=0\n";
  (void)!::write(STDOUT_FILENO, text, std::strlen(text));
  ::_exit(42);
}

// An event callback that faults before it reaches the report writer; the
// crash inside the handling then writes the report.
void faultBeforeWriting(RurereCrash_MonitorContext* context) {
  if (!context->crashedDuringCrashHandling) rurere_child_handling_fault();
  rurerecrash_on_crash(context);
}

// A thread and the crashing one renamed after the cached thread list last
// saw them. Once the list shows the first names it is held frozen until the
// fault: a refresh that begins while it is frozen replaces nothing, and one
// that began before is waited out (the refresh thread is back in its wait),
// so whenever the recorder refreshes, the list at the crash holds the names
// from before the renames.
std::atomic<int> g_renameStep{0};
std::atomic<rurerecrash_thread_t> g_renamedThread{0};

bool listNames(rurerecrash_thread_t thread, const char* name) {
  const char* cached = rurerecrashccd_getThreadName(thread);
  return cached != nullptr && std::strcmp(cached, name) == 0;
}

// The refresh thread waits between refreshes, not inside one.
bool refreshThreadWaits() {
  const std::string path =
      "/proc/self/task/" + std::to_string(rurerecrashccd_monitorThread()) + "/syscall";
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return false;
  long number = -1;
  const bool read = std::fscanf(file, "%ld", &number) == 1;
  std::fclose(file);
#if defined(SYS_poll)
  if (read && number == SYS_poll) return true;
#endif
  return read && number == SYS_ppoll;
}

[[noreturn]] void crashAfterRenaming() {
  std::thread([] {
    ::pthread_setname_np(::pthread_self(), "rurere-before");
    g_renamedThread.store(current_mach_thread());
    g_renameStep.store(1);
    while (g_renameStep.load() != 2) ::usleep(1000);
    ::pthread_setname_np(::pthread_self(), "rurere-after");
    g_renameStep.store(3);
    for (;;) ::usleep(1000);
  }).detach();
  while (g_renameStep.load() != 1) ::usleep(1000);
  char mainBefore[32] = "";
  mach_thread_name(current_mach_thread(), mainBefore, sizeof mainBefore);
  for (;;) {
    rurerecrashccd_freeze();
    if (listNames(g_renamedThread.load(), "rurere-before") &&
        listNames(current_mach_thread(), mainBefore) && refreshThreadWaits()) {
      break;  // held frozen from here on
    }
    rurerecrashccd_unfreeze();
    ::usleep(10000);
  }
  // What the list holds as the names change: the test checks the report
  // against it.
  const char* cached = rurerecrashccd_getThreadName(g_renamedThread.load());
  std::printf("cached=%s\nmain_before=%s\n", cached != nullptr ? cached : "", mainBefore);
  std::fflush(stdout);
  g_renameStep.store(2);
  while (g_renameStep.load() != 3) ::usleep(1000);
  ::pthread_setname_np(::pthread_self(), "rurere-crasher");
  rurere_child_fault_first();
  std::_Exit(5);
}

// Whether the calling thread has an alternate signal stack.
bool hasSignalStack() {
  stack_t current{};
  return ::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0;
}

// An app's life cycle, each round saving the crash state once (on entering
// the background); `rounds` < 0 goes on until the process is killed.
void saveStateInALoop(int rounds) {
  for (int round = 0; rounds < 0 || round < rounds; ++round) {
    crashstate_notify_app_active(true);
    crashstate_notify_app_active(false);
    crashstate_notify_app_in_foreground(false);
    crashstate_notify_app_in_foreground(true);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string scenario = argv[1];
  const char* directory = argv[2];
  if (scenario == "state") {
    install(directory);
    std::printf("crashed_last_launch=%d\n", crashstate_current()->crashedLastLaunch ? 1 : 0);
    return 0;
  }
  // The crash state saved again and again: until killed (after "ready"),
  // 20 times and an exit, or 20 times and a crash.
  if (scenario == "save-state-until-killed" || scenario == "save-state-20" ||
      scenario == "save-state-20-then-crash") {
    install(directory);
    std::printf("ready\n");
    std::fflush(stdout);
    saveStateInALoop(scenario == "save-state-until-killed" ? -1 : 20);
    if (scenario == "save-state-20-then-crash") {
      // The file the last ordinary save left, for the test to compare with
      // what the fatal path leaves.
      struct stat attributes {};
      const std::string state = std::string(directory) + "/Data/CrashState.json";
      if (::stat(state.c_str(), &attributes) != 0) return 4;
      std::printf("inode=%llu\n", static_cast<unsigned long long>(attributes.st_ino));
      std::fflush(stdout);
      rurere_child_app_outer();
    }
    return 0;
  }
  if (scenario == "stacks") {
    // A thread that predates the install keeps what it had; the ones
    // started after it get a stack each.
    bool before = false;
    std::atomic<bool> release{false};
    std::thread early([&] {
      while (!release.load()) {
      }
      before = hasSignalStack();
    });
    install(directory);
    release = true;
    early.join();
    bool after = false;
    std::size_t size = 0;
    bool topResident = false;
    std::thread([&] {
      after = hasSignalStack();
      stack_t current{};
      ::sigaltstack(nullptr, &current);
      size = current.ss_size;
      // The top pages, where a stopped thread's signal frame goes, are
      // mapped before any signal comes.
      if (after && size >= 8192) {
        unsigned char pages[2] = {0, 0};
        topResident =
            ::mincore(static_cast<char*>(current.ss_sp) + size - 8192, 8192, pages) == 0 &&
            (pages[0] & 1) != 0 && (pages[1] & 1) != 0;
      }
    }).join();
    std::printf("before=%d after=%d after_size=%zu top_resident=%d\n", before ? 1 : 0,
                after ? 1 : 0, size, topResident ? 1 : 0);
    return 0;
  }
  if (scenario == "overflow-dispatch") {
    // The global queue's worker starts before the install, as in the app.
    platform::dispatch::Queue::global()->sync([] {});
  }
  if (scenario == "previous-handler-needs-a-thread") {
    struct sigaction action {};
    action.sa_sigaction = handlerWaitingForAThread;
    action.sa_flags = SA_SIGINFO;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGSEGV, &action, nullptr);
  }
  install(directory);
  if (scenario == "two-faults") twoFaults();
  if (scenario == "handling-faults-before-writing") {
    monitor_set_event_callback(faultBeforeWriting);
    rurere_child_app_outer();
  }
  if (scenario == "previous-handler-needs-a-thread") {
    startNamedThreads(1, true);
    rurere_child_fault_first();
  } else if (scenario == "named-threads") {
    startNamedThreads(3, false);
    rurere_child_fault_first();
  } else if (scenario == "renamed-threads") {
    crashAfterRenaming();
  }
  if (scenario == "overflow-thread") {
    std::thread(rurere_child_overflow).join();
  } else if (scenario == "overflow-dispatch") {
    platform::dispatch::Queue::global()->async([] { rurere_child_overflow(); });
    for (;;) ::pause();
  } else if (scenario == "segv-on-release") {
    // Says it is installed, then waits for end-of-file on stdin, so that a
    // set of children crash at once.
    const std::string ready = std::string(directory) + "/ready-" + std::to_string(::getpid());
    std::fclose(std::fopen(ready.c_str(), "w"));
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    rurere_child_fault_first();
  } else if (scenario == "sigterm") {
    ::raise(SIGTERM);
  }
  return 3;
}
