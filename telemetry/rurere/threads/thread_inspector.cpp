#include "telemetry/rurere/threads/thread_inspector.h"

#include <array>

#include "telemetry/rurere/threads/utf8_text.h"
#include "telemetry/rurere_crash/recording/tools/binary_images.h"
#include "telemetry/rurere_crash/recording/tools/kernel_thread_state.h"
#include "telemetry/rurere_crash/recording/tools/thread_suspension.h"

namespace rurere {
namespace {

constexpr int kMaxSuspendedThreads = 70;
constexpr int kMaxEntries = 100;

// Entries of one stopped thread. Kept in memory allocated before the threads
// stop, so the stopped phase allocates nothing.
struct ThreadEntries {
  rurerecrash_thread_t thread = 0;
  int amount = 0;
  std::array<RurereCrashStackEntry, kMaxEntries> entries{};
};

void insertThread(std::vector<std::shared_ptr<RurereThread>>& threads,
                  std::shared_ptr<RurereThread> thread) {
  if (thread->isMain.value_or(false)) {
    threads.insert(threads.begin(), std::move(thread));
  } else {
    threads.push_back(std::move(thread));
  }
}

}  // namespace

RurereThreadInspector::RurereThreadInspector(const RurereOptions& options) {
  auto inAppLogic =
      std::make_shared<const RurereInAppLogic>(options.inAppIncludes(), options.inAppExcludes());
  auto mapper = std::make_shared<const RurereCrashStackEntryMapper>(std::move(inAppLogic));
  stacktraceBuilder_ = std::make_shared<RurereStacktraceBuilder>(std::move(mapper));
  stacktraceBuilder_->symbolicate = options.debug;
  machineContextWrapper_ = std::make_shared<RurereCrashDefaultMachineContextWrapper>();
}

RurereThreadInspector::RurereThreadInspector(
    std::shared_ptr<RurereStacktraceBuilder> stacktraceBuilder,
    std::shared_ptr<RurereCrashMachineContextWrapper> machineContextWrapper)
    : stacktraceBuilder_(std::move(stacktraceBuilder)),
      machineContextWrapper_(std::move(machineContextWrapper)) {}

std::shared_ptr<RurereStacktrace> RurereThreadInspector::stacktraceForCurrentThreadAsyncUnsafe()
    const {
  return stacktraceBuilder_->buildStacktraceForCurrentThreadAsyncUnsafe();
}

std::optional<std::string> RurereThreadInspector::getThreadName(rurerecrash_thread_t thread) {
  std::array<char, 128> buffer{};
  if (!machineContextWrapper_->getThreadName(thread, buffer.data(), buffer.size())) {
    return std::nullopt;
  }
  buffer.back() = '\0';
  // Thread names are bytes any code of the process may have set.
  std::string name = to_valid_utf8(buffer.data());
  if (name.empty()) return std::nullopt;
  return name;
}

std::vector<std::shared_ptr<RurereThread>> RurereThreadInspector::getCurrentThreads() {
  RurereCrashMachineContext context{};
  machineContextWrapper_->fillContextForCurrentThread(&context);
  const rurerecrash_thread_t self = current_mach_thread();
  std::vector<std::shared_ptr<RurereThread>> threads;
  const int count = machineContextWrapper_->getThreadCount(&context);
  for (int i = 0; i < count; ++i) {
    const rurerecrash_thread_t tid = machineContextWrapper_->getThread(&context, i);
    auto thread = std::make_shared<RurereThread>(i);
    thread->isMain = machineContextWrapper_->isMainThread(tid);
    thread->name = getThreadName(tid);
    thread->crashed = false;
    const bool isCurrent = tid == self;
    thread->current = isCurrent;
    if (isCurrent) thread->stacktrace = stacktraceBuilder_->buildStacktraceForCurrentThread();
    insertThread(threads, std::move(thread));
  }
  return threads;
}

std::vector<std::shared_ptr<RurereThread>>
RurereThreadInspector::getCurrentThreadsWithStackTrace() {
  const std::lock_guard lock(suspendMutex_);
  // The stopped threads' entries point at names in the image cache until
  // they are turned into frames below.
  const BinaryImageCacheReadScope section;
  rurerecrashmc_install_thread_suspension();

  // Everything the stopped phase needs is made now.
  std::vector<rurerecrash_thread_t> suspended(RURERECRASH_MAX_SUSPENDED_THREADS);
  std::vector<rurerecrash_thread_t> everyone(RURERECRASH_MAX_SUSPENDED_THREADS);
  std::vector<ThreadEntries> blocks(kMaxSuspendedThreads + 1);
  RurereCrashMachineContext context{};
  RurereCrashStackCursor cursor{};
  const rurerecrash_thread_t self = current_mach_thread();
  int suspendedCount = 0;
  int everyoneTotal = 0;
  const int everyoneCount =
      rurerecrash_list_threads(everyone.data(), static_cast<int>(everyone.size()), &everyoneTotal);

  rurerecrashmc_suspendEnvironment_upToMaxSupportedThreads(suspended.data(), &suspendedCount,
                                                           kMaxSuspendedThreads);
  // The calling thread runs on and is listed with the stopped ones; its own
  // trace is taken after the others resume.
  int listed = 0;
  blocks[static_cast<std::size_t>(listed++)].thread = self;
  for (int i = 0; i < suspendedCount && listed < static_cast<int>(blocks.size()); ++i) {
    ThreadEntries& block = blocks[static_cast<std::size_t>(listed++)];
    block.thread = suspended[static_cast<std::size_t>(i)];
    rurerecrashmc_fill_context_for_thread(block.thread, &context, false);
    stack_cursor_init_with_machine_context(&cursor, kMaxEntries, &context);
    // A frame keeps its address even when no symbol names it.
    while (block.amount < kMaxEntries && cursor.advanceCursor(&cursor)) {
      cursor.symbolicate(&cursor);
      block.entries[static_cast<std::size_t>(block.amount++)] = cursor.stackEntry;
    }
  }
  // Nothing was stopped when the count is 0 (too many threads, or none
  // parked in time).
  if (suspendedCount > 0) rurerecrashmc_resumeEnvironment(suspended.data(), suspendedCount);

  // Threads that did not park (they block the signal, or did not run in
  // time) keep their place, with the instruction the kernel says they wait
  // at. With more threads than can be stopped, only the caller is listed.
  const bool tooMany = everyoneTotal - 1 > kMaxSuspendedThreads;
  for (int i = 0; !tooMany && i < everyoneCount && listed < static_cast<int>(blocks.size()); ++i) {
    const rurerecrash_thread_t tid = everyone[static_cast<std::size_t>(i)];
    if (tid == self || rurerecrashmc_is_reserved_thread(tid)) continue;
    bool seen = false;
    for (int k = 0; k < listed && !seen; ++k) seen = blocks[static_cast<std::size_t>(k)].thread == tid;
    if (seen) continue;
    std::uintptr_t stackPointer = 0;
    std::uintptr_t instruction = 0;
    if (!rurerecrash_blocked_thread_registers(tid, &stackPointer, &instruction)) {
      if (!getThreadName(tid).has_value()) continue;  // ended meanwhile
    }
    ThreadEntries& block = blocks[static_cast<std::size_t>(listed++)];
    block.thread = tid;
    if (instruction != 0) {
      stack_cursor_init_with_backtrace(&cursor, &instruction, 1, 0);
      if (cursor.advanceCursor(&cursor)) {
        cursor.stackEntry.isInstructionAddress = true;
        cursor.symbolicate(&cursor);
        block.entries[static_cast<std::size_t>(block.amount++)] = cursor.stackEntry;
      }
    }
  }

  std::vector<std::shared_ptr<RurereThread>> threads;
  threads.reserve(static_cast<std::size_t>(listed));
  for (int i = 0; i < listed; ++i) {
    const ThreadEntries& block = blocks[static_cast<std::size_t>(i)];
    auto thread = std::make_shared<RurereThread>(i);
    thread->isMain = machineContextWrapper_->isMainThread(block.thread);
    thread->name = getThreadName(block.thread);
    thread->crashed = false;
    const bool isCurrent = block.thread == self;
    thread->current = isCurrent;
    thread->stacktrace = isCurrent
                             ? stacktraceBuilder_->buildStacktraceForCurrentThread()
                             : stacktraceBuilder_->buildStackTraceFromStackEntries(
                                   block.entries.data(), static_cast<std::size_t>(block.amount));
    insertThread(threads, std::move(thread));
  }
  return threads;
}

}  // namespace rurere
