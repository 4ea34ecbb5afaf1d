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
//   chains of its live rendezvous structure (the one the main program's
//   DT_DEBUG entry points at; one chain per link namespace), read through
//   the safe copy. For each, the ELF header and program headers where the
//   loader put them give the bounds, the note segments the build id.
//   (Not _r_debug as this code names it: in an executable whose own code
//   takes its address, the name is bound to a copy made at start-up, which
//   the loader never updates and which knows no other namespace.)
//
// The list is bounded: at most kMaxListed images that hold none of the
// given frames (the crashing thread's), in that order. An image that holds
// one of them is listed whatever the count, so that every frame the report
// shows lies in a listed image; the call says when it left others out.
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
// loader's lock-free _dl_find_object, and getauxval. The caller owns the scratch space
// (static storage, so that the fatal path allocates nothing); one call at a
// time per scratch.
#pragma once

#include <link.h>

#include <climits>
#include <cstdint>

#include "telemetry/rurere_crash/recording/tools/binary_images.h"

struct RurereCrashLoaderImagesScratch {
  // The images listed so far: the load bias and the span of each and, for
  // one read from the loader's chain, where the loader keeps its name and
  // its dynamic section (0 for the cache's records, which the cache names).
  struct Listed {
    std::uint64_t slide;
    std::uint64_t start;
    std::uint64_t end;
    std::uintptr_t name;
    std::uintptr_t dynamic;
  };
  static constexpr int kMaxListed = 2048;
  // Frames whose images are listed beyond that bound: deeper ones than a
  // crash report walks are not looked at.
  static constexpr int kMaxFrames = 256;
  static constexpr int kMaxHeaders = 64;
  static constexpr int kSymbolsPerRead = 64;
  static constexpr int kMaxSymbolName = 512;
  Listed listed[kMaxListed + kMaxFrames];
  int listedCount;
  // Listed images that hold none of the frames.
  int othersListed;
  std::uintptr_t frames[kMaxFrames];
  int frameCount;
  // An image was left out for the bound.
  bool cut;
  // The last listing ran to its end: what it noted can name frames.
  bool finished;
  char path[PATH_MAX];
  std::uint8_t buildID[64];
  std::uint8_t notes[2048];
  ElfW(Phdr) headers[kMaxHeaders];
  ElfW(Sym) symbols[kSymbolsPerRead];
  char symbolName[kMaxSymbolName];
};

// Calls back for every image loaded now (see above), the cache's first in
// load order; the images that hold any of the frames (addresses looked up
// as they are, so a return address is given one byte back) are listed
// whatever the bound. A record handed to the callback, and what it points
// at, are valid only during the callback. Returns false when images were
// left out for the bound.
bool loader_images_iterate(RurereCrashLoaderImagesScratch* scratch, const std::uintptr_t* frames,
                           int frameCount, RurereCrashBinaryImageIterator callback, void* context);

struct RurereCrashLoaderImageName {
  const char* imageName;
  std::uint64_t imageBase;
  // Null when no dynamic function symbol of the image holds the address.
  const char* symbolName;
  std::uint64_t symbolAddress;
};

// For an address that the image cache cannot name: the image that the last
// finished iterate listed from the loader's chain and that holds it, with
// its path and the dynamic function symbol that contains the address (read
// through the safe copy from the image's own symbol table; an address past
// the end of the nearest symbol has none). False when no such image is
// listed. The names live in the scratch until its next use.
bool loader_images_name(RurereCrashLoaderImagesScratch* scratch, std::uintptr_t address,
                        RurereCrashLoaderImageName* name);
