// RurereThreadInspector: the process's threads as event threads, with the
// calling thread's stack trace, or with every thread's.
//
// Taking all stack traces stops the other threads (at most 70) with the
// crash recorder's suspension signal; callers of that are serialised on the
// inspector's mutex, and while threads are stopped nothing allocates or
// takes a lock. Owns its builder and context wrapper; any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/rurere/core/options.h"
#include "telemetry/rurere/core/stacktrace.h"
#include "telemetry/rurere/threads/machine_context_wrapper.h"
#include "telemetry/rurere/threads/stacktrace_builder.h"

namespace rurere {

class RurereThreadInspector final {
 public:
  // In-app prefixes from the options; the builder symbolicates when the
  // options' debug switch is on.
  explicit RurereThreadInspector(const RurereOptions& options);
  RurereThreadInspector(std::shared_ptr<RurereStacktraceBuilder> stacktraceBuilder,
                        std::shared_ptr<RurereCrashMachineContextWrapper> machineContextWrapper);

  const std::shared_ptr<RurereStacktraceBuilder>& stacktraceBuilder() const {
    return stacktraceBuilder_;
  }

  std::shared_ptr<RurereStacktrace> stacktraceForCurrentThreadAsyncUnsafe() const;
  // Every thread with its name; only the calling thread has a stack trace.
  // The main thread comes first. Other threads keep running.
  std::vector<std::shared_ptr<RurereThread>> getCurrentThreads();
  // Every thread (up to 70 besides the caller) with its stack trace. When the
  // process has more threads than that, only the calling thread is listed.
  std::vector<std::shared_ptr<RurereThread>> getCurrentThreadsWithStackTrace();
  // Nullopt when the name cannot be read or is empty.
  std::optional<std::string> getThreadName(rurerecrash_thread_t thread);

 private:
  std::shared_ptr<RurereStacktraceBuilder> stacktraceBuilder_;
  std::shared_ptr<RurereCrashMachineContextWrapper> machineContextWrapper_;
  std::mutex suspendMutex_;
};

}  // namespace rurere
