// A program the robustness tests start and let crash: it installs the crash
// recorder under the directory it is given and then dies in the way its
// first argument names (or saves its crash state in a loop, for the tests of
// that file). Probe functions are exported C names and never inlined, so the
// report's frames can be checked by name.
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "platform/dispatch/dispatch.h"
#include "telemetry/rurere_crash/recording/crash_recorder.h"
#include "telemetry/rurere_crash/recording/monitors/app_state_monitor.h"
#include "telemetry/rurere_crash/recording/monitors/monitor.h"
#include "telemetry/rurere_crash/recording/monitors/system_monitor.h"
#include "telemetry/rurere_crash/recording/tools/cached_data.h"
#include "telemetry/rurere_crash/recording/tools/thread_suspension.h"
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

// --- The host's own use of signals beside the recorder ---------------------

void say(const char* text) {
  (void)!::write(STDOUT_FILENO, text, std::strlen(text));
}

// As the SDK's close and start do: the monitors off, and on again.
void closeRecorder() {
  rurerecrash_set_monitoring(RurereCrashMonitorTypeNone);
  rurerecrash_uninstall_recorder();
}

void restartRecorder(const char* directory) {
  rurerecrash_set_monitoring(RurereCrashMonitorTypeAll);
  install(directory);
}

// A guard page that the host's fault handler mends, as runtimes do. A strict
// host takes a fault only with the access-error code and an address inside
// the page; a lenient one mends its page on any first call. Anything else is
// no fault of the host's and goes to the default action.
char* g_guardPage = nullptr;
std::atomic<int> g_hostFaultCalls{0};
std::atomic<int> g_hostFaultCode{0};
std::atomic<bool> g_hostFaultAddressInPage{false};
bool g_hostStrict = true;
std::atomic<bool> g_guardMended{false};

void hostFaultHandler(int signal, siginfo_t* info, void*) {
  g_hostFaultCalls.fetch_add(1);
  g_hostFaultCode.store(info->si_code);
  const auto* address = static_cast<char*>(info->si_addr);
  const bool inPage = address >= g_guardPage && address < g_guardPage + 4096;
  g_hostFaultAddressInPage.store(inPage);
  const bool mine = g_hostStrict ? info->si_code == SEGV_ACCERR && inPage : !g_guardMended.load();
  if (mine && ::mprotect(g_guardPage, 4096, PROT_READ | PROT_WRITE) == 0) {
    g_guardMended.store(true);
    return;
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigaction(signal, &fallback, nullptr);
}

void installHostFaultHandler(bool strict) {
  g_hostStrict = strict;
  g_guardPage =
      static_cast<char*>(::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  struct sigaction action {};
  action.sa_sigaction = hostFaultHandler;
  action.sa_flags = SA_SIGINFO;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGSEGV, &action, nullptr);
}

__attribute__((noinline, no_sanitize("undefined", "thread", "address"))) void touchGuardPage() {
  *static_cast<volatile char*>(g_guardPage + 16) = 1;
}

// The host's handler for a signal that is sent: it notes what it was given.
std::atomic<int> g_sentCode{0};
std::atomic<int> g_sentValue{0};
std::atomic<int> g_sentPid{0};
std::atomic<int> g_sentCalls{0};

void hostSentHandler(int, siginfo_t* info, void*) {
  g_sentCalls.fetch_add(1);
  g_sentCode.store(info->si_code);
  g_sentValue.store(info->si_value.sival_int);
  g_sentPid.store(info->si_pid);
}

// Each handled signal's action, to compare before and after the recorder.
struct ActionRecord {
  int signal;
  struct sigaction action;
};

bool sameAction(const struct sigaction& left, const struct sigaction& right) {
  if ((left.sa_flags & SA_SIGINFO) != (right.sa_flags & SA_SIGINFO)) return false;
  return (left.sa_flags & SA_SIGINFO) != 0 ? left.sa_sigaction == right.sa_sigaction
                                           : left.sa_handler == right.sa_handler;
}

constexpr int kHandledSignals[] = {SIGABRT, SIGBUS,  SIGFPE, SIGILL,
                                   SIGPIPE, SIGSEGV, SIGSYS, SIGTRAP};

void hostAbortHandler(int) {}

void* signalStackOf() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) != 0) {
    return nullptr;
  }
  return current.ss_sp;
}

alignas(16) char g_hostStack[64 * 1024];

// A thread started before any install (so that the recorder's thread
// creation gave it no stack), running the steps it is handed.
struct EarlyThread {
  std::atomic<void (*)()> step{nullptr};
  std::atomic<bool> done{false};
  std::atomic<bool> quit{false};
  std::thread thread;
  EarlyThread()
      : thread([this] {
          while (!quit.load()) {
            if (void (*next)() = step.exchange(nullptr)) {
              next();
              done.store(true);
            }
            ::usleep(1000);
          }
        }) {}
  void run(void (*next)()) {
    done.store(false);
    step.store(next);
    while (!done.load()) ::usleep(1000);
  }
  ~EarlyThread() {
    quit.store(true);
    thread.join();
  }
};

const char* g_directory = nullptr;
void* g_stackOfA = nullptr;
void* g_stackOfB = nullptr;
void* g_stackOfBAfterClose = nullptr;

// A thread that blocks the parking signal, named for the report.
void startBlockingThread() {
  std::thread([] {
    ::pthread_setname_np(::pthread_self(), "rurere-blocker");
    sigset_t parking;
    ::sigemptyset(&parking);
    ::sigaddset(&parking, rurerecrashmc_suspension_signal());
    ::pthread_sigmask(SIG_BLOCK, &parking, nullptr);
    rurere_child_ready.fetch_add(1);
    for (;;) ::usleep(1000);
  }).detach();
  while (rurere_child_ready.load() != 1) ::usleep(1000);
  rurere_child_ready.store(0);
}

// An idle thread that names itself; returns once it has.
void startIdleThread(const char* name) {
  auto named = std::make_shared<std::atomic<bool>>(false);
  std::thread([named, name] {
    ::pthread_setname_np(::pthread_self(), name);
    named->store(true);
    for (;;) ::pause();
  }).detach();
  while (!named->load()) ::usleep(1000);
}

void say(const char* key, long value) {
  std::printf("%s=%ld\n", key, value);
  std::fflush(stdout);
}

void sayEnded(pid_t process, int status) {
  std::printf("ended=%d signal=%d code=%d\n", static_cast<int>(process),
              WIFSIGNALED(status) ? WTERMSIG(status) : 0,
              WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  std::fflush(stdout);
}

// A child of the recorder's process: a helper thread of its own, then the
// app's fault on a thread named for the test. `orphaned`: it waits until
// its parent has ended first.
[[noreturn]] void crashAsForkedChild(pid_t parent, bool orphaned) {
  startIdleThread("rurere-helper");
  ::pthread_setname_np(::pthread_self(), "rurere-forked");
  if (orphaned) {
    while (::getppid() == parent) ::usleep(1000);
  }
  say("child", ::getpid());
  say("parent_at_crash", ::getppid());
  rurere_child_app_outer();
  std::_Exit(5);
}

// How the recorder's process and its children went, from a supervisor that
// adopts the orphans (and never installs the recorder): the process that
// installs it keeps a thread of its own and forks.
//   fork-child:    one child crashes while the parent waits for it; the
//                  parent then exits normally.
//   fork-orphan:   the parent exits at once; its child crashes after that.
//   fork-children: three children crash one after the other, then the
//                  parent crashes too.
int forkScenario(const std::string& scenario, const char* directory) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  say("supervisor", ::getpid());
  const pid_t parent = ::fork();
  if (parent < 0) return 6;
  if (parent == 0) {
    install(directory);
    startIdleThread("rurere-parent");
    // The recorder's refresh thread allocates as it refreshes (each second
    // at first, then each minute), and the sanitizers' allocator renews none
    // of its locks in a child: the children are forked while it waits.
    while (rurerecrashccd_refreshCount() < 5 || !refreshThreadWaits()) ::usleep(10000);
    say("parent", ::getpid());
    const int children = scenario == "fork-children" ? 3 : 1;
    for (int index = 0; index < children; ++index) {
      // Taken before the fork: the parent that exits at once may be gone
      // before its child asks for its parent.
      const pid_t self = ::getpid();
      const pid_t child = ::fork();
      if (child < 0) std::_Exit(6);
      if (child == 0) crashAsForkedChild(self, scenario == "fork-orphan");
      if (scenario == "fork-orphan") std::_Exit(0);
      int status = 0;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      sayEnded(child, status);
    }
    if (scenario == "fork-children") rurere_child_app_outer();
    std::_Exit(0);
  }
  // Every process below, the orphan included, is ours to reap.
  int status = 0;
  pid_t ended;
  while ((ended = ::wait(&status)) > 0 || errno == EINTR) {
    if (ended > 0) sayEnded(ended, status);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string scenario = argv[1];
  const char* directory = argv[2];
  if (scenario.rfind("fork-", 0) == 0) return forkScenario(scenario, directory);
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
  // A fault the strict host's handler mends: it gets the real fault once,
  // the report is kept, and the program goes on.
  if (scenario == "host-mends-a-fault") {
    installHostFaultHandler(true);
    install(directory);
    touchGuardPage();
    char line[128];
    std::snprintf(line, sizeof line, "host_calls=%d code=%d in_page=%d\n", g_hostFaultCalls.load(),
                  g_hostFaultCode.load(), g_hostFaultAddressInPage.load() ? 1 : 0);
    say(line);
    return 0;
  }
  // A sent signal reaches the host's handler as it was sent.
  if (scenario == "host-gets-a-sent-signal") {
    struct sigaction action {};
    action.sa_sigaction = hostSentHandler;
    action.sa_flags = SA_SIGINFO;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGABRT, &action, nullptr);
    install(directory);
    union sigval value {};
    value.sival_int = 4321;
    ::sigqueue(::getpid(), SIGABRT, value);
    for (int waited = 0; waited < 10000 && g_sentCalls.load() == 0; ++waited) ::usleep(1000);
    char line[128];
    std::snprintf(line, sizeof line, "sent_calls=%d code=%d value=%d from_self=%d\n",
                  g_sentCalls.load(), g_sentCode.load(), g_sentValue.load(),
                  g_sentPid.load() == ::getpid() ? 1 : 0);
    say(line);
    return 0;
  }
  // The process survives a fault the lenient host mends; after a restart of
  // the recorder, another thread's crash is reported and ends it.
  if (scenario == "crash-after-a-mended-fault") {
    installHostFaultHandler(false);
    install(directory);
    touchGuardPage();
    say("mended\n");
    closeRecorder();
    restartRecorder(directory);
    std::thread(rurere_child_fault_second).join();
    return 5;
  }
  // The host changes two signals after the start; close leaves them, and
  // puts back every other one as it was before the start.
  if (scenario == "close-after-host-handlers") {
    ActionRecord before[std::size(kHandledSignals)];
    for (std::size_t index = 0; index < std::size(kHandledSignals); ++index) {
      before[index].signal = kHandledSignals[index];
      ::sigaction(kHandledSignals[index], nullptr, &before[index].action);
    }
    install(directory);
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGABRT, hostAbortHandler);
    closeRecorder();
    struct sigaction current {};
    ::sigaction(SIGPIPE, nullptr, &current);
    const bool pipeIgnored = current.sa_handler == SIG_IGN;
    ::sigaction(SIGABRT, nullptr, &current);
    const bool abortKept = current.sa_handler == hostAbortHandler;
    int changed = 0;
    for (const ActionRecord& record : before) {
      if (record.signal == SIGPIPE || record.signal == SIGABRT) continue;
      ::sigaction(record.signal, nullptr, &current);
      if (!sameAction(current, record.action)) ++changed;
    }
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return 4;
    ::close(pipeEnds[0]);
    const bool wroteIntoClosedPipe = ::write(pipeEnds[1], "x", 1) < 0 && errno == EPIPE;
    char line[128];
    std::snprintf(line, sizeof line, "pipe_ignored=%d abort_kept=%d changed=%d survived_pipe=%d\n",
                  pipeIgnored ? 1 : 0, abortKept ? 1 : 0, changed, wroteIntoClosedPipe ? 1 : 0);
    say(line);
    return 0;
  }
  // The starting thread's own alternate stack stays through start and close.
  if (scenario == "host-stack") {
    stack_t stack{};
    stack.ss_sp = g_hostStack;
    stack.ss_size = sizeof g_hostStack;
    ::sigaltstack(&stack, nullptr);
    install(directory);
    const bool keptAtStart = signalStackOf() == g_hostStack;
    closeRecorder();
    const bool keptAtClose = signalStackOf() == g_hostStack;
    char line[64];
    std::snprintf(line, sizeof line, "kept_at_start=%d kept_at_close=%d\n", keptAtStart ? 1 : 0,
                  keptAtClose ? 1 : 0);
    say(line);
    return 0;
  }
  // Starts from two threads without stacks of their own, the first closed
  // from elsewhere: each gets a stack of its own, and the second gives its
  // back at its close.
  if (scenario == "starts-from-two-threads") {
    g_directory = directory;
    EarlyThread first;
    EarlyThread second;
    first.run([] {
      install(g_directory);
      g_stackOfA = signalStackOf();
    });
    closeRecorder();
    second.run([] {
      restartRecorder(g_directory);
      g_stackOfB = signalStackOf();
      closeRecorder();
      g_stackOfBAfterClose = signalStackOf();
    });
    char line[128];
    std::snprintf(line, sizeof line, "first=%d second=%d distinct=%d second_after_close=%d\n",
                  g_stackOfA != nullptr ? 1 : 0, g_stackOfB != nullptr ? 1 : 0,
                  g_stackOfA != g_stackOfB ? 1 : 0, g_stackOfBAfterClose != nullptr ? 1 : 0);
    say(line);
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
  } else if (scenario == "thread-blocks-parking") {
    startBlockingThread();
    startNamedThreads(1, false);
    rurere_child_fault_first();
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
