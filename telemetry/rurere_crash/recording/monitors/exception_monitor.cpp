/*
 * Turns a hardware fault into a crash event by moving the work from the faulting thread to a
 * handler thread started in advance. firstStage posts the fault in shared atomics and sleeps until
 * it is answered, then restores the previous action and hands the signal on. g_server decides
 * whose turn it is, and monitor_handle_exception delivers the event and switches this monitor off
 * on the way. Enabling starts the threads, installs the handlers and sets the flag last; disabling
 * leaves the threads for mach_exception_stop_threads. The remaining functions translate between
 * signals and exception types, codes and names.
 */
#include "telemetry/rurere_crash/recording/monitors/exception_monitor.h"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "platform/dispatch/library_thread.h"
#include "telemetry/rurere_crash/recording/monitors/monitor.h"
#include "telemetry/rurere_crash/recording/monitors/signal_hand_on.h"
#include "telemetry/rurere_crash/recording/tools/identifiers.h"
#include "telemetry/rurere_crash/recording/tools/logger.h"
#include "telemetry/rurere_crash/recording/tools/machine_context.h"
#include "telemetry/rurere_crash/recording/tools/stack_cursor.h"
#include "telemetry/rurere_crash/recording/tools/thread_suspension.h"

namespace {

constexpr const char* kThreadPrimary = "RurereCrash Exception Handler (Primary)";
constexpr const char* kThreadSecondary = "RurereCrash Exception Handler (Secondary)";
// The position in this array is also the slot in g_previousActions, so both must keep the same
// order.
constexpr int kExceptionSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
constexpr int kSignalCount = static_cast<int>(std::size(kExceptionSignals));

// Indexed directly by return code, so a name's position is its value: entry 1 is
// KERN_INVALID_ADDRESS, entry 2 KERN_PROTECTION_FAILURE. Inserting or dropping a name shifts every
// one after it.
const char* const kKernelReturnCodes[] = {
    "KERN_SUCCESS",
    "KERN_INVALID_ADDRESS",
    "KERN_PROTECTION_FAILURE",
    "KERN_NO_SPACE",
    "KERN_INVALID_ARGUMENT",
    "KERN_FAILURE",
    "KERN_RESOURCE_SHORTAGE",
    "KERN_NOT_RECEIVER",
    "KERN_NO_ACCESS",
    "KERN_MEMORY_FAILURE",
    "KERN_MEMORY_ERROR",
    "KERN_ALREADY_IN_SET",
    "KERN_NOT_IN_SET",
    "KERN_NAME_EXISTS",
    "KERN_ABORTED",
    "KERN_INVALID_NAME",
    "KERN_INVALID_TASK",
    "KERN_INVALID_RIGHT",
    "KERN_INVALID_VALUE",
    "KERN_UREFS_OVERFLOW",
    "KERN_INVALID_CAPABILITY",
    "KERN_RIGHT_EXISTS",
    "KERN_INVALID_HOST",
    "KERN_MEMORY_PRESENT",
    "KERN_MEMORY_DATA_MOVED",
    "KERN_MEMORY_RESTART_COPY",
    "KERN_INVALID_PROCESSOR_SET",
    "KERN_POLICY_LIMIT",
    "KERN_INVALID_POLICY",
    "KERN_INVALID_OBJECT",
    "KERN_ALREADY_WAITING",
    "KERN_DEFAULT_SET",
    "KERN_EXCEPTION_PROTECTED",
    "KERN_INVALID_LEDGER",
    "KERN_INVALID_MEMORY_CONTROL",
    "KERN_INVALID_SECURITY",
    "KERN_NOT_DEPRESSED",
    "KERN_TERMINATED",
    "KERN_LOCK_SET_DESTROYED",
    "KERN_LOCK_UNSTABLE",
    "KERN_LOCK_OWNED",
    "KERN_LOCK_OWNED_SELF",
    "KERN_SEMAPHORE_DESTROYED",
    "KERN_RPC_SERVER_TERMINATED",
    "KERN_RPC_TERMINATE_ORPHAN",
    "KERN_RPC_CONTINUE_ORPHAN",
    "KERN_NOT_SUPPORTED",
    "KERN_NODE_DOWN",
    "KERN_NOT_WAITING",
    "KERN_OPERATION_TIMED_OUT",
    "KERN_CODESIGN_ERROR",
};
// Names for the codes from 257 up, looked up by kernel_return_code_name.
const char* const kArmCodes[] = {"EXC_ARM_DA_ALIGN", "EXC_ARM_DA_DEBUG", "EXC_ARM_SP_ALIGN",
                                 "EXC_ARM_SWP", "EXC_ARM_PAC_FAIL"};

// --- Shared state of the first stage and the handler threads --------------

std::atomic<bool> g_isEnabled{false};
// Not atomic: it is used only when enabling and when stopping the threads. The disable that runs
// on a handler thread does not touch it.
bool g_threadsStarted = false;
char g_primaryEventID[37];
char g_secondaryEventID[37];
struct sigaction g_previousActions[kSignalCount];
std::atomic<rurerecrash_thread_t> g_primaryThread{0};
std::atomic<rurerecrash_thread_t> g_secondaryThread{0};
// In the order of creation, which puts the secondary thread in slot 0.
pthread_t g_threadHandles[2];

// The one fault being handed over. request: 0 none, 1 posted, 2 the threads
// are told to end. server: which handler thread takes the next request (0
// primary, 1 secondary, 2 none left, 3 the threads end). reply: set once the
// handler is done.
constexpr int kRequestEnd = 2;
constexpr int kServerEnd = 3;
std::atomic<int> g_request{0};
std::atomic<int> g_server{0};
std::atomic<int> g_reply{0};
std::atomic<int> g_firstStageBusy{0};
struct {
  rurerecrash_thread_t thread;
  siginfo_t info;
  // Points to the context the kernel saved for the faulting thread's handler, so it is valid only
  // while firstStage has not returned.
  const void* userContext;
} g_fault;

RurereCrash_MonitorContext g_monitorContext;
RurereCrashStackCursor g_stackCursor;
rurerecrash_thread_t g_suspendedThreads[RURERECRASH_MAX_SUSPENDED_THREADS];
// Filled together with g_suspendedThreads when the environment is suspended, and given back
// unchanged to resume the same threads.
int g_suspendedCount = 0;

// Returns once the word differs from `expected`. The kernel compares the word again before it
// sleeps, so a store and wake that come just before the call give EAGAIN instead of a lost
// wake-up. Any error other than EAGAIN or EINTR ends the wait with the word possibly unchanged.
void futexWait(std::atomic<int>* word, int expected) {
  while (word->load() == expected) {
    const long result = ::syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT_PRIVATE,
                                  expected, nullptr, nullptr, 0);
    if (result != 0 && errno != EINTR && errno != EAGAIN) return;
  }
}

void futexWakeAll(std::atomic<int>* word) {
  ::syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE_PRIVATE, 0x7fffffff, nullptr,
            nullptr, 0);
}

int signalIndex(int signal) {
  for (int index = 0; index < kSignalCount; ++index) {
    if (kExceptionSignals[index] == signal) return index;
  }
  return -1;
}

// Only SIGSEGV needs a closer look: SEGV_ACCERR (mapped, but not permitted) becomes code 2, other
// causes code 1. SIGBUS is always code 2, and the remaining signals carry their si_code through.
void exceptionForSignal(const siginfo_t& info, int* type, std::int64_t* code) {
  switch (info.si_signo) {
    case SIGSEGV:
      *type = EXC_BAD_ACCESS;
      *code = info.si_code == SEGV_ACCERR ? KERN_PROTECTION_FAILURE : KERN_INVALID_ADDRESS;
      return;
    case SIGBUS:
      *type = EXC_BAD_ACCESS;
      *code = KERN_PROTECTION_FAILURE;
      return;
    case SIGILL:
      *type = EXC_BAD_INSTRUCTION;
      *code = info.si_code;
      return;
    case SIGFPE:
      *type = EXC_ARITHMETIC;
      *code = info.si_code;
      return;
    case SIGTRAP:
      *type = EXC_BREAKPOINT;
      *code = info.si_code;
      return;
    default:
      *type = 0;
      *code = 0;
  }
}

// Puts a previous action back, unless another handler has been installed
// over ours since (it then owns the signal and has saved ours).
void restorePreviousAction(int index);

void restorePreviousActions() {
  for (int index = 0; index < kSignalCount; ++index) restorePreviousAction(index);
}

void handleException(bool isPrimary) {
  // Read once, because the notice below switches this monitor off on a recrash; the event must
  // still be recorded and the suspended threads resumed.
  const bool enabled = g_isEnabled;
  if (enabled) {
    // From here this thread writes: a fault of its own is the recrash.
    monitor_take_over_fatal_path();
    rurerecrashmc_suspendEnvironment(g_suspendedThreads, &g_suspendedCount);
    monitor_notify_fatal_exception_captured(true);
  }
  // What faults from here on goes straight to the previous handlers.
  if (isPrimary) {
    restorePreviousActions();
    // Gives the secondary thread the next turn already now, while this event is still to be
    // recorded.
    g_server = 1;
    futexWakeAll(&g_server);
  }
  if (enabled) {
    RurereCrashMachineContext machineContext;
    // Reads the registers of the faulting thread from its signal context, not from this handler
    // thread.
    rurerecrashmc_fill_context_from_thread_ucontext(g_fault.thread, g_fault.userContext,
                                                    &machineContext, true);
    stack_cursor_init_with_machine_context(&g_stackCursor, 100, &machineContext);
    int type = 0;
    std::int64_t code = 0;
    exceptionForSignal(g_fault.info, &type, &code);

    // The context is static, so fields left from an earlier event must be cleared before the ones
    // below are set.
    std::memset(&g_monitorContext, 0, sizeof g_monitorContext);
    g_monitorContext.crashType = RurereCrashMonitorTypeMachException;
    // The ids were made by startThreads, so none has to be generated during the crash.
    g_monitorContext.eventID = isPrimary ? g_primaryEventID : g_secondaryEventID;
    g_monitorContext.registersAreValid = true;
    g_monitorContext.offendingMachineContext = &machineContext;
    // For a bad access the address that was touched; for the other types the instruction that
    // raised the fault.
    g_monitorContext.faultAddress = type == EXC_BAD_ACCESS
                                        ? reinterpret_cast<std::uintptr_t>(g_fault.info.si_addr)
                                        : rurerecrashcpu_instructionAddress(&machineContext);
    g_monitorContext.mach.type = type;
    g_monitorContext.mach.code = code;
    g_monitorContext.mach.subcode =
        static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(g_fault.info.si_addr));
    // The signal the process will die of, as this system numbers it.
    g_monitorContext.signal.signum = g_fault.info.si_signo;
    g_monitorContext.signal.sigcode = g_fault.info.si_code;
    g_monitorContext.signal.userContext = g_fault.userContext;
    g_monitorContext.isStackOverflow = machineContext.isStackOverflow;
    // Overflowing into a guard page, which is mapped without access, arrives as SEGV_ACCERR and so
    // as code 2. It is reported as code 1 instead.
    if (g_monitorContext.isStackOverflow && code == KERN_PROTECTION_FAILURE) {
      g_monitorContext.mach.code = KERN_INVALID_ADDRESS;
    }
    g_monitorContext.stackCursor = &g_stackCursor;
    // Besides calling the event callback, this switches all monitors off, so this monitor's
    // setEnabled(false) runs here, on the handler thread.
    monitor_handle_exception(&g_monitorContext);
    rurerecrashmc_resumeEnvironment(g_suspendedThreads, g_suspendedCount);
    monitor_leave_fatal_path();
  }
  // Set even when the monitor was disabled in the meantime, since the faulting thread sleeps on
  // it. It comes last because that thread may then leave its handler, and g_fault.userContext dies
  // with it.
  g_reply = 1;
  futexWakeAll(&g_reply);
}

void* handlerThread(void* argument) {
  // Compares pointers, not text: startThreads passes the constant itself as the argument.
  const bool isPrimary = argument == kThreadPrimary;
  char shortName[16];
  // The kernel takes at most 15 characters and a terminator, and refuses longer names. Both names
  // therefore end up as "RurereCrash Exc".
  std::strncpy(shortName, static_cast<const char*>(argument), sizeof shortName - 1);
  shortName[sizeof shortName - 1] = '\0';
  ::pthread_setname_np(::pthread_self(), shortName);
  (isPrimary ? g_primaryThread : g_secondaryThread) = current_mach_thread();
  futexWakeAll(isPrimary ? &g_primaryThread : &g_secondaryThread);
  const int myTurn = isPrimary ? 0 : 1;
  for (;;) {
    // The turn is checked again after every wake-up, before a request is taken, so a thread told
    // to end does not wait for another fault.
    const int server = g_server.load();
    if (server == kServerEnd) return nullptr;
    if (server != myTurn) {
      futexWait(&g_server, server);
      continue;
    }
    int expected = 1;
    // The exchange from 1 to 0 claims the request, so one posted fault goes to one taker: a
    // handler thread, stopThreads, or firstStage withdrawing it.
    if (g_request.compare_exchange_strong(expected, 0)) break;
    futexWait(&g_request, 0);
  }
  // From here no handler thread is left to take a request; firstStage sees 2 and passes later
  // faults straight on.
  if (!isPrimary) g_server = 2;
  handleException(isPrimary);
  return nullptr;
}

// Runs on the faulting thread as the signal handler. Whatever happens to the report, the signal
// ends up at the previous action; only a signal outside kExceptionSignals returns early.
void firstStage(int signal, siginfo_t* info, void* userContext) {
  const int savedErrno = errno;
  const int index = signalIndex(signal);
  // Read before the wait, because the handler thread puts the previous actions back meanwhile and
  // a later check would give a different answer.
  const bool wasInstalled = signal_handler_installed(signal, firstStage);
  // A fault of a handler thread itself skips the hand-over: it would wait for an answer that only
  // it could give.
  if (g_isEnabled && g_server.load() < 2 && !mach_is_reserved_thread(current_mach_thread())) {
    // A thread held while another thread's fault was reported and handed
    // on writes nothing: its signal goes on to the restored handlers.
    if (monitor_enter_fatal_path() != monitor_fatal_path_waited) {
      int expectedIdle = 0;
      if (g_firstStageBusy.compare_exchange_strong(expectedIdle, 1)) {
        // These fields are not atomic. Storing g_request after them makes them visible to the
        // thread that claims the request.
        g_fault.thread = current_mach_thread();
        g_fault.info = *info;
        g_fault.userContext = userContext;
        // Must precede the request: cleared afterwards, it could wipe out an answer already given
        // and leave this thread asleep for good.
        g_reply = 0;
        g_request = 1;
        futexWakeAll(&g_request);
        // The threads may have been told to end since the check: a request
        // none of them took is withdrawn (else the one ending them answers).
        int posted = 1;
        // With g_server at 3, either this exchange turns 1 into 0 and there is nothing to wait
        // for, or it fails because another taker has the request and will set g_reply.
        if (g_server.load() != kServerEnd || !g_request.compare_exchange_strong(posted, 0)) {
          futexWait(&g_reply, 0);
        }
      }
    }
  }
  errno = savedErrno;
  if (index < 0) return;
  // Answered (or disabled): the signal goes on to the handlers before ours,
  // a fault as the processor raised it when it repeats on return.
  restorePreviousAction(index);
  signal_hand_on(signal, info, userContext, g_previousActions[index], wasInstalled);
  errno = savedErrno;
}

void restorePreviousAction(int index) {
  signal_restore_where_ours(kExceptionSignals[index], firstStage, g_previousActions[index]);
}

}  // namespace

// Only queries the installed action. This state can arise when code that had installed its handler
// over the first stage puts the first stage back after the monitor was disabled.
bool mach_exception_hands_on_to_default(int signal) {
  const int index = signalIndex(signal);
  if (index < 0 || g_isEnabled) return false;
  struct sigaction current {};
  if (::sigaction(signal, nullptr, &current) != 0) return false;
  // The flag is tested first because sa_handler and sa_sigaction may share storage; without
  // SA_SIGINFO the second is not meaningful.
  if ((current.sa_flags & SA_SIGINFO) == 0 || current.sa_sigaction != firstStage) return false;
  const struct sigaction& previous = g_previousActions[index];
  return (previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler == SIG_DFL;
}

// Leaves `action` untouched unless every condition holds. While the first stage is still installed
// it does its own hand-on, so nothing is replaced.
void mach_exception_resolve_previous_action(int signal, struct sigaction* action) {
  const int index = signalIndex(signal);
  if (index < 0 || g_isEnabled || (action->sa_flags & SA_SIGINFO) == 0 ||
      action->sa_sigaction != firstStage || signal_handler_installed(signal, firstStage)) {
    return;
  }
  *action = g_previousActions[index];
}

namespace {

void joinThreads(int count) {
  for (int index = 0; index < count; ++index) ::pthread_join(g_threadHandles[index], nullptr);
}

// Ends the handler threads unless a fault is being handled (the process then
// ends with it). A fault posted that neither took is answered: it goes on to
// the previous handlers.
void stopThreads() {
  int idle = 0;
  // Succeeds only while the turn is still the primary's. At 1 or 2 a fault has already been taken,
  // and the threads are left as they are.
  if (!g_server.compare_exchange_strong(idle, kServerEnd)) return;
  futexWakeAll(&g_server);
  int none = 0;
  // An exchange, not a store, so a request already posted as 1 is not overwritten. Both words need
  // a wake-up: the primary sleeps on g_request and the secondary on g_server.
  g_request.compare_exchange_strong(none, kRequestEnd);
  futexWakeAll(&g_request);
  joinThreads(2);
  int posted = 1;
  // After the joins no handler thread can claim the request any more, so one still at 1 is
  // answered here.
  if (g_request.compare_exchange_strong(posted, 0)) {
    g_reply = 1;
    futexWakeAll(&g_reply);
  }
  rurerecrashmc_set_reserved_threads(nullptr, 0);
  // Zero again, so that the next startThreads really waits for the new threads to announce
  // themselves.
  g_primaryThread = 0;
  g_secondaryThread = 0;
  g_threadsStarted = false;
}

// Returns true only when both threads run and have published their ids. If creating the second
// fails, the first is told to end and joined.
bool startThreads() {
  crash_event_id(g_primaryEventID);
  crash_event_id(g_secondaryEventID);
  // Reset before any thread exists; a leftover 3 in g_server would end the new threads at once.
  g_request = 0;
  g_server = 0;
  int started = 0;
  for (const char* name : {kThreadSecondary, kThreadPrimary}) {
    int error = 0;
    {
      const platform::LibraryThreadSignals blocked;  // inherited by the new thread
      error = ::pthread_create(&g_threadHandles[started], nullptr, handlerThread,
                               const_cast<char*>(name));
    }
    if (error != 0) {
      RURERECRASH_LOG_ERROR("pthread_create: %s", rurerecrash_strerror(error));
      // The one started ends at once.
      g_server = kServerEnd;
      futexWakeAll(&g_server);
      joinThreads(started);
      return false;
    }
    ++started;
  }
  // Both threads must be known before a fault can suspend the others.
  for (auto* thread : {&g_primaryThread, &g_secondaryThread}) {
    while (thread->load() == 0) {
      ::syscall(SYS_futex, reinterpret_cast<int*>(thread), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr,
                0);
    }
  }
  const rurerecrash_thread_t reserved[] = {g_primaryThread.load(), g_secondaryThread.load()};
  rurerecrashmc_set_reserved_threads(reserved, 2);
  return true;
}

bool installHandlers() {
  struct sigaction action {};
  // SA_ONSTACK lets the handler run after a stack overflow, when the thread's own stack has no
  // room; it takes effect on threads that have an alternate stack.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  ::sigemptyset(&action.sa_mask);
  action.sa_sigaction = firstStage;
  for (int index = 0; index < kSignalCount; ++index) {
    // Installing over itself would save firstStage as its own previous action, and the hand-on
    // would then lead back to it.
    if (signal_handler_installed(kExceptionSignals[index], firstStage)) continue;
    if (::sigaction(kExceptionSignals[index], &action, &g_previousActions[index]) != 0) {
      RURERECRASH_LOG_ERROR("sigaction: %s", rurerecrash_strerror(errno));
      // Undoes the signals before the failed one: a failure at index 2 restores 1, then 0.
      for (int back = index - 1; back >= 0; --back) restorePreviousAction(back);
      return false;
    }
  }
  return true;
}

// A failed enable returns with the flag still false, which callers see through isEnabled;
// applyMonitors then leaves the monitor out of the active set.
void setEnabled(bool isEnabled) {
  if (isEnabled == g_isEnabled) return;
  if (isEnabled) {
    if (!g_threadsStarted) {
      if (!startThreads()) return;
      g_threadsStarted = true;
    }
    // The first stage takes itself out after passing a fault on; an enable
    // puts it back.
    if (!installHandlers()) return;
    // Set last: a fault arriving between installation and this line is passed on unreported.
    g_isEnabled = true;
  } else {
    // Cleared before the handlers are removed, so a first stage entered from now on only hands on.
    // The threads are not joined here, because a handler thread runs this during a crash and
    // cannot join itself.
    g_isEnabled = false;
    // Put back where the first stage is still installed; where an action
    // installed since chains to it, the first stage passes the signal on.
    restorePreviousActions();
  }
}

bool isEnabled() {
  return g_isEnabled;
}

// Fills in the exception type for events of other monitors. This monitor's own events already
// carry theirs from handleException.
void addContextualInfoToEvent(RurereCrash_MonitorContext* eventContext) {
  if (eventContext->crashType == RurereCrashMonitorTypeMachException) return;
  if (eventContext->crashType == RurereCrashMonitorTypeSignal) {
    eventContext->mach.type = mach_exception_type_for_signal(eventContext->signal.signum);
  } else {
    // Language exceptions and other events without a hardware signal count as a plain crash.
    eventContext->mach.type = EXC_CRASH;
  }
}

}  // namespace

void mach_exception_stop_threads() {
  if (g_isEnabled || !g_threadsStarted) return;
  stopThreads();
}

const char* mach_exception_name(std::int64_t exceptionType) {
  switch (exceptionType) {
    case 1:
      return "EXC_BAD_ACCESS";
    case 2:
      return "EXC_BAD_INSTRUCTION";
    case 3:
      return "EXC_ARITHMETIC";
    case 4:
      return "EXC_EMULATION";
    case 5:
      return "EXC_SOFTWARE";
    case 6:
      return "EXC_BREAKPOINT";
    case 7:
      return "EXC_SYSCALL";
    case 8:
      return "EXC_MACH_SYSCALL";
    case 9:
      return "EXC_RPC_ALERT";
    case 10:
      return "EXC_CRASH";
    default:
      return nullptr;
  }
}

const char* kernel_return_code_name(std::int64_t returnCode) {
  if (returnCode >= 0 && returnCode < static_cast<std::int64_t>(std::size(kKernelReturnCodes))) {
    return kKernelReturnCodes[returnCode];
  }
  // Codes from 257 map to the second table: 257 gives EXC_ARM_DA_ALIGN, 259 EXC_ARM_SP_ALIGN, and
  // 262 is past the end and gives null.
  if (returnCode >= 257 && returnCode < 257 + static_cast<std::int64_t>(std::size(kArmCodes))) {
    return kArmCodes[returnCode - 257];
  }
  return nullptr;
}

// Not an exact inverse of exceptionForSignal: a SIGSEGV with SEGV_ACCERR becomes EXC_BAD_ACCESS
// with code 2, which gives SIGBUS here. Reports therefore take the signal number from the fault
// itself.
int mach_signal_for_exception(int exceptionType, std::int64_t code) {
  switch (exceptionType) {
    case EXC_BAD_ACCESS:
      return code == KERN_INVALID_ADDRESS ? SIGSEGV : SIGBUS;
    case EXC_BAD_INSTRUCTION:
      return SIGILL;
    case EXC_ARITHMETIC:
      return SIGFPE;
    case EXC_EMULATION:
      return 0;  // no emulator-trap signal on this system
    case EXC_SOFTWARE:
      // Here the code, not the type, selects the signal; an unlisted code gives 0.
      switch (code) {
        case 0x10000:
          return SIGSYS;
        case 0x10001:
          return SIGPIPE;
        case 0x10002:
          return SIGABRT;
        case 0x10003:
          return SIGKILL;
        default:
          return 0;
      }
    case EXC_BREAKPOINT:
      return SIGTRAP;
    default:
      return 0;
  }
}

// For SIGKILL, SIGSYS and SIGPIPE the result is the code that mach_signal_for_exception expects
// under EXC_SOFTWARE. SIGSYS gives 0x10000, for example, for which mach_exception_name returns
// null.
int mach_exception_type_for_signal(int signal) {
  switch (signal) {
    case SIGILL:
      return EXC_BAD_INSTRUCTION;
    case SIGTRAP:
      return EXC_BREAKPOINT;
    case SIGABRT:
      return EXC_CRASH;
    case SIGFPE:
      return EXC_ARITHMETIC;
    case SIGKILL:
      return 0x10003;
    case SIGBUS:
      return EXC_BAD_ACCESS;
    case SIGSEGV:
      return EXC_BAD_ACCESS;
    case SIGSYS:
      return 0x10000;
    case SIGPIPE:
      return 0x10001;
    default:
      return 0;
  }
}

bool mach_is_reserved_thread(rurerecrash_thread_t thread) {
  // The test for 0 matters while no threads run: both ids are then 0 and would match an unset
  // thread.
  return thread != 0 && (thread == g_primaryThread.load() || thread == g_secondaryThread.load());
}

const RurereCrashMonitorAPI* rurerecrashcm_machexception_getAPI() {
  static const RurereCrashMonitorAPI api = {setEnabled, isEnabled, addContextualInfoToEvent};
  return &api;
}
