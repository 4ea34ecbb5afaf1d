// The images loaded at the crash, as the crash report lists them: nothing
// tells the image cache that a library was loaded, so at the crash its
// records may miss an image, or describe a build that has since been
// replaced at the same place. The list is therefore made afresh on the
// fatal path:
//
// - every record of the cache that still describes what is mapped at its
//   place (binary_image_cache_iterate_mapped: an image the loader never
//   unloads, or one whose build id, or digest, reads the same through the
//   safe copy);
// - then every other image the loader lists in its own state: the link map
//   chains that _r_debug heads (one per link namespace), read through the
//   safe copy. For each, the ELF header and program headers where the
//   loader put them give the bounds, the note segments the build id.
//
// An image is listed once. One whose build id cannot be read is listed
// without one, never with the id of a build read earlier. An entry that
// does not hold together (its program headers do not put its dynamic
// section where the loader says it is) is left out.
//
// Another thread may be stopped inside dlopen or dlclose, with the chain
// half changed: every read goes through the safe copy, the walks are
// bounded, and what a stale or unfinished entry points at is checked before
// it is listed.
//
// Async-signal-safe: no allocation, no locks, no loader calls but the
// loader's lock-free _dl_find_object. The caller owns the scratch space
// (static storage, so that the fatal path allocates nothing); one call at a
// time per scratch.
#pragma once

#include <link.h>

#include <climits>
#include <cstdint>

#include "telemetry/rurere_crash/recording/tools/binary_images.h"

struct RurereCrashLoaderImagesScratch {
  // The images listed so far: the load bias and the span of each.
  struct Listed {
    std::uint64_t slide;
    std::uint64_t start;
    std::uint64_t end;
  };
  static constexpr int kMaxListed = 2048;
  static constexpr int kMaxHeaders = 64;
  Listed listed[kMaxListed];
  int listedCount;
  char path[PATH_MAX];
  std::uint8_t buildID[64];
  std::uint8_t notes[2048];
  ElfW(Phdr) headers[kMaxHeaders];
};

// Calls back for every image loaded now (see above), the cache's first in
// load order. A record handed to the callback, and what it points at, are
// valid only during the callback.
void loader_images_iterate(RurereCrashLoaderImagesScratch* scratch,
                           RurereCrashBinaryImageIterator callback, void* context);
