// How the unwinder reads a stack: words inside a range the caller vouches
// for (the calling thread's own stack) are read in place; any other word
// goes through the safe memory copy, one aligned block at a time, so that a
// frame's saved registers cost one system call rather than one each.
//
// Async-signal-safe: no allocation, no locks. A record is a plain value on
// its user's stack and must not be shared between threads.
#pragma once

#include <cstdint>

constexpr int RURERECRASH_UNWIND_BLOCK_BYTES = 256;

struct RurereCrashUnwindMemory {
  // Read in place: [directLow, directHigh); empty when equal.
  std::uintptr_t directLow;
  std::uintptr_t directHigh;
  // Nothing outside [allowedLow, allowedHigh) is read at all; everything
  // when both are 0.
  std::uintptr_t allowedLow;
  std::uintptr_t allowedHigh;
  std::uintptr_t blockAddress;
  bool blockValid;
  alignas(8) std::uint8_t block[RURERECRASH_UNWIND_BLOCK_BYTES];
};

// A reader through the safe copy, limited to [allowedLow, allowedHigh)
// (both 0: no limit).
void unwind_memory_init(RurereCrashUnwindMemory* memory, std::uintptr_t allowedLow,
                        std::uintptr_t allowedHigh);
// Lets the reader read [low, high) in place: only for memory that cannot
// vanish while it is read (the calling thread's own live stack).
void unwind_memory_read_in_place(RurereCrashUnwindMemory* memory, std::uintptr_t low,
                                 std::uintptr_t high);
// Learns the calling thread's stack range once (pthread_getattr_np: not
// async-signal-safe, call it from ordinary code); later walks of this
// thread's own stack read it in place. Learns the images that are never
// unloaded too (permanent_images.h), whose call-frame information walks
// then read in place.
void unwind_learn_own_stack();
// The calling thread's learnt stack range; false until it was learnt.
// Async-signal-safe.
bool unwind_own_stack(std::uintptr_t* low, std::uintptr_t* high);

// Reads the 8-byte word at address; false when it is not readable or not
// allowed.
bool unwind_memory_read(RurereCrashUnwindMemory* memory, std::uintptr_t address,
                        std::uint64_t* value);
// Reads size (1, 2, 4 or 8) bytes.
bool unwind_memory_read_sized(RurereCrashUnwindMemory* memory, std::uintptr_t address, int size,
                              std::uint64_t* value);
