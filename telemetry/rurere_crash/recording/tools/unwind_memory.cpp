/*
 * Reads 1, 2, 4 or 8 bytes of stack memory for an unwinder, trying the cheapest source that the
 * address permits. A request first passes the size, wrap-around and allowed-range checks, then is
 * served from the in-place range, from the record's cached block, or by a safe copy of the word
 * alone. The record must be initialised before its first read, and the in-place range set after
 * that, since initialising empties it. Separately, each thread keeps its own stack bounds in
 * thread-local storage, learnt ahead of time so that asking for them later needs no pthread call.
 */
#include "telemetry/rurere_crash/recording/tools/unwind_memory.h"

#include <pthread.h>

#include <cstring>

#include "telemetry/rurere_crash/recording/tools/memory.h"
#include "telemetry/rurere_crash/recording/tools/permanent_images.h"

namespace {

// Works as an offset mask only while the block size is a power of two: 256 gives 0xFF.
constexpr std::uintptr_t kBlockMask = RURERECRASH_UNWIND_BLOCK_BYTES - 1;

// In-place reads see the stack as the hardware wrote it; the sanitizers'
// shadow for it says nothing about whether a saved word may be read.
__attribute__((no_sanitize("address", "thread"))) void readInPlace(std::uintptr_t address, int size,
                                                                   std::uint64_t* value) {
  // Starts at zero so that a read shorter than 8 bytes leaves the remaining bytes of the result
  // zero.
  std::uint64_t word = 0;
  const auto* source = reinterpret_cast<const volatile std::uint8_t*>(address);
  auto* target = reinterpret_cast<std::uint8_t*>(&word);
  for (int i = 0; i < size; ++i) target[i] = source[i];
  *value = word;
}

struct OwnStack {
  std::uintptr_t low;
  std::uintptr_t high;
  bool learnt;
};
thread_local OwnStack t_ownStack;

}  // namespace

void unwind_learn_own_stack() {
  permanent_images_learn();
  OwnStack& own = t_ownStack;
  if (own.learnt) return;
  // Set before the attempt, so a failure is not retried: the bounds then stay 0 and
  // unwind_own_stack keeps returning false.
  own.learnt = true;
  pthread_attr_t attributes;
  if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return;
  void* lowest = nullptr;
  std::size_t size = 0;
  if (::pthread_attr_getstack(&attributes, &lowest, &size) == 0 && lowest != nullptr) {
    own.low = reinterpret_cast<std::uintptr_t>(lowest);
    own.high = own.low + size;
  }
  ::pthread_attr_destroy(&attributes);
}

bool unwind_own_stack(std::uintptr_t* low, std::uintptr_t* high) {
  const OwnStack& own = t_ownStack;
  if (own.high == 0) return false;
  *low = own.low;
  *high = own.high;
  return true;
}

void unwind_memory_init(RurereCrashUnwindMemory* memory, std::uintptr_t allowedLow,
                        std::uintptr_t allowedHigh) {
  memory->directLow = 0;
  memory->directHigh = 0;
  memory->allowedLow = allowedLow;
  memory->allowedHigh = allowedHigh;
  memory->blockAddress = 0;
  // The block's bytes stay uninitialised; this flag keeps them from being used before a copy has
  // filled them.
  memory->blockValid = false;
}

void unwind_memory_read_in_place(RurereCrashUnwindMemory* memory, std::uintptr_t low,
                                 std::uintptr_t high) {
  memory->directLow = low;
  // A reversed range collapses to an empty one, which no read can match.
  memory->directHigh = high > low ? high : low;
}

bool unwind_memory_read_sized(RurereCrashUnwindMemory* memory, std::uintptr_t address, int size,
                              std::uint64_t* value) {
  if (size != 1 && size != 2 && size != 4 && size != 8) return false;
  const auto bytes = static_cast<std::uintptr_t>(size);
  // Rejects an end that wraps past the top of the address space, so the sums below can be compared
  // directly.
  if (address + bytes < address) return false;
  if ((memory->allowedLow != 0 || memory->allowedHigh != 0) &&
      (address < memory->allowedLow || address + bytes > memory->allowedHigh)) {
    return false;
  }
  if (address >= memory->directLow && address + bytes <= memory->directHigh) {
    readInPlace(address, size, value);
    return true;
  }
  const std::uintptr_t blockAddress = address & ~kBlockMask;
  // With 256-byte blocks, a word of 8 at offset 248 ends at 256 and fits; at offset 252 it would
  // end at 260.
  if ((address & kBlockMask) + bytes > RURERECRASH_UNWIND_BLOCK_BYTES) {
    // Straddles two blocks: read it alone.
    std::uint64_t word = 0;
    if (!mem_copy_safely(reinterpret_cast<const void*>(address), &word, size)) return false;
    *value = word;
    return true;
  }
  if (!memory->blockValid || memory->blockAddress != blockAddress) {
    // Cleared before the copy overwrites the block, so a failed copy cannot leave the old address
    // vouching for changed bytes.
    memory->blockValid = false;
    if (!mem_copy_safely(reinterpret_cast<const void*>(blockAddress), memory->block,
                         RURERECRASH_UNWIND_BLOCK_BYTES)) {
      // A block is never split between pages, so the word is unreadable too
      // unless the copy failed for another reason: try the word alone.
      std::uint64_t word = 0;
      if (!mem_copy_safely(reinterpret_cast<const void*>(address), &word, size)) return false;
      *value = word;
      return true;
    }
    memory->blockAddress = blockAddress;
    memory->blockValid = true;
  }
  std::uint64_t word = 0;
  std::memcpy(&word, memory->block + (address - blockAddress), bytes);
  *value = word;
  return true;
}

bool unwind_memory_read(RurereCrashUnwindMemory* memory, std::uintptr_t address,
                        std::uint64_t* value) {
  return unwind_memory_read_sized(memory, address, 8, value);
}
