// The images the loader never unloads: the main program and what it needs
// at start (the closure of its needed libraries, the loader among them), and
// the vDSO. Their memory may be read in place at any time. Any other image
// (one the program opened later) can be unloaded by another thread at any
// moment: its memory is read only under the loader's lock, or through the
// safe copy (memory.h), which fails instead of faulting.
//
// The set is learnt once, from ordinary code, and never shrinks: an image
// loaded at start stays until the process ends, so an entry can never come
// to describe memory that went away. Images are matched by soname or file
// name (compared as 64-bit hashes); a name two loaded images share marks
// neither (one may be a copy in another link namespace, which can be
// unloaded).
#pragma once

#include <cstdint>

// Learns the set unless it is known. Calls dl_iterate_phdr and allocates:
// ordinary threads only, never while other threads are stopped.
void permanent_images_learn();

// Whether address lies in a loaded segment of a permanent image. False
// until the set is learnt. Async-signal-safe: no allocation, no locks.
bool permanent_image_contains(std::uintptr_t address);

// The address a pointer in the dynamic section of an image loaded at base
// names: the loader relocates those pointers in place for most images, but
// not for the vDSO, whose addresses below the base need the base.
inline std::uintptr_t image_dynamic_pointer(std::uintptr_t value, std::uintptr_t base) {
  return value < base ? value + base : value;
}
