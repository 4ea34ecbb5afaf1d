#include "telemetry/rurere_crash/recording/monitors/signal_monitor.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "telemetry/rurere_crash/recording/monitors/exception_monitor.h"
#include "telemetry/rurere_crash/recording/monitors/monitor.h"
#include "telemetry/rurere_crash/recording/monitors/signal_hand_on.h"
#include "telemetry/rurere_crash/recording/monitors/signal_info.h"
#include "telemetry/rurere_crash/recording/tools/format.h"
#include "telemetry/rurere_crash/recording/tools/identifiers.h"
#include "telemetry/rurere_crash/recording/tools/logger.h"
#include "telemetry/rurere_crash/recording/tools/machine_context.h"
#include "telemetry/rurere_crash/recording/tools/stack_cursor.h"
#include "telemetry/rurere_crash/recording/tools/thread_suspension.h"

namespace {

constexpr int kMaxFatalSignals = 16;

// Read by every thread that takes a fatal signal while the owner of the
// fatal path may be disabling the monitor.
std::atomic<bool> g_isEnabled{false};
char g_eventID[37];
struct sigaction g_previousSignalHandlers[kMaxFatalSignals];
int g_installedCount = 0;

// One record per nesting level: a fault of the owner while its report is
// written must not overwrite what the interrupted writer still reads.
RurereCrash_MonitorContext g_monitorContexts[2];
RurereCrashStackCursor g_stackCursors[2];
rurerecrash_thread_t g_suspendedThreads[RURERECRASH_MAX_SUSPENDED_THREADS];
int g_suspendedCount = 0;

int signalIndex(int sigNum) {
  const int* signals = fatal_signals();
  for (int index = 0; index < fatal_signals_count(); ++index) {
    if (signals[index] == sigNum) return index;
  }
  return -1;
}

// Whether handing the signal on ends the process without running any code
// of the process that could need another thread: the default action (every
// fatal signal's default action terminates), or the disabled exception
// monitor's first stage in front of it.
bool handOnEndsProcess(int sigNum) {
  struct sigaction current {};
  if (::sigaction(sigNum, nullptr, &current) != 0) return false;
  const bool isDefault = (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
  if (!isDefault && !mach_exception_hands_on_to_default(sigNum)) return false;
  return signalIndex(sigNum) >= 0;
}

void handleSignal(int sigNum, siginfo_t* signalInfo, void* userContext) {
  const int savedErrno = errno;
  const bool wasInstalled = signal_handler_installed(sigNum, handleSignal);
  // Parked threads that the hand-on ends where they wait: waking them
  // first would only make each run and block once more before it dies.
  bool leftParked = false;
  if (g_isEnabled) {
    const MonitorFatalPathRole role = monitor_enter_fatal_path();
    // A thread held while another thread's crash was reported and handed on
    // writes nothing: its signal goes on to the restored handlers below.
    if (role != monitor_fatal_path_waited) {
      const bool isRecrash = role == monitor_fatal_path_recrash;
      const int slot = isRecrash ? 1 : 0;
      if (!isRecrash) rurerecrashmc_suspendEnvironment(g_suspendedThreads, &g_suspendedCount);
      monitor_notify_fatal_exception_captured(false);

      RurereCrashMachineContext machineContext;
      rurerecrashmc_fill_context_from_signal(userContext, &machineContext);
      RurereCrashStackCursor* cursor = &g_stackCursors[slot];
      stack_cursor_init_with_machine_context(cursor, 100, &machineContext);

      RurereCrash_MonitorContext* crashContext = &g_monitorContexts[slot];
      std::memset(crashContext, 0, sizeof *crashContext);
      crashContext->crashType = RurereCrashMonitorTypeSignal;
      crashContext->eventID = g_eventID;
      crashContext->registersAreValid = true;
      crashContext->offendingMachineContext = &machineContext;
      crashContext->faultAddress = reinterpret_cast<std::uintptr_t>(signalInfo->si_addr);
      crashContext->signal.userContext = userContext;
      crashContext->signal.signum = signalInfo->si_signo;
      crashContext->signal.sigcode = signalInfo->si_code;
      crashContext->stackCursor = cursor;
      crashContext->isStackOverflow = machineContext.isStackOverflow;
      monitor_handle_exception(crashContext);

      if (!isRecrash) {
        // A previous handler runs in this process, and may need the other
        // threads (a lock one of them holds): they run again before it.
        if (handOnEndsProcess(sigNum)) {
          leftParked = true;
        } else {
          rurerecrashmc_resumeEnvironment(g_suspendedThreads, g_suspendedCount);
        }
        monitor_leave_fatal_path();
      }
    }
  }
  errno = savedErrno;
  // The registry has put the previous handlers back where ours was still
  // installed: they, or the default action, see the signal now, a fault as
  // the processor raised it when it repeats on return.
  const int index = signalIndex(sigNum);
  if (index < 0) return;
  struct sigaction previous = g_previousSignalHandlers[index];
  mach_exception_resolve_previous_action(sigNum, &previous);
  signal_hand_on(sigNum, signalInfo, userContext, previous, wasInstalled);
  // A fault repeats into the default action as this returns. Still running
  // after a signal that was sent (it is blocked, say): nobody may stay
  // parked.
  if (leftParked && !signal_repeats_on_return(*signalInfo)) {
    rurerecrashmc_resumeEnvironment(g_suspendedThreads, g_suspendedCount);
    errno = savedErrno;
  }
}

// Only where ours is still installed: an action the host installed since
// stays.
void restoreHandlers(int count) {
  const int* signals = fatal_signals();
  for (int index = count - 1; index >= 0; --index) {
    signal_restore_where_ours(signals[index], handleSignal, g_previousSignalHandlers[index]);
  }
}

bool installSignalHandler() {
  crash_event_id(g_eventID);
  const int* signals = fatal_signals();
  const int count = fatal_signals_count();
  struct sigaction action {};
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER | SA_RESTART;
  ::sigemptyset(&action.sa_mask);
  action.sa_sigaction = handleSignal;
  for (int index = 0; index < count; ++index) {
    if (::sigaction(signals[index], &action, &g_previousSignalHandlers[index]) != 0) {
      const int error = errno;
      const char* name = signal_name(signals[index]);
      char number[16];
      if (name == nullptr) {
        rurerecrash_format(number, sizeof number, "%d", signals[index]);
        name = number;
      }
      RURERECRASH_LOG_ERROR("sigaction (%s): %s", name, rurerecrash_strerror(error));
      restoreHandlers(index);
      g_installedCount = 0;
      return false;
    }
    // An ignored signal stays ignored.
    if (g_previousSignalHandlers[index].sa_handler == SIG_IGN) {
      ::sigaction(signals[index], &g_previousSignalHandlers[index], nullptr);
    }
  }
  g_installedCount = count;
  return true;
}

void uninstallSignalHandler() {
  restoreHandlers(g_installedCount);
  g_installedCount = 0;
}

void setEnabled(bool isEnabled) {
  if (isEnabled == g_isEnabled) return;
  g_isEnabled = isEnabled;
  if (isEnabled) {
    // A half-failed install keeps the flag, as the other monitors expect,
    // with the signals installed so far put back.
    installSignalHandler();
  } else {
    uninstallSignalHandler();
  }
}

bool isEnabled() {
  return g_isEnabled;
}

void addContextualInfoToEvent(RurereCrash_MonitorContext* eventContext) {
  if (eventContext->crashType != RurereCrashMonitorTypeSignal &&
      eventContext->crashType != RurereCrashMonitorTypeMachException) {
    eventContext->signal.signum = SIGABRT;
  }
}

}  // namespace

const RurereCrashMonitorAPI* rurerecrashcm_signal_getAPI() {
  static const RurereCrashMonitorAPI api = {setEnabled, isEnabled, addContextualInfoToEvent};
  return &api;
}
