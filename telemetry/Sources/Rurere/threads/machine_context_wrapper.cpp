/*
 * Adapts the wrapper interface to the crash recorder's C-style context functions, the thread name
 * cache and the process ID. It holds no state, and the thread count and threads by index both come
 * from the context the caller passes in.
 */
#include "telemetry/Sources/Rurere/threads/machine_context_wrapper.h"

#include <unistd.h>

#include "telemetry/Sources/Rurere/threads/thread_name_cache.h"

namespace rurere {

void RurereCrashDefaultMachineContextWrapper::fillContextForCurrentThread(
    RurereCrashMachineContext* context) {
  rurerecrashmc_fill_context_for_thread(current_mach_thread(), context, true);
}

int RurereCrashDefaultMachineContextWrapper::getThreadCount(
    const RurereCrashMachineContext* context) {
  return rurerecrashmc_thread_count(context);
}

rurerecrash_thread_t RurereCrashDefaultMachineContextWrapper::getThread(
    const RurereCrashMachineContext* context, int index) {
  return rurerecrashmc_thread_at_index(context, index);
}

bool RurereCrashDefaultMachineContextWrapper::getThreadName(rurerecrash_thread_t thread,
                                                            char* buffer, std::size_t bufLength) {
  return RurereThreadNameCache::shared().name(thread, buffer, bufLength);
}

bool RurereCrashDefaultMachineContextWrapper::isMainThread(rurerecrash_thread_t thread) {
  // On Linux the main thread's ID equals the process ID, so no lookup is needed.
  return thread == ::getpid();
}

}  // namespace rurere
