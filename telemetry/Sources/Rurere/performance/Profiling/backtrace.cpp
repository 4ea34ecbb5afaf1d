/*
 * Walks a stack by its chain of frame records, from saved registers or from its own frame, and
 * stores code addresses innermost first. The walk allocates nothing, which matters because the
 * sampling profiler runs it while the walked thread is parked and may hold the allocator's lock.
 */
#include "telemetry/Sources/Rurere/performance/Profiling/backtrace.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>

#include "telemetry/Sources/RurereCrash/Recording/Tools/memory.h"

namespace rurere::profiling {
namespace {

struct FrameRecord {
  std::uintptr_t previous;
  std::uintptr_t returnAddress;
};

// The whole 16-byte record must fit below bounds.start. With start 0x8000 and end 0x7000, 0x7010
// to 0x7FE0 pass in steps of 16.
bool isFrameAddress(std::uintptr_t address, StackBounds bounds) {
  return address > bounds.end && (address & 0xF) == 0 && address < bounds.start - 16;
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

  std::size_t depth = 0;
  std::uintptr_t framePointer = 0;
  if (registers != nullptr) {
    if (skip > 0) {
      --skip;
    } else {
      addresses[depth++] = registers->instructionAddress;
    }
    framePointer = registers->framePointer;
  } else {
    // noinline keeps this frame the function's own, so the first return address found leads into
    // the caller.
    framePointer = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  }
  if (!isFrameAddress(framePointer, bounds)) return 0;

  bool full = false;
  for (;;) {
    // Tested before the next record is read. With maxDepth 3, a chain whose third record has no
    // valid successor still counts as reaching the end.
    if (depth >= maxDepth) {
      full = true;
      break;
    }
    FrameRecord frame{};
    if (!mem_copy_safely(reinterpret_cast<const void*>(framePointer), &frame, sizeof frame)) break;
    if (frame.returnAddress == 0) break;
    if (skip > 0) {
      --skip;
    } else {
      addresses[depth++] = frame.returnAddress - kReturnAddressAdjustment;
    }
    const std::uintptr_t next = frame.previous;
    // Callers' frames lie at higher addresses; demanding strict growth also stops a looping chain.
    if (next <= framePointer || !isFrameAddress(next, bounds)) break;
    framePointer = next;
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
  // A lowest address of 0x7000 and size 0x1000 give start 0x8000, end 0x7000.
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
