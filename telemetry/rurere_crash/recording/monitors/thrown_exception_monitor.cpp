#include "telemetry/rurere_crash/recording/monitors/thrown_exception_monitor.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <typeinfo>

#include "telemetry/rurere_crash/recording/monitors/monitor.h"
#include "telemetry/rurere_crash/recording/tools/format.h"
#include "telemetry/rurere_crash/recording/tools/identifiers.h"
#include "telemetry/rurere_crash/recording/tools/logger.h"
#include "telemetry/rurere_crash/recording/tools/machine_context.h"
#include "telemetry/rurere_crash/recording/tools/stack_cursor.h"
#include "telemetry/rurere_crash/recording/tools/thread_suspension.h"

namespace {

constexpr int kDescriptionBufferSize = 1000;

std::atomic<bool> g_isEnabled{false};
std::atomic<bool> g_captureNextStackTrace{false};
std::terminate_handler g_originalTerminateHandler = nullptr;
char g_eventID[37];
RurereCrashStackCursor g_stackCursor;
RurereCrash_MonitorContext g_monitorContext;
rurerecrash_thread_t g_suspendedThreads[RURERECRASH_MAX_SUSPENDED_THREADS];
int g_suspendedCount = 0;

using ThrowFunction = void (*)(void*, std::type_info*, void (*)(void*));

constexpr int kMaxThrowFrames = 97;

// The last throw's stack of each thread: the terminate handler of an
// uncaught exception runs on the thread that threw it.
struct ThrowStack {
  std::uintptr_t addresses[kMaxThrowFrames];
  int count;
  // The thread's stack, [low, high); high is 0 until it has been read.
  std::uintptr_t low;
  std::uintptr_t high;
};
thread_local ThrowStack t_throwStack;

// Read once per thread, at its first throw (not in a signal handler: the
// main thread's bounds come from the process's memory map).
void learnStackBounds(ThrowStack* stack) {
  pthread_attr_t attributes;
  void* lowest = nullptr;
  std::size_t size = 0;
  if (::pthread_getattr_np(::pthread_self(), &attributes) == 0) {
    if (::pthread_attr_getstack(&attributes, &lowest, &size) != 0) lowest = nullptr;
    ::pthread_attr_destroy(&attributes);
  }
  stack->low = reinterpret_cast<std::uintptr_t>(lowest);
  // An unknown stack leaves an empty range: nothing is read.
  stack->high = lowest != nullptr ? stack->low + size : 1;
  if (lowest == nullptr) stack->low = 1;
}

// The frame-pointer chain from the given frame, reading only words inside
// the thread's own stack: a throw costs a few loads per frame, and a chain
// broken by code that uses the frame register for data ends the walk
// instead of leading outside the stack.
__attribute__((no_sanitize("address", "thread"), noinline)) void recordThrowStack(
    const void* frame) {
  ThrowStack& stack = t_throwStack;
  if (stack.high == 0) learnStackBounds(&stack);
  int count = 0;
  auto framePointer = reinterpret_cast<std::uintptr_t>(frame);
  while (count < kMaxThrowFrames) {
    if ((framePointer & 7) != 0 || framePointer < stack.low || framePointer > stack.high - 16) {
      break;
    }
    const auto* record = reinterpret_cast<const std::uintptr_t*>(framePointer);
    const std::uintptr_t previous = record[0];
    const std::uintptr_t returnAddress = record[1];
    if (returnAddress == 0) break;
    stack.addresses[count++] = returnAddress;
    if (previous <= framePointer) break;
    framePointer = previous;
  }
  stack.count = count;
}

ThrowFunction realThrow() {
  static const ThrowFunction function =
      reinterpret_cast<ThrowFunction>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  return function;
}

void describeCurrentException(char* description) {
  description[0] = '\0';
  try {
    throw;
  } catch (const std::exception& exception) {
    std::strncpy(description, exception.what(), kDescriptionBufferSize - 1);
    description[kDescriptionBufferSize - 1] = '\0';
  }
#define RURERE_DESCRIBE(TYPE, FORMAT)                                       \
  catch (TYPE value) {                                                      \
    rurerecrash_format(description, kDescriptionBufferSize, FORMAT, value); \
  }
  RURERE_DESCRIBE(char, "%d")
  RURERE_DESCRIBE(short, "%d")
  RURERE_DESCRIBE(int, "%d")
  RURERE_DESCRIBE(long, "%ld")
  RURERE_DESCRIBE(long long, "%lld")
  RURERE_DESCRIBE(unsigned char, "%u")
  RURERE_DESCRIBE(unsigned short, "%u")
  RURERE_DESCRIBE(unsigned int, "%u")
  RURERE_DESCRIBE(unsigned long, "%lu")
  RURERE_DESCRIBE(unsigned long long, "%llu")
  RURERE_DESCRIBE(float, "%f")
  RURERE_DESCRIBE(double, "%f")
  RURERE_DESCRIBE(long double, "%Lf")
  RURERE_DESCRIBE(const char*, "%s")
#undef RURERE_DESCRIBE
  catch (...) {
  }
}

void callPreviousTerminateHandler() {
  if (g_originalTerminateHandler != nullptr) g_originalTerminateHandler();
  std::abort();
}

[[noreturn]] void terminateHandler() {
  // Still reached after close through a handler the host set over ours and
  // chains to: it then only passes on.
  if (!g_isEnabled) callPreviousTerminateHandler();
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) {
    // Nothing was thrown: nothing to report.
    callPreviousTerminateHandler();
  }
  // Only the first thread to crash reports; another one waits for it.
  if (monitor_enter_fatal_path() != monitor_fatal_path_owner) callPreviousTerminateHandler();
  rurerecrashmc_suspendEnvironment(g_suspendedThreads, &g_suspendedCount);
  const char* name = type->name();
  if (std::strcmp(name, "NSException") == 0) {
    rurerecrashmc_resumeEnvironment(g_suspendedThreads, g_suspendedCount);
    monitor_leave_fatal_path();
    callPreviousTerminateHandler();
  }
  monitor_notify_fatal_exception_captured(false);
  std::memset(&g_monitorContext, 0, sizeof g_monitorContext);
  // Throws made while describing must not replace the thrower's stack.
  g_captureNextStackTrace = false;
  char description[kDescriptionBufferSize];
  describeCurrentException(description);
  g_captureNextStackTrace = g_isEnabled.load();

  RurereCrashMachineContext machineContext;
  rurerecrashmc_fill_context_for_thread(current_mach_thread(), &machineContext, true);
  g_monitorContext.crashType = RurereCrashMonitorTypeCPPException;
  g_monitorContext.eventID = g_eventID;
  g_monitorContext.registersAreValid = false;
  g_monitorContext.offendingMachineContext = &machineContext;
  g_monitorContext.exceptionName = name;
  g_monitorContext.CPPException.name = name;
  g_monitorContext.crashReason = description[0] != '\0' ? description : nullptr;
  stack_cursor_init_with_backtrace(&g_stackCursor, t_throwStack.addresses, t_throwStack.count, 0);
  g_monitorContext.stackCursor = &g_stackCursor;
  monitor_handle_exception(&g_monitorContext);

  rurerecrashmc_resumeEnvironment(g_suspendedThreads, g_suspendedCount);
  monitor_leave_fatal_path();
  callPreviousTerminateHandler();
  std::abort();
}

void setEnabled(bool isEnabled) {
  if (isEnabled == g_isEnabled) return;
  g_isEnabled = isEnabled;
  if (isEnabled) {
    crash_event_id(g_eventID);
    g_originalTerminateHandler = std::set_terminate(terminateHandler);
  } else if (std::get_terminate() == terminateHandler) {
    // A handler the host set after ours is its own to keep.
    std::set_terminate(g_originalTerminateHandler);
  }
  g_captureNextStackTrace = isEnabled;
}

bool isEnabled() {
  return g_isEnabled;
}

}  // namespace

namespace __cxxabiv1 {

// Every throw of the process comes here first (the executable's definition
// wins over the runtime's); the runtime's entry is found once and kept.
extern "C" void __cxa_throw(void* thrownException, std::type_info* typeInfo,
                            void(_GLIBCXX_CDTOR_CALLABI* destructor)(void*)) {
  if (g_captureNextStackTrace.load(std::memory_order_relaxed)) {
    recordThrowStack(__builtin_frame_address(0));
  }
  const ThrowFunction next = realThrow();
  if (next != nullptr) next(thrownException, typeInfo, destructor);
  __builtin_trap();
}

}  // namespace __cxxabiv1

RurereCrashStackCursor* rurerecrashcm_cppexception_throwerStack() {
  // The calling thread's last throw: an exception handed on from an event
  // handler was thrown on the thread that hands it on.
  if (!g_isEnabled || t_throwStack.count == 0) return nullptr;
  stack_cursor_init_with_backtrace(&g_stackCursor, t_throwStack.addresses, t_throwStack.count, 0);
  return &g_stackCursor;
}

const RurereCrashMonitorAPI* rurerecrashcm_cppexception_getAPI() {
  static const RurereCrashMonitorAPI api = {setEnabled, isEnabled, nullptr};
  return &api;
}
