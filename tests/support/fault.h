// Faults that tests and benchmarks provoke on purpose, in a child process.
#pragma once

namespace pexamo::test {

// A null pointer the optimiser cannot prove null, to store through for a
// SIGSEGV at address 0.
//
// A store through a pointer the compiler sees to be null is undefined: GCC
// at -O2 turns the function holding it into a trap and may drop calls of it
// altogether, so a child meant to die of the fault carries on (and exits
// normally). The empty asm statement claims to change the pointer, which
// hides its value from the compiler while the store still goes to address 0
// in every build type.
//
// The helper is a call of its own, never inlined: the debug information of
// an inlined copy can claim the faulting address (an optimised build's
// report then named the helper instead of the storing function). As a call,
// the faulting instruction and the one before it are the caller's.
//
// Store through the result in the function a report must name as the
// crashing frame (noinline, and exported where a test reads its symbol).
// That function carries no_sanitize("undefined"), or UBSan's null check
// would end the child before the fault reaches the handler under test.
template <class T = int>
[[gnu::noinline]] volatile T* nullTarget() {
  T* pointer = nullptr;
  asm volatile("" : "+r"(pointer));
  return pointer;
}

}  // namespace pexamo::test
