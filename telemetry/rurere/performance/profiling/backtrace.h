// One sample of one thread's stack, and the walk that fills it (by the
// images' call-frame information, frame pointers where there is none).
//
// `backtrace` walks a stack that cannot change under it: the calling
// thread's own, or a thread parked by the suspension signal. It reads frame
// records only through the safe memory copy and writes only into the
// caller's buffer, so it may run while another thread is stopped (no
// allocation, no locks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rurere::profiling {

// Who a sample belongs to. threadID is the kernel thread id; 0 means the
// thread is not to be sampled.
struct ThreadMetadata {
  std::uint64_t threadID = 0;
  // At most kMaxThreadNameLength characters.
  std::string name;
  // The scheduling priority; -1 when it could not be read.
  std::int32_t priority = -1;

  bool operator==(const ThreadMetadata&) const = default;
};

inline constexpr std::size_t kMaxThreadNameLength = 100;

// One sample of one thread.
struct Backtrace {
  ThreadMetadata threadMetadata;
  // absolute_time_ns() taken just before the thread was examined.
  std::uint64_t absoluteTimestamp = 0;
  // Innermost first: the interrupted instruction as it is, then each return
  // address moved back into its call instruction.
  std::vector<std::uint64_t> addresses;
};

// The registers a walk starts from.
struct ThreadRegisters {
  std::uintptr_t instructionAddress = 0;
  std::uintptr_t framePointer = 0;
  std::uintptr_t stackPointer = 0;
};

// The stack grows from start down towards end.
struct StackBounds {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
};

// What a return address is moved back by, so that it names the call
// instruction (and the caller's line) rather than the one after it.
#if defined(__aarch64__)
inline constexpr std::uintptr_t kReturnAddressAdjustment = 4;
#else
inline constexpr std::uintptr_t kReturnAddressAdjustment = 1;
#endif

// Walks the stack into addresses, at most maxDepth entries, leaving out the
// first skip of them. registers null walks the calling thread from this
// function's caller. A stack pointer outside the bounds (above end, below
// start - 16) yields 0 addresses; no stack word outside them is read.
// *reachedEnd (when given) tells whether the chain ended before the buffer
// was full. addresses must not be null (checked: the process stops).
std::size_t backtrace(const ThreadRegisters* registers, std::uintptr_t* addresses,
                      StackBounds bounds, bool* reachedEnd, std::size_t maxDepth, std::size_t skip);

// The calling thread's stack bounds; {0, 0} when they cannot be read.
StackBounds current_thread_stack_bounds();

// True in a build with the thread sanitizer, which defers asynchronous
// signals to its own safe points: the profiler does not start there.
bool is_thread_sanitizer_present();

}  // namespace rurere::profiling
