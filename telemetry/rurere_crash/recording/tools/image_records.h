// The image cache's records (one per load of one file, see Identity and
// Lifetime in binary_images.h), the list that readers walk without locks,
// and the records' reclamation: a record taken out of the list is freed once
// no read section that could have reached it remains. Everything here that
// changes the list runs under the cache's lock (image_cache_fork.h).
#pragma once

#include <link.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "telemetry/rurere_crash/recording/tools/binary_images.h"
#include "telemetry/rurere_crash/recording/tools/symbol_index.h"

namespace rurere::crash::image_cache {

constexpr int kMaxSegments = 16;
constexpr std::size_t kMaxBuildID = 64;

struct Segment {
  std::uintptr_t start;
  std::uintptr_t end;
};

// A part of an image's mapping that its digest covers.
struct Region {
  std::uintptr_t start;
  std::size_t size;
};
constexpr int kDigestRegions = 3;

// One cached image. Everything the fatal path reads is owned by the node,
// or lives in the mapping of an image the loader never unloads (`permanent`).
// The mapping of any other image is read only inside the loader's lock (the
// dl_iterate_phdr callback), where no thread can unload it, or through the
// safe copy.
struct ImageNode {
  RurereCrashBinaryImage image{};
  std::atomic<bool> available{false};
  bool permanent = false;
  std::atomic<ImageNode*> next{nullptr};
  std::string path;
  std::uint8_t buildID[kMaxBuildID] = {};
  // Where the build id lies in the mapping; 0 without one.
  std::uintptr_t buildIDAddress = 0;
  // For an image without a build id: a digest of the regions (program
  // headers, dynamic symbols, their names) the record is derived from.
  std::uint64_t digest = 0;
  Region digestRegions[kDigestRegions] = {};
  Segment segments[kMaxSegments] = {};
  int segmentCount = 0;
  const ElfW(Sym) * symbols = nullptr;
  std::size_t symbolCount = 0;
  const char* strings = nullptr;
  std::size_t stringsSize = 0;
  rurere::crash::SymbolIndex index;
  // Written and read only under cacheMutex.
  unsigned long long confirmedSubs = 0;  // the loader's unload count when last confirmed
  unsigned long long seenInScan = 0;
  unsigned long long unloadedAt = 0;
  ImageNode* retiredNext = nullptr;
};

// The list's sentinel, not an image.
ImageNode* rootNode();
// The last node of the list, under the cache's lock; null while stopped.
extern ImageNode* tail;
extern std::atomic<bool> started;

// The cache allocates and frees only under cacheMutex, which the fork
// handler holds: no thread of ours is inside the allocator at a fork, so a
// child never meets an allocator lock that one of them held (not every
// allocator renews its locks in the child).
template <class T>
void freeUnderLock(std::vector<T>& vector) {
  std::vector<T>().swap(vector);
}

// Under the cache's lock: puts an unlinked node aside until it can be freed.
void retire(ImageNode* node);
// Under the cache's lock, after the unlinks: frees what no reader can hold.
void reclaim();
// Under the cache's lock: takes the node out of the list; readers already on
// it walk on through its next pointer, which stays as it is.
void unlink(ImageNode* node);
// Under the cache's lock: frees the oldest unloaded nodes beyond the few
// kept.
void boundUnloaded();
// Under the cache's lock: the nodes unlinked but not yet freed.
std::uint32_t retiredRecords();
// In a child of fork(): the read sections counted are the forking thread's
// own (the others never end there).
void renewSectionsInChild();

// Lock-free walk over the available images; callers are inside a read
// section.
template <class Visit>
void forEachAvailable(Visit visit) {
  if (!started.load(std::memory_order_seq_cst)) return;
  for (ImageNode* node = rootNode()->next.load(std::memory_order_seq_cst); node != nullptr;
       node = node->next.load(std::memory_order_seq_cst)) {
    if (node->available.load(std::memory_order_acquire) && !visit(node)) return;
  }
}

}  // namespace rurere::crash::image_cache
