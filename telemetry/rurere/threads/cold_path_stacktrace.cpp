#include "telemetry/rurere/threads/cold_path_stacktrace.h"

namespace rurere {
namespace {

// Named in no dynamic symbol table, as the cold parts the compiler splits
// off are not: only the section it lies in tells that it is the SDK's. The
// section is given, since unoptimised builds put cold code in .text.
[[gnu::cold, gnu::noinline, gnu::section(".text.unlikely")]] std::shared_ptr<RurereStacktrace>
buildOnColdPath(const RurereStacktraceBuilder& builder) {
  auto stacktrace = builder.buildStacktraceForCurrentThread();
  // Keeps this frame on the stack while the builder walks it.
  asm volatile("" ::: "memory");
  return stacktrace;
}

}  // namespace

std::shared_ptr<RurereStacktrace> stacktrace_from_cold_path(
    const RurereStacktraceBuilder& builder) {
  auto stacktrace = buildOnColdPath(builder);
  asm volatile("" ::: "memory");
  return stacktrace;
}

}  // namespace rurere
