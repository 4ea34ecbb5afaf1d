// RurereStacktraceBuilder: stack traces of the calling thread, of another
// thread's machine context, or of entries collected earlier, as event
// stack traces (outermost call first, the SDK's own innermost frames
// dropped).
//
// Owns its entry mapper; `symbolicate` is set before sharing. Any thread.
#pragma once

#include <memory>

#include "telemetry/rurere/core/stacktrace.h"
#include "telemetry/rurere/threads/stack_entry_mapper.h"
#include "telemetry/rurere_crash/recording/tools/machine_context.h"
#include "telemetry/rurere_crash/recording/tools/stack_cursor.h"

namespace rurere {

class RurereStacktraceBuilder final {
 public:
  explicit RurereStacktraceBuilder(std::shared_ptr<const RurereCrashStackEntryMapper> mapper);

  const std::shared_ptr<const RurereCrashStackEntryMapper>& crashStackEntryMapper() const {
    return crashStackEntryMapper_;
  }
  // Symbolicates each entry (from the image cache) before mapping it;
  // entries that cannot be symbolicated are dropped.
  bool symbolicate = false;

  std::shared_ptr<RurereStacktrace> buildStacktraceForCurrentThread() const;
  // The same with the loader's address lookup, which names static functions
  // the image cache does not know; not for signal handlers.
  std::shared_ptr<RurereStacktrace> buildStacktraceForCurrentThreadAsyncUnsafe() const;
  // Walks at most 100 frames of the thread's registers, which exist only
  // while the thread is suspended.
  std::shared_ptr<RurereStacktrace> buildStacktraceForThread(
      rurerecrash_thread_t thread, RurereCrashMachineContext* context) const;
  std::shared_ptr<RurereStacktrace> buildStackTraceFromStackEntries(
      const RurereCrashStackEntry* entries, std::size_t amount) const;
  std::shared_ptr<RurereStacktrace> retrieveStacktraceFromCursor(
      RurereCrashStackCursor& cursor) const;

 private:
  std::shared_ptr<RurereStacktrace> finish(std::vector<std::shared_ptr<RurereFrame>> frames) const;

  std::shared_ptr<const RurereCrashStackEntryMapper> crashStackEntryMapper_;
};

}  // namespace rurere
