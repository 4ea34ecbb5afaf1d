#include "telemetry/rurere/performance/profiling/backtrace.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>

#include "telemetry/rurere_crash/recording/tools/cfi_unwinder.h"

namespace rurere::profiling {
namespace {

bool isStackAddress(std::uintptr_t address, StackBounds bounds) {
  return address > bounds.end && address < bounds.start - 16;
}

}  // namespace

__attribute__((noinline)) std::size_t backtrace(const ThreadRegisters* registers,
                                                std::uintptr_t* addresses, StackBounds bounds,
                                                bool* reachedEnd, std::size_t maxDepth,
                                                std::size_t skip) {
  if (addresses == nullptr) {
    static constexpr char kMessage[] = "backtrace: precondition failed: addresses != nullptr\n";
    [[maybe_unused]] const auto written = ::write(2, kMessage, sizeof kMessage - 1);
    std::abort();
  }
  if (reachedEnd != nullptr) *reachedEnd = false;
  if (maxDepth == 0) return 0;
  if (bounds.start == 0 || bounds.end == 0 || bounds.start <= bounds.end) return 0;

  // Every stack word is read through the safe copy and only inside the
  // bounds; the call-frame information of an image that may be unloaded
  // meanwhile is read through the safe copy too (eh_frame_lookup.h).
  RurereCrashUnwindCursor cursor;
  std::size_t depth = 0;
  if (registers != nullptr) {
    cfi_unwind_init_with_registers(&cursor, registers->instructionAddress, registers->stackPointer,
                                   registers->framePointer, bounds.end, bounds.start);
    if (!isStackAddress(registers->stackPointer, bounds)) return 0;
    if (skip > 0) {
      --skip;
    } else {
      addresses[depth++] = registers->instructionAddress;
    }
  } else {
    cfi_unwind_init_here(&cursor);
    cursor.memory.allowedLow = bounds.end;
    cursor.memory.allowedHigh = bounds.start;
    // From the return address into this function to the one into its caller.
    if (!isStackAddress(cfi_unwind_stack_pointer(&cursor), bounds) || !cfi_unwind_step(&cursor)) {
      return 0;
    }
    if (skip > 0) {
      --skip;
    } else {
      addresses[depth++] = cursor.pc - kReturnAddressAdjustment;
    }
  }

  // The buffer is full only when a frame is left over; a stack exactly as
  // deep as the buffer still reaches its end.
  bool full = false;
  for (;;) {
    if (!cfi_unwind_step(&cursor)) break;
    if (depth >= maxDepth) {
      full = true;
      break;
    }
    const std::uintptr_t address =
        cursor.pcIsReturnAddress ? cursor.pc - kReturnAddressAdjustment : cursor.pc;
    if (skip > 0) {
      --skip;
    } else {
      addresses[depth++] = address;
    }
  }
  if (reachedEnd != nullptr) *reachedEnd = !full;
  return depth;
}

StackBounds current_thread_stack_bounds() {
  pthread_attr_t attributes;
  if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return {};
  void* lowest = nullptr;
  std::size_t size = 0;
  const int result = ::pthread_attr_getstack(&attributes, &lowest, &size);
  ::pthread_attr_destroy(&attributes);
  if (result != 0 || lowest == nullptr) return {};
  const auto end = reinterpret_cast<std::uintptr_t>(lowest);
  return {end + size, end};
}

bool is_thread_sanitizer_present() {
#if defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

}  // namespace rurere::profiling
