#include "telemetry/rurere_crash/recording/monitors/ns_exception_monitor.h"

#include <cxxabi.h>

#include <atomic>
#include <cstring>
#include <typeinfo>

#include "telemetry/rurere_crash/recording/monitors/monitor.h"
#include "telemetry/rurere_crash/recording/monitors/thrown_exception_monitor.h"
#include "telemetry/rurere_crash/recording/tools/format.h"
#include "telemetry/rurere_crash/recording/tools/identifiers.h"
#include "telemetry/rurere_crash/recording/tools/machine_context.h"
#include "telemetry/rurere_crash/recording/tools/stack_cursor.h"
#include "telemetry/rurere_crash/recording/tools/thread_suspension.h"

namespace {

constexpr int kDescriptionBufferSize = 1000;

std::atomic<bool> g_isEnabled{false};
std::atomic<RurereCrashUncaughtExceptionHandler> g_handler{nullptr};
RurereCrashUncaughtExceptionHandler g_previousHandler = nullptr;
RurereCrash_MonitorContext g_monitorContext;
RurereCrashStackCursor g_ownCursor;
rurerecrash_thread_t g_suspendedThreads[RURERECRASH_MAX_SUSPENDED_THREADS];
int g_suspendedCount = 0;

// Called inside a catch block: the description of the exception being
// handled, as the thrown-exception monitor describes one.
void describeCurrentException(char* description) {
  description[0] = '\0';
  try {
    throw;
  } catch (const std::exception& exception) {
    std::strncpy(description, exception.what(), kDescriptionBufferSize - 1);
    description[kDescriptionBufferSize - 1] = '\0';
  } catch (const char* text) {
    rurerecrash_format(description, kDescriptionBufferSize, "%s", text);
  } catch (int value) {
    rurerecrash_format(description, kDescriptionBufferSize, "%d", value);
  } catch (long value) {
    rurerecrash_format(description, kDescriptionBufferSize, "%ld", value);
  } catch (...) {
  }
}

void handleException(const std::exception_ptr& exception) {
  if (!g_isEnabled || !exception) return;
  const RurereCrashUncaughtExceptionHandler previous = g_previousHandler;
  // The fatal path has one owner, as for faults and thrown exceptions: a
  // thread that faults while this one reports waits for it, and this one
  // waits while another thread's crash is reported, then hands its
  // exception on unreported.
  const MonitorFatalPathRole role = monitor_enter_fatal_path();
  if (role == monitor_fatal_path_waited) {
    if (previous != nullptr) previous(exception);
    return;
  }
  // Reached from the owner's own handling: the owner stopped the threads
  // and lets them go.
  const bool isRecrash = role == monitor_fatal_path_recrash;
  if (!isRecrash) rurerecrashmc_suspendEnvironment(g_suspendedThreads, &g_suspendedCount);
  monitor_notify_fatal_exception_captured(false);
  char description[kDescriptionBufferSize];
  const char* name = nullptr;
  try {
    std::rethrow_exception(exception);
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    name = type != nullptr ? type->name() : nullptr;
    describeCurrentException(description);
  }
  char eventID[37];
  crash_event_id(eventID);
  RurereCrashMachineContext machineContext;
  rurerecrashmc_fill_context_for_thread(current_mach_thread(), &machineContext, true);
  // The thrower's stack when the thrown-exception monitor kept it; else
  // where the exception was caught, which still names the event handler's
  // caller.
  RurereCrashStackCursor* cursor = rurerecrashcm_cppexception_throwerStack();
  if (cursor == nullptr) {
    stack_cursor_init_self_thread(&g_ownCursor, 0);
    cursor = &g_ownCursor;
  }
  std::memset(&g_monitorContext, 0, sizeof g_monitorContext);
  g_monitorContext.crashType = RurereCrashMonitorTypeNSException;
  g_monitorContext.eventID = eventID;
  g_monitorContext.offendingMachineContext = &machineContext;
  g_monitorContext.registersAreValid = false;
  g_monitorContext.NSException.name = name;
  g_monitorContext.exceptionName = name;
  g_monitorContext.crashReason = description[0] != '\0' ? description : nullptr;
  g_monitorContext.stackCursor = cursor;
  monitor_handle_exception(&g_monitorContext);
  // The application ends the process next (it lets the exception go on);
  // the other threads resume so that a handler after this one can run, and
  // a thread that faulted meanwhile meets the restored handlers.
  if (!isRecrash) {
    rurerecrashmc_resumeEnvironment(g_suspendedThreads, g_suspendedCount);
    monitor_leave_fatal_path();
  }
  if (previous != nullptr) previous(exception);
}

void setEnabled(bool isEnabled) {
  if (isEnabled == g_isEnabled) return;
  g_isEnabled = isEnabled;
  if (isEnabled) {
    g_previousHandler = g_handler.exchange(handleException);
  } else {
    g_handler = g_previousHandler;
  }
}

bool isEnabled() {
  return g_isEnabled;
}

}  // namespace

RurereCrashUncaughtExceptionHandler rurerecrash_uncaught_exception_handler() {
  return g_handler.load();
}

void rurerecrash_set_uncaught_exception_handler(RurereCrashUncaughtExceptionHandler handler) {
  g_handler = handler;
}

const RurereCrashMonitorAPI* rurerecrashcm_nsexception_getAPI() {
  static const RurereCrashMonitorAPI api = {setEnabled, isEnabled, nullptr};
  return &api;
}
