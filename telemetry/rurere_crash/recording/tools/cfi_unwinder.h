// The one stack walker of the recorder, the thread inspector and the
// profiler: each step finds the caller's registers from the call-frame
// information the images carry (.eh_frame), so frames of code built
// without frame pointers (the C library, most system libraries) are walked
// through; where an image describes nothing, the frame-pointer chain
// continues the walk, and a fault in code outside every image (a call
// through a bad pointer) is left through the return address on the stack.
//
// Async-signal-safe and safe while other threads are stopped: no
// allocation, no locks, never the loader's lock (see eh_frame_lookup.h).
// Safe too while other threads run and unload images: an image that may go
// away is read only through the safe copy (eh_frame_lookup.h), and code
// bytes are read through the cursor's memory record. Stack memory is read
// as that record allows (unwind_memory.h). A cursor is a plain value on its user's stack and must
// not be shared between threads.
#pragma once

#include <cstdint>

#include "telemetry/rurere_crash/recording/tools/cfa_rules.h"
#include "telemetry/rurere_crash/recording/tools/eh_frame_lookup.h"
#include "telemetry/rurere_crash/recording/tools/machine_context.h"
#include "telemetry/rurere_crash/recording/tools/unwind_memory.h"

struct RurereCrashUnwindCursor {
  // By DWARF number; bit n of validRegisters says registers[n] is known.
  std::uint64_t registers[RURERECRASH_DWARF_REGISTERS];
  std::uint64_t validRegisters;
  // The current frame's instruction: the interrupted one (first frame, or
  // below a signal frame) or a return address.
  std::uintptr_t pc;
  bool pcIsReturnAddress;
  int steps;
  RurereCrashUnwindMemory memory;
  // The images the walk met, each identified once (eh_frame_lookup.h).
  RurereCrashWalkImages images;
};

// A cursor at the registers of a machine context (a signal's or a parked
// thread's); stack reads go through the safe copy, limited to
// [allowedLow, allowedHigh) when that is not empty.
void cfi_unwind_init_with_cpu_state(RurereCrashUnwindCursor* cursor,
                                    const RurereCrashCPUState* state, std::uintptr_t allowedLow,
                                    std::uintptr_t allowedHigh);
// A cursor at a known instruction, stack pointer and frame pointer (other
// registers unknown).
void cfi_unwind_init_with_registers(RurereCrashUnwindCursor* cursor, std::uintptr_t pc,
                                    std::uintptr_t stackPointer, std::uintptr_t framePointer,
                                    std::uintptr_t allowedLow, std::uintptr_t allowedHigh);
// A cursor at the call of this function in its caller: pc is the return
// address into the caller, pcIsReturnAddress is true.
void cfi_unwind_init_here(RurereCrashUnwindCursor* cursor);

// Moves to the caller's frame; false at the end of the stack or when
// nothing leads on.
bool cfi_unwind_step(RurereCrashUnwindCursor* cursor);

std::uintptr_t cfi_unwind_stack_pointer(const RurereCrashUnwindCursor* cursor);
