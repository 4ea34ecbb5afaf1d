#include "telemetry/rurere_crash/recording/tools/thread_signal_stack.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <new>

namespace {

using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<bool> g_enabled{false};
std::atomic<CreateFunction> g_nextCreate{nullptr};

// The mapping this thread installed (null when the thread has none of ours).
thread_local void* t_mapping = nullptr;
thread_local std::size_t t_mappingSize = 0;

CreateFunction nextCreate() {
  CreateFunction next = g_nextCreate.load(std::memory_order_acquire);
  if (next == nullptr) {
    // A sanitizer's runtime wraps pthread_create to learn of every thread.
    // Linked into the executable (clang's static runtimes), its wrapper lies
    // before us and the next definition is libc's: the sanitizer would then
    // never see the thread, its stack or its thread-local data. Its wrapper
    // is called by name where there is one.
    next = reinterpret_cast<CreateFunction>(::dlsym(RTLD_DEFAULT, "__interceptor_pthread_create"));
    if (next == nullptr) {
      next = reinterpret_cast<CreateFunction>(::dlsym(RTLD_NEXT, "pthread_create"));
    }
    g_nextCreate.store(next, std::memory_order_release);
  }
  return next;
}

std::size_t pageSize() {
  const long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

// The signal frame and a parking thread's handler fit in the top pages of
// the stack. Mapping them now, while the thread starts, spares a crash the
// page faults of every thread it stops (the frame alone, with the vector
// registers, nearly fills a page).
constexpr std::size_t kPrefaultedBytes = 8192;

void prefaultTop(char* stackLow, std::size_t stackSize) {
  const std::size_t page = pageSize();
  const std::size_t bytes = kPrefaultedBytes < stackSize ? kPrefaultedBytes : stackSize;
  char* const start = stackLow + stackSize - bytes;
#ifdef MADV_POPULATE_WRITE
  if (::madvise(start, bytes, MADV_POPULATE_WRITE) == 0) return;
#endif
  for (std::size_t offset = 0; offset < bytes; offset += page) {
    *static_cast<volatile char*>(start + offset) = 0;
  }
}

struct StartRecord {
  void* (*start)(void*);
  void* argument;
};

// Ends this thread's stack on every way out of the thread: return,
// pthread_exit and cancellation all unwind through it.
class ThreadSignalStackScope final {
 public:
  ThreadSignalStackScope() : owned_(rurerecrash_adopt_thread_signal_stack()) {}
  ~ThreadSignalStackScope() {
    if (owned_) rurerecrash_release_thread_signal_stack();
  }
  ThreadSignalStackScope(const ThreadSignalStackScope&) = delete;
  ThreadSignalStackScope& operator=(const ThreadSignalStackScope&) = delete;

 private:
  const bool owned_;
};

void* startThread(void* raw) {
  const StartRecord record = *static_cast<StartRecord*>(raw);
  std::unique_ptr<StartRecord>(static_cast<StartRecord*>(raw)).reset();
  const ThreadSignalStackScope stack;
  return record.start(record.argument);
}

}  // namespace

void rurerecrash_enable_thread_signal_stacks() {
  // Looked up now, on an ordinary thread, rather than in the first
  // creation after enabling.
  nextCreate();
  g_enabled.store(true, std::memory_order_release);
}

void rurerecrash_disable_thread_signal_stacks() {
  g_enabled.store(false, std::memory_order_release);
}

bool rurerecrash_thread_signal_stacks_enabled() {
  return g_enabled.load(std::memory_order_acquire);
}

bool rurerecrash_adopt_thread_signal_stack() {
  if (t_mapping != nullptr) return false;
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0) return false;
  // A stack someone else installed stays: its owner frees it (a sanitizer
  // unmaps whatever is installed when the thread ends).
  if ((current.ss_flags & SS_DISABLE) == 0) return false;
  const std::size_t guard = pageSize();
  const std::size_t size = guard + kRurereCrashThreadSignalStackSize;
  void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return false;
  // A handler that overruns its stack faults on the guard page instead of
  // writing over whatever lies below.
  ::mprotect(mapping, guard, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping) + guard;
  stack.ss_size = kRurereCrashThreadSignalStackSize;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(mapping, size);
    return false;
  }
  t_mapping = mapping;
  t_mappingSize = size;
  prefaultTop(static_cast<char*>(stack.ss_sp), kRurereCrashThreadSignalStackSize);
  return true;
}

void rurerecrash_release_thread_signal_stack() {
  if (t_mapping == nullptr) return;
  void* const usable = static_cast<char*>(t_mapping) + pageSize();
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == usable &&
      (current.ss_flags & SS_ONSTACK) == 0) {
    // Disabled first: a signal arriving between the unmap and the thread's
    // end must not run on freed memory.
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    if (::sigaltstack(&off, nullptr) == 0) ::munmap(t_mapping, t_mappingSize);
  }
  // Otherwise another library replaced ours and may put it back: it is left
  // mapped rather than freed under a possible user.
  t_mapping = nullptr;
  t_mappingSize = 0;
}

namespace {

// The recorder's own stack, for one thread at a time; the thread it serves
// (0: free).
alignas(16) char g_recorderStack[kRurereCrashThreadSignalStackSize];
std::atomic<pid_t> g_recorderStackThread{0};
// Whether the calling thread's mapped stack was given by the provider
// (rather than by the thread's start).
thread_local bool t_providedMapping = false;

}  // namespace

void rurerecrash_provide_signal_stack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
  const pid_t self = ::gettid();
  pid_t expected = 0;
  if (g_recorderStackThread.compare_exchange_strong(expected, self) || expected == self) {
    stack_t stack{};
    stack.ss_sp = g_recorderStack;
    stack.ss_size = sizeof g_recorderStack;
    if (::sigaltstack(&stack, nullptr) != 0) g_recorderStackThread.store(0);
    return;
  }
  // Another thread still runs with the static stack (it was disabled from
  // elsewhere and only a thread can take its own stack away): two threads
  // must never share one.
  if (rurerecrash_adopt_thread_signal_stack()) t_providedMapping = true;
}

void rurerecrash_withdraw_signal_stack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_ONSTACK) != 0) return;
  if (g_recorderStackThread.load() == ::gettid()) {
    if ((current.ss_flags & SS_DISABLE) != 0) {
      g_recorderStackThread.store(0);
      return;
    }
    // Replaced since: the static stack stays reserved for this thread, whose
    // current owner may put it back.
    if (current.ss_sp != g_recorderStack) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    if (::sigaltstack(&off, nullptr) == 0) g_recorderStackThread.store(0);
    return;
  }
  if (t_providedMapping) {
    t_providedMapping = false;
    rurerecrash_release_thread_signal_stack();
  }
}

// Every thread of the process is created here while the recorder has the
// stacks enabled; before and after that this is a plain forward.
extern "C" int pthread_create(pthread_t* __restrict thread,
                              const pthread_attr_t* __restrict attributes, void* (*start)(void*),
                              void* __restrict argument) noexcept {
  const CreateFunction next = nextCreate();
  if (next == nullptr) return EAGAIN;
  if (!g_enabled.load(std::memory_order_acquire)) return next(thread, attributes, start, argument);
  std::unique_ptr<StartRecord> record(new (std::nothrow) StartRecord{start, argument});
  if (record == nullptr) return next(thread, attributes, start, argument);
  const int result = next(thread, attributes, startThread, record.get());
  if (result == 0) static_cast<void>(record.release());
  return result;
}
