#include "telemetry/rurere_crash/recording/tools/image_records.h"

#include <memory>
#include <new>
#include <type_traits>

namespace rurere::crash::image_cache {

namespace {

// Unloaded records kept for the same file loaded again at the same place
// (a plugin closed and reopened): the most recent few; older ones are freed.
constexpr int kMaxUnloadedKept = 8;

// Read sections: a reader counts itself in the counter of the phase it saw.
// A node unlinked by the writer is freed only after both counters were seen
// at zero after the unlink (the phase is flipped in between), so a reader
// that could have reached the node before the unlink has left by then; the
// phase only keeps a steady stream of new readers from holding off the
// frees. The unlink, the counters and the readers' walks are sequentially
// consistent, so that a reader the writer does not see counted walks a list
// the unlink has already changed.
std::atomic<unsigned> readerPhase{0};
std::atomic<long> readerCounts[2];
ImageNode* retiredSinceFlip = nullptr;   // unlinked in the current phase
ImageNode* retiredBeforeFlip = nullptr;  // unlinked in the phase before
std::uint32_t retiredCount = 0;

// The sections the calling thread holds, by phase.
thread_local long heldHere[2];

void freeRetired(ImageNode* node) {
  while (node != nullptr) {
    std::unique_ptr<ImageNode> owned(node);
    node = node->retiredNext;
    --retiredCount;
  }
}

}  // namespace

// Trivially destructible globals only, so that a reader during exit never
// meets destroyed state. The root is a sentinel, not an image.
ImageNode* rootNode() {
  static ImageNode* const root = [] {
    static std::aligned_storage_t<sizeof(ImageNode), alignof(ImageNode)> storage;
    return ::new (&storage) ImageNode();
  }();
  return root;
}

ImageNode* tail = nullptr;
std::atomic<bool> started{false};

void retire(ImageNode* node) {
  node->retiredNext = retiredSinceFlip;
  retiredSinceFlip = node;
  ++retiredCount;
}

// Under cacheMutex, after the unlinks.
void reclaim() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (int step = 0; step < 2; ++step) {
    if (retiredSinceFlip == nullptr && retiredBeforeFlip == nullptr) return;
    const unsigned phase = readerPhase.load(std::memory_order_seq_cst) & 1U;
    if (readerCounts[phase ^ 1U].load(std::memory_order_seq_cst) != 0) return;
    freeRetired(retiredBeforeFlip);
    retiredBeforeFlip = retiredSinceFlip;
    retiredSinceFlip = nullptr;
    if (retiredBeforeFlip == nullptr) return;
    readerPhase.store(phase ^ 1U, std::memory_order_seq_cst);
  }
}

void unlink(ImageNode* node) {
  ImageNode* before = rootNode();
  while (before->next.load(std::memory_order_relaxed) != node) {
    before = before->next.load(std::memory_order_relaxed);
    if (before == nullptr) return;
  }
  before->next.store(node->next.load(std::memory_order_relaxed), std::memory_order_seq_cst);
  if (tail == node) tail = before;
  retire(node);
}

void boundUnloaded() {
  for (;;) {
    int unloaded = 0;
    ImageNode* oldest = nullptr;
    for (ImageNode* node = rootNode()->next.load(std::memory_order_relaxed); node != nullptr;
         node = node->next.load(std::memory_order_relaxed)) {
      if (node->available.load(std::memory_order_relaxed)) continue;
      ++unloaded;
      if (oldest == nullptr || node->unloadedAt < oldest->unloadedAt) oldest = node;
    }
    if (unloaded <= kMaxUnloadedKept) return;
    unlink(oldest);
  }
}

std::uint32_t retiredRecords() {
  return retiredCount;
}

void renewSectionsInChild() {
  readerCounts[0].store(heldHere[0], std::memory_order_seq_cst);
  readerCounts[1].store(heldHere[1], std::memory_order_seq_cst);
}

}  // namespace rurere::crash::image_cache

unsigned binary_image_cache_read_begin() {
  using namespace rurere::crash::image_cache;
  const unsigned phase = readerPhase.load(std::memory_order_seq_cst) & 1U;
  readerCounts[phase].fetch_add(1, std::memory_order_seq_cst);
  ++heldHere[phase];
  return phase;
}

void binary_image_cache_read_end(unsigned token) {
  using namespace rurere::crash::image_cache;
  --heldHere[token & 1U];
  readerCounts[token & 1U].fetch_sub(1, std::memory_order_release);
}
