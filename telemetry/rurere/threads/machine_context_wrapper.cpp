#include "telemetry/rurere/threads/machine_context_wrapper.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "telemetry/rurere/threads/thread_name_cache.h"

namespace rurere {
namespace {

// The process id, asked of the kernel once per process rather than once per
// listed thread (a system call each); a forked child asks again.
std::atomic<pid_t> cachedProcessId{0};

// Registered while the program loads: a handler registered by another thread
// during a fork would not run in that child, which would keep the parent's id.
[[maybe_unused]] const int forkHandled =
    ::pthread_atfork(nullptr, nullptr, [] { cachedProcessId.store(0, std::memory_order_relaxed); });

pid_t processId() {
  pid_t pid = cachedProcessId.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = ::getpid();
    cachedProcessId.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

}  // namespace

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
  return thread == processId();
}

}  // namespace rurere
