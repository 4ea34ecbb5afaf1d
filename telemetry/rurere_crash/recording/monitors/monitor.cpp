#include "telemetry/rurere_crash/recording/monitors/monitor.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <iterator>

#include "telemetry/rurere_crash/recording/monitors/app_state_monitor.h"
#include "telemetry/rurere_crash/recording/monitors/exception_monitor.h"
#include "telemetry/rurere_crash/recording/monitors/ns_exception_monitor.h"
#include "telemetry/rurere_crash/recording/monitors/signal_monitor.h"
#include "telemetry/rurere_crash/recording/monitors/thrown_exception_monitor.h"
#include "telemetry/rurere_crash/recording/tools/debug.h"
#include "telemetry/rurere_crash/recording/tools/eh_frame_lookup.h"
#include "telemetry/rurere_crash/recording/tools/thread_signal_stack.h"

namespace {

struct MonitorEntry {
  RurereCrashMonitorType type;
  const RurereCrashMonitorAPI* (*getAPI)();
};

// Walked in this order everywhere: the exception stage before signals, the
// language runtimes next, the app state last so it sees every event.
constexpr MonitorEntry kMonitors[] = {
    {RurereCrashMonitorTypeMachException, rurerecrashcm_machexception_getAPI},
    {RurereCrashMonitorTypeSignal, rurerecrashcm_signal_getAPI},
    {RurereCrashMonitorTypeNSException, rurerecrashcm_nsexception_getAPI},
    {RurereCrashMonitorTypeCPPException, rurerecrashcm_cppexception_getAPI},
    {RurereCrashMonitorTypeApplicationState, rurerecrashcm_appstate_getAPI},
};

RurereCrashMonitorEventCallback g_onExceptionEvent = nullptr;
RurereCrashMonitorType g_activeMonitors = RurereCrashMonitorTypeNone;
bool g_requiresAsyncSafety = false;
bool g_handlingFatalException = false;
bool g_crashedDuringExceptionHandling = false;

// The thread id of the fatal path's owner (0: free), and how many times an
// owner has left it: a held thread waits for the count to move, so an owner
// that left before the thread looked, or leaves while it looks, never holds
// it for good.
std::atomic<int> g_fatalPathOwner{0};
std::atomic<int> g_fatalPathLeaves{0};
// How long a held thread gives the owner's hand-on to end the process
// before it returns to its own fault (which then meets the restored
// handlers).
constexpr long kWaitAfterOwnerSeconds = 5;

int currentThreadID() {
  return static_cast<int>(::syscall(SYS_gettid));
}

void waitForOwnerToLeave(int leavesBefore) {
  for (int leaves = g_fatalPathLeaves.load(); leaves == leavesBefore;
       leaves = g_fatalPathLeaves.load()) {
    ::syscall(SYS_futex, reinterpret_cast<int*>(&g_fatalPathLeaves), FUTEX_WAIT_PRIVATE, leaves,
              nullptr, nullptr, 0);
  }
  timespec left{kWaitAfterOwnerSeconds, 0};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void setMonitorEnabled(const MonitorEntry& entry, bool enabled) {
  const RurereCrashMonitorAPI* api = entry.getAPI();
  if (api != nullptr && api->setEnabled != nullptr) api->setEnabled(enabled);
}

bool isMonitorEnabled(const MonitorEntry& entry) {
  const RurereCrashMonitorAPI* api = entry.getAPI();
  return api != nullptr && api->isEnabled != nullptr && api->isEnabled();
}

// The signal monitor's handlers are installed over the exception stage's:
// switched off in the reverse order, each puts back what lay under it, down
// to what the host had.
void applyMonitors(RurereCrashMonitorType monitorTypes) {
  for (auto entry = std::rbegin(kMonitors); entry != std::rend(kMonitors); ++entry) {
    if ((monitorTypes & entry->type) == 0) setMonitorEnabled(*entry, false);
  }
  RurereCrashMonitorType active = RurereCrashMonitorTypeNone;
  for (const MonitorEntry& entry : kMonitors) {
    if ((monitorTypes & entry.type) != 0) setMonitorEnabled(entry, true);
    if (isMonitorEnabled(entry)) active |= entry.type;
  }
  g_activeMonitors = active;
  // The thread that enables the fault handlers gets a stack for them unless
  // it has one; it gives back only a stack it got here.
  constexpr RurereCrashMonitorType kFaultMonitors =
      RurereCrashMonitorTypeMachException | RurereCrashMonitorTypeSignal;
  if ((active & kFaultMonitors) != 0) {
    rurerecrash_provide_signal_stack();
  } else {
    rurerecrash_withdraw_signal_stack();
  }
}

// A crash inside crash handling switches every monitor off at once, so that
// a further fault meets the platform's handlers; all but the app state's,
// which installs no handler and has yet to mark the crash: the first
// handling may have failed before it got there, and a run that leaves a
// report is a crashed run for the next start.
void disableMonitorsForRecrash() {
  RurereCrashMonitorType keep = RurereCrashMonitorTypeNone;
  for (const MonitorEntry& entry : kMonitors) {
    if (entry.type == RurereCrashMonitorTypeApplicationState && isMonitorEnabled(entry)) {
      keep = entry.type;
    }
  }
  applyMonitors(keep);
}

}  // namespace

MonitorFatalPathRole monitor_enter_fatal_path() {
  // The walks of the report trust nothing kept from live walks: it was
  // checked for them, not for memory a fault may have damaged.
  eh_frame_read_afresh();
  const int self = currentThreadID();
  // Read before the owner is: an owner that leaves in between moves it.
  const int leavesBefore = g_fatalPathLeaves.load();
  int expected = 0;
  if (g_fatalPathOwner.compare_exchange_strong(expected, self)) return monitor_fatal_path_owner;
  if (expected == self) return monitor_fatal_path_recrash;
  const int savedErrno = errno;
  waitForOwnerToLeave(leavesBefore);
  errno = savedErrno;
  return monitor_fatal_path_waited;
}

void monitor_take_over_fatal_path() {
  g_fatalPathOwner.store(currentThreadID());
}

void monitor_leave_fatal_path() {
  // A process that goes on after the event was handed on (a previous
  // handler mended the fault) reports its next crash as a crash of its own,
  // once the monitors are enabled again.
  g_handlingFatalException = false;
  g_crashedDuringExceptionHandling = false;
  g_fatalPathOwner.store(0);
  g_fatalPathLeaves.fetch_add(1);
  ::syscall(SYS_futex, reinterpret_cast<int*>(&g_fatalPathLeaves), FUTEX_WAKE_PRIVATE, 0x7fffffff,
            nullptr, nullptr, 0);
}

void monitor_set_event_callback(RurereCrashMonitorEventCallback onEvent) {
  g_onExceptionEvent = onEvent;
}

RurereCrashMonitorEventCallback monitor_event_callback() {
  return g_onExceptionEvent;
}

void monitor_set_active_monitors(RurereCrashMonitorType monitorTypes) {
  if ((monitorTypes & RurereCrashMonitorTypeDebuggerUnsafe) != 0 &&
      rurerecrashdebug_isBeingTraced()) {
    monitorTypes &= RurereCrashMonitorTypeDebuggerSafe;
  }
  if (g_requiresAsyncSafety && (monitorTypes & RurereCrashMonitorTypeAsyncUnsafe) != 0) {
    monitorTypes &= RurereCrashMonitorTypeAsyncSafe;
  }
  applyMonitors(monitorTypes);
}

RurereCrashMonitorType monitor_active_monitors() {
  return g_activeMonitors;
}

bool monitor_notify_fatal_exception_captured(bool isAsyncSafeEnvironment) {
  if (isAsyncSafeEnvironment) g_requiresAsyncSafety = true;
  if (g_handlingFatalException) g_crashedDuringExceptionHandling = true;
  g_handlingFatalException = true;
  if (g_crashedDuringExceptionHandling) disableMonitorsForRecrash();
  return g_crashedDuringExceptionHandling;
}

void monitor_handle_exception(RurereCrash_MonitorContext* context) {
  context->requiresAsyncSafety = g_requiresAsyncSafety;
  if (g_crashedDuringExceptionHandling) context->crashedDuringCrashHandling = true;
  for (const MonitorEntry& entry : kMonitors) {
    const RurereCrashMonitorAPI* api = entry.getAPI();
    if (api != nullptr && api->isEnabled != nullptr && api->isEnabled() &&
        api->addContextualInfoToEvent != nullptr) {
      api->addContextualInfoToEvent(context);
    }
  }
  if (g_onExceptionEvent != nullptr) g_onExceptionEvent(context);
  // After a recrash only the app state is still on; it goes too.
  if (g_handlingFatalException) monitor_set_active_monitors(RurereCrashMonitorTypeNone);
}

const char* monitor_type_name(RurereCrashMonitorType type) {
  switch (type) {
    case RurereCrashMonitorTypeMachException:
      return "MachException";
    case RurereCrashMonitorTypeSignal:
      return "Signal";
    case RurereCrashMonitorTypeCPPException:
      return "CPPException";
    case RurereCrashMonitorTypeNSException:
      return "NSException";
    case RurereCrashMonitorTypeSystem:
      return "System";
    case RurereCrashMonitorTypeApplicationState:
      return "ApplicationState";
    default:
      return nullptr;
  }
}
