#include "telemetry/rurere_crash/recording/tools/binary_images.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "telemetry/rurere_crash/recording/tools/elf_notes.h"
#include "telemetry/rurere_crash/recording/tools/logger.h"
#include "telemetry/rurere_crash/recording/tools/memory.h"
#include "telemetry/rurere_crash/recording/tools/permanent_images.h"
#include "telemetry/rurere_crash/recording/tools/symbol_index.h"

namespace {

constexpr int kMaxSegments = 16;
constexpr std::size_t kMaxBuildID = 64;
// Unloaded records kept for the same file loaded again at the same place
// (a plugin closed and reopened): the most recent few; older ones are freed.
constexpr int kMaxUnloadedKept = 8;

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

// Trivially destructible globals only, so that a reader during exit never
// meets destroyed state. The root is a sentinel, not an image.
ImageNode* rootNode() {
  static ImageNode* const root = [] {
    static std::aligned_storage_t<sizeof(ImageNode), alignof(ImageNode)> storage;
    return ::new (&storage) ImageNode();
  }();
  return root;
}

// Guards tail, appends, unlinks, scans, frees and the turns given out. Held
// only around our own code, the loader's dl_iterate_phdr and the allocator,
// never around a callback: a fork handler takes it (see below), and a
// thread holding it must never wait for anything the forking thread may
// hold.
std::mutex cacheMutex;
thread_local bool cacheHeldHere = false;

class CacheLock final {
 public:
  CacheLock() {
    cacheMutex.lock();
    cacheHeldHere = true;
  }
  ~CacheLock() {
    cacheHeldHere = false;
    cacheMutex.unlock();
  }
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;
};

ImageNode* tail = nullptr;
std::atomic<bool> started{false};
// Set under cacheMutex; a delivery uses the callbacks set when its turn was
// given, so that a callback set after a scan never hears that scan's
// changes on top of the replay of what the scan left.
RurereCrashBinaryImageCallback addCallback = nullptr;
RurereCrashBinaryImageCallback removeCallback = nullptr;
unsigned long long lastAdds = 0;
unsigned long long lastSubs = 0;
unsigned long long scanSerial = 0;
unsigned long long unloadSerial = 0;
bool scannedOnce = false;

// Delivery turns. A refresh that found changes, and every callback setter,
// takes the next turn while it holds cacheMutex, then lets go of the lock
// and waits for its turn before calling back: the callbacks come one turn
// at a time, in the order the scans found the changes, so that a list kept
// from them never hears of an unload after the load of what took its
// place, nor of a load after its unload. Nobody waits for a turn while
// holding cacheMutex, so a callback may fork (the fork handler takes
// cacheMutex) without waiting for a thread that waits for it.
std::mutex turnMutex;
std::condition_variable turnChanged;
unsigned long long turnsGiven = 0;  // under cacheMutex
unsigned long long turnServed = 0;  // under turnMutex: whose callbacks may run
std::uint32_t turnsWaiting = 0;     // under turnMutex
// The turn the calling thread holds (given, awaited or being served), plus
// one; 0 for none.
thread_local unsigned long long turnHere = 0;

// One delivery turn: given under cacheMutex, awaited and served without it,
// passed on however the callbacks leave (returning, throwing, or cancelling
// the thread).
class Turn final {
 public:
  Turn() : number_(turnsGiven++) { turnHere = number_ + 1; }
  ~Turn() {
    if (!awaited_) await();
    turnHere = 0;
    {
      const std::lock_guard lock(turnMutex);
      turnServed = number_ + 1;
    }
    turnChanged.notify_all();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  // Without cacheMutex. The wait is no cancellation point: a thread
  // cancelled there would leave its turn unserved for good.
  void await() {
    awaited_ = true;
    int cancelState = 0;
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
    {
      std::unique_lock lock(turnMutex);
      if (turnServed != number_) {
        ++turnsWaiting;
        turnChanged.wait(lock, [this] { return turnServed == number_; });
        --turnsWaiting;
      }
    }
    ::pthread_setcancelstate(cancelState, nullptr);
  }

 private:
  const unsigned long long number_;
  bool awaited_ = false;
};

// Calls back for each record. A callback that throws is still called for
// the records after it, and so is every later delivery: the first exception
// is kept in `first` for the caller to rethrow once its turn is passed on. A
// thread cancelled in a callback unwinds on (its remaining deliveries end
// with it).
void deliverEach(RurereCrashBinaryImageCallback callback,
                 const std::vector<const RurereCrashBinaryImage*>& images,
                 std::exception_ptr& first) {
  for (const auto* image : images) {
    try {
      callback(image);
    } catch (...) {
      // The unwinding of a cancelled thread is no C++ exception (nothing
      // can hold it): it goes on.
      std::exception_ptr thrown = std::current_exception();
      if (!thrown) throw;
      if (!first) first = std::move(thrown);
    }
  }
}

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

// fork(). A child has only the thread that forked, so whatever the parent's
// other threads held at the fork must not hold the child up. cacheMutex is
// taken before the fork (unless the forking thread holds it already, as a
// signal handler interrupting our own code would), so that no other thread
// is inside a scan, an unlink or a free, nor inside dl_iterate_phdr for us,
// when the address space is copied: the child starts with a list in one
// piece and the lock free. The prepare handler runs before the C library
// takes its own locks for the fork, and the holders of cacheMutex wait for
// nothing but the loader's list lock and the allocator, which the forking
// thread does not hold there.
//
// In the child, the read sections counted are the forking thread's own
// (the others never end there), and the turns are renumbered: those of the
// parent's other threads, waiting or calling back, are void, and the
// forking thread's own turn, when it holds one (it forked from a callback),
// is served now.
thread_local bool lockedForForkHere = false;

void lockBeforeFork() {
  if (cacheHeldHere) return;
  cacheMutex.lock();
  lockedForForkHere = true;
}

void unlockInParent() {
  if (!lockedForForkHere) return;
  lockedForForkHere = false;
  cacheMutex.unlock();
}

void renewInChild() {
  // The forking thread holds the lock in the child too: it releases it, as
  // in the parent (a lock made anew would still be held in the eyes of a
  // lock checker, which saw it taken and never released).
  unlockInParent();
  readerCounts[0].store(heldHere[0], std::memory_order_seq_cst);
  readerCounts[1].store(heldHere[1], std::memory_order_seq_cst);
  ::new (&turnMutex) std::mutex();
  ::new (&turnChanged) std::condition_variable();
  turnsWaiting = 0;
  if (turnHere != 0) {
    turnServed = turnHere - 1;
    turnsGiven = turnHere;
  } else {
    turnServed = turnsGiven;
  }
}

[[maybe_unused]] const bool forkHandlersSet =
    ::pthread_atfork(lockBeforeFork, unlockInParent, renewInChild) == 0;

// The cache allocates and frees only under cacheMutex, which the fork
// handler holds: no thread of ours is inside the allocator at a fork, so a
// child never meets an allocator lock that one of them held (not every
// allocator renews its locks in the child).
template <class T>
void freeUnderLock(std::vector<T>& vector) {
  std::vector<T>().swap(vector);
}

void retire(ImageNode* node) {
  node->retiredNext = retiredSinceFlip;
  retiredSinceFlip = node;
  ++retiredCount;
}

void freeRetired(ImageNode* node) {
  while (node != nullptr) {
    std::unique_ptr<ImageNode> owned(node);
    node = node->retiredNext;
    --retiredCount;
  }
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

// Under cacheMutex: takes the node out of the list; readers already on it
// walk on through its next pointer, which stays as it is.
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

// A streaming 64-bit digest, the same whether the bytes come in one piece
// or in several.
class Digest {
 public:
  void add(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
      pending_ |= static_cast<std::uint64_t>(bytes[i]) << (8 * pendingBytes_);
      if (++pendingBytes_ == 8) mix();
    }
  }
  std::uint64_t finish() {
    mix();
    std::uint64_t h = state_ ^ length_;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
  }

 private:
  void mix() {
    state_ = (state_ ^ pending_) * 0x9E3779B97F4A7C15ULL;
    state_ ^= state_ >> 29;
    length_ += pendingBytes_;
    pending_ = 0;
    pendingBytes_ = 0;
  }
  std::uint64_t state_ = 0xcbf29ce484222325ULL;
  std::uint64_t length_ = 0;
  std::uint64_t pending_ = 0;
  unsigned pendingBytes_ = 0;
};

// Inside the loader's lock, or for a permanent image: reads in place.
std::uint64_t digestInPlace(const Region (&regions)[kDigestRegions]) {
  Digest digest;
  for (const Region& region : regions) {
    digest.add(&region.size, sizeof region.size);
    if (region.start != 0) digest.add(reinterpret_cast<const void*>(region.start), region.size);
  }
  return digest.finish();
}

// Anywhere: reads through the safe copy; false when a byte is unreadable.
bool digestThroughCopy(const Region (&regions)[kDigestRegions], std::uint64_t* result) {
  Digest digest;
  unsigned char chunk[512];
  for (const Region& region : regions) {
    digest.add(&region.size, sizeof region.size);
    if (region.start == 0) continue;
    for (std::size_t done = 0; done < region.size;) {
      const std::size_t piece = std::min(sizeof chunk, region.size - done);
      if (!mem_copy_safely(reinterpret_cast<const void*>(region.start + done), chunk,
                           static_cast<int>(piece))) {
        return false;
      }
      digest.add(chunk, piece);
      done += piece;
    }
  }
  *result = digest.finish();
  return true;
}

std::int32_t cpuTypeFor(ElfW(Half) machine, std::int32_t* subType) {
  switch (machine) {
    case EM_X86_64:
      *subType = 3;
      return 0x01000007;
    case EM_AARCH64:
      *subType = 0;
      return 0x0100000C;
    case EM_386:
      *subType = 3;
      return 7;
    case EM_ARM:
      *subType = 9;
      return 12;
    default:
      *subType = -1;
      return -1;
  }
}

std::size_t gnuHashSymbolCount(const std::uint32_t* table) {
  const std::uint32_t bucketCount = table[0];
  const std::uint32_t symbolOffset = table[1];
  const std::uint32_t bloomSize = table[2];
  const auto* buckets = reinterpret_cast<const std::uint32_t*>(
      reinterpret_cast<const ElfW(Addr)*>(table + 4) + bloomSize);
  const std::uint32_t* chains = buckets + bucketCount;
  std::uint32_t last = 0;
  for (std::uint32_t i = 0; i < bucketCount; ++i) {
    if (buckets[i] > last) last = buckets[i];
  }
  if (last < symbolOffset) return symbolOffset;
  while ((chains[last - symbolOffset] & 1U) == 0) ++last;
  return last + 1;
}

void readDynamicSymbols(ImageNode* node, const ElfW(Dyn) * dynamic, std::uintptr_t base) {
  const std::uint32_t* hash = nullptr;
  const std::uint32_t* gnuHash = nullptr;
  for (const ElfW(Dyn)* entry = dynamic; entry->d_tag != DT_NULL; ++entry) {
    switch (entry->d_tag) {
      case DT_SYMTAB:
        node->symbols =
            reinterpret_cast<const ElfW(Sym)*>(image_dynamic_pointer(entry->d_un.d_ptr, base));
        break;
      case DT_STRTAB:
        node->strings =
            reinterpret_cast<const char*>(image_dynamic_pointer(entry->d_un.d_ptr, base));
        break;
      case DT_STRSZ:
        node->stringsSize = entry->d_un.d_val;
        break;
      case DT_HASH:
        hash =
            reinterpret_cast<const std::uint32_t*>(image_dynamic_pointer(entry->d_un.d_ptr, base));
        break;
      case DT_GNU_HASH:
        gnuHash =
            reinterpret_cast<const std::uint32_t*>(image_dynamic_pointer(entry->d_un.d_ptr, base));
        break;
      default:
        break;
    }
  }
  if (node->symbols == nullptr || node->strings == nullptr) {
    node->symbols = nullptr;
    return;
  }
  if (hash != nullptr) {
    node->symbolCount = hash[1];
  } else if (gnuHash != nullptr) {
    node->symbolCount = gnuHashSymbolCount(gnuHash);
  }
}

// The note segment lies inside the loader's lock or a permanent image, so
// it is read in place; every length in it is checked against the segment's
// end before a pointer past it is formed.
void readBuildID(ImageNode* node, const ElfW(Phdr) & header, std::uintptr_t base) {
  const std::uintptr_t start = base + header.p_vaddr;
  RurereCrashBuildIdNote note{};
  if (!elf_find_build_id_note(reinterpret_cast<const std::uint8_t*>(start), header.p_memsz,
                              header.p_align, kMaxBuildID, &note)) {
    return;
  }
  const std::uintptr_t descriptor = start + note.offset;
  std::memcpy(node->buildID, reinterpret_cast<const void*>(descriptor), note.length);
  node->buildIDAddress = descriptor;
  node->image.buildID = node->buildID;
  node->image.buildIDLength = note.length;
  node->image.uuid = note.length >= 16 ? node->buildID : nullptr;
}

std::unique_ptr<ImageNode> makeNode(const dl_phdr_info* info) {
  auto node = std::make_unique<ImageNode>();
  const std::uintptr_t base = info->dlpi_addr;
  if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    node->path.assign(path, length > 0 ? static_cast<std::size_t>(length) : 0);
  } else {
    node->path = info->dlpi_name;
  }
  std::uintptr_t lowest = UINTPTR_MAX;
  std::uintptr_t highest = 0;
  const ElfW(Dyn)* dynamic = nullptr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type == PT_LOAD) {
      if (header.p_vaddr < lowest) lowest = header.p_vaddr;
      if (header.p_vaddr + header.p_memsz > highest) highest = header.p_vaddr + header.p_memsz;
      if (node->segmentCount < kMaxSegments) {
        node->segments[node->segmentCount++] = {base + header.p_vaddr,
                                                base + header.p_vaddr + header.p_memsz};
      }
    } else if (header.p_type == PT_NOTE && node->image.buildID == nullptr) {
      readBuildID(node.get(), header, base);
    } else if (header.p_type == PT_DYNAMIC) {
      dynamic = reinterpret_cast<const ElfW(Dyn)*>(base + header.p_vaddr);
    }
  }
  if (lowest == UINTPTR_MAX) return nullptr;
  node->image.address = base + lowest;
  node->image.vmAddress = lowest;
  node->image.size = highest - lowest;
  node->image.slide = base;
  node->image.name = node->path.c_str();
  const auto* elfHeader = reinterpret_cast<const ElfW(Ehdr)*>(base + lowest);
  if (std::memcmp(elfHeader->e_ident, ELFMAG, SELFMAG) == 0) {
    node->image.cpuType = cpuTypeFor(elfHeader->e_machine, &node->image.cpuSubType);
  }
  if (dynamic != nullptr) readDynamicSymbols(node.get(), dynamic, base);
  node->digestRegions[0] = {reinterpret_cast<std::uintptr_t>(info->dlpi_phdr),
                            sizeof(ElfW(Phdr)) * info->dlpi_phnum};
  if (node->symbols != nullptr) {
    node->digestRegions[1] = {reinterpret_cast<std::uintptr_t>(node->symbols),
                              sizeof(ElfW(Sym)) * node->symbolCount};
    node->digestRegions[2] = {reinterpret_cast<std::uintptr_t>(node->strings), node->stringsSize};
  }
  return node;
}

// Only the dynamic symbols: reading a file's full symbol table made
// start-up take seconds for large unstripped programs (the image cache
// starts before the crash state is read). A permanent image's index is built
// after the loader's lock is released, so that the program's own loads are
// not held up by the big libraries it starts with; it reads names in place
// later. Any other image's index is built inside the lock, with its names
// copied: once the lock is gone, that image may be unloaded at any moment.
void buildSymbolIndex(ImageNode* node) {
  node->index.addDynamicSymbols(node->symbols, node->symbolCount, node->strings, node->stringsSize,
                                node->permanent ? rurere::crash::SymbolIndex::Names::inMapping
                                                : rurere::crash::SymbolIndex::Names::copied);
  node->index.finish();
  // Nothing reads the mapping's tables through the node from here on.
  node->symbols = nullptr;
  node->strings = nullptr;
}

// Whether the loader reports the image at address as loaded now (its
// lock-free lookup, safe while other threads are stopped). An address of an
// image unloaded since the last refresh gets no symbol name: the copy would
// name code that is no longer there.
bool loadedNow(std::uintptr_t address) {
  dl_find_object object{};
  return ::_dl_find_object(reinterpret_cast<void*>(address), &object) == 0;
}

// What the safe copy says of whether a record still describes what is
// mapped at its place.
enum class Mapping {
  held,      // the same file, checked
  replaced,  // unloaded, or another file or build there now
  unknown,   // no copy could be made at all, so nothing was checked
};

// After a failed copy: whether the memory was unreadable, or whether no copy
// can be made at all (the direct read refused and no descriptor left for
// the pipe), which says nothing of the memory.
Mapping afterFailedCopy() {
  return mem_copy_possible() ? Mapping::replaced : Mapping::unknown;
}

// Whether the loader's entry for the image at the node's place names the
// node's path: the same build loaded again from another path, at the same
// place, keeps the build id but is another file. Read through the loader's
// lock-free lookup and the safe copy.
Mapping loaderNamesPath(const ImageNode& node) {
  dl_find_object object{};
  if (::_dl_find_object(reinterpret_cast<void*>(node.image.address), &object) != 0) {
    return Mapping::replaced;
  }
  std::uintptr_t name = 0;
  if (!mem_copy_safely(
          reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(object.dlfo_link_map) +
                                        offsetof(link_map, l_name)),
          &name, static_cast<int>(sizeof name))) {
    return afterFailedCopy();
  }
  // The path and its terminator, piece by piece: a shorter name ends
  // earlier, and may end just before memory that cannot be read.
  const std::size_t length = node.path.size() + 1;
  char piece[128];
  for (std::size_t done = 0; done < length;) {
    const std::size_t size = std::min(sizeof piece, length - done);
    if (!mem_copy_safely(reinterpret_cast<const void*>(name + done), piece,
                         static_cast<int>(size))) {
      return afterFailedCopy();
    }
    if (std::memcmp(piece, node.path.c_str() + done, size) != 0) return Mapping::replaced;
    done += size;
  }
  return Mapping::held;
}

// Whether the mapping of an image that may be unloaded still holds the file
// the node was made from: another build may have been loaded in its place
// since the last refresh (the build id, or the digest, tells), or the same
// build from another path (the loader's name for it tells).
Mapping stillMapped(const ImageNode& node) {
  if (node.buildIDAddress != 0) {
    std::uint8_t now[kMaxBuildID];
    if (!mem_copy_safely(reinterpret_cast<const void*>(node.buildIDAddress), now,
                         static_cast<int>(node.image.buildIDLength))) {
      return afterFailedCopy();
    }
    if (std::memcmp(now, node.buildID, node.image.buildIDLength) != 0) return Mapping::replaced;
  } else {
    std::uint64_t digest = 0;
    if (!digestThroughCopy(node.digestRegions, &digest)) return afterFailedCopy();
    if (digest != node.digest) return Mapping::replaced;
  }
  return loaderNamesPath(node);
}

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

const ImageNode* nodeAt(std::uint32_t index) {
  const ImageNode* found = nullptr;
  std::uint32_t position = 0;
  forEachAvailable([&](const ImageNode* node) {
    if (position++ == index) {
      found = node;
      return false;
    }
    return true;
  });
  return found;
}

bool nameMatches(const char* path, const char* name, bool exactMatch) {
  return exactMatch ? std::strcmp(path, name) == 0 : std::strstr(path, name) != nullptr;
}

struct ScanState {
  unsigned long long serial = 0;
  std::vector<std::unique_ptr<ImageNode>> fresh;
  std::vector<ImageNode*> revived;
};

// Under cacheMutex, inside the loader's lock: whether the node describes the
// candidate, the image mapped now. The same place, span and path are not
// enough: a rebuilt library loaded in its predecessor's place repeats them.
// The build id is a hash of the file's contents; without one, nothing was
// unloaded since the node was confirmed (so nothing can have replaced it),
// or the digest of what the node is derived from is the same.
bool describes(const ImageNode& node, ImageNode& candidate, unsigned long long subs) {
  if (node.image.address != candidate.image.address || node.image.size != candidate.image.size ||
      node.path != candidate.path) {
    return false;
  }
  if (node.permanent) return true;  // never unloaded, so never replaced
  if (node.image.buildID != nullptr || candidate.image.buildID != nullptr) {
    return node.image.buildID != nullptr && candidate.image.buildID != nullptr &&
           node.image.buildIDLength == candidate.image.buildIDLength &&
           std::memcmp(node.buildID, candidate.buildID, node.image.buildIDLength) == 0;
  }
  if (node.available.load(std::memory_order_relaxed) && node.confirmedSubs == subs) return true;
  if (candidate.digest == 0) candidate.digest = digestInPlace(candidate.digestRegions);
  return node.digest == candidate.digest;
}

ImageNode* linkedNode(ImageNode& candidate, unsigned long long subs, bool available,
                      unsigned long long serial) {
  for (ImageNode* node = rootNode()->next.load(std::memory_order_relaxed); node != nullptr;
       node = node->next.load(std::memory_order_relaxed)) {
    if (node->available.load(std::memory_order_relaxed) != available) continue;
    if (node->seenInScan == serial) continue;
    if (available) {
      // An image already listed at that place under that path: kept only
      // when it is the same file.
      if (node->image.address == candidate.image.address && node->path == candidate.path) {
        return describes(*node, candidate, subs) ? node : nullptr;
      }
    } else if (!node->permanent && describes(*node, candidate, subs)) {
      return node;
    }
  }
  return nullptr;
}

int scanImage(dl_phdr_info* info, std::size_t size, void* data) {
  auto* scan = static_cast<ScanState*>(data);
  auto candidate = makeNode(info);
  if (!candidate) return 0;
  // Read with the list, under the same lock: an unload that replaced an
  // image seen here has moved it.
  const unsigned long long subs =
      size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs ? info->dlpi_subs : ~0ULL;
  if (ImageNode* existing = linkedNode(*candidate, subs, true, scan->serial)) {
    existing->seenInScan = scan->serial;
    existing->confirmedSubs = subs;
    return 0;
  }
  // The same file loaded again at the same place takes its old node back:
  // a program that loads and unloads one library over and over would
  // otherwise grow the cache by a node, and a copy of its symbols, at every
  // load.
  if (ImageNode* unloaded = linkedNode(*candidate, subs, false, scan->serial)) {
    unloaded->seenInScan = scan->serial;
    unloaded->confirmedSubs = subs;
    scan->revived.push_back(unloaded);
    return 0;
  }
  candidate->permanent = permanent_image_contains(candidate->image.address);
  if (!candidate->permanent) {
    if (candidate->image.buildID == nullptr && candidate->digest == 0) {
      candidate->digest = digestInPlace(candidate->digestRegions);
    }
    buildSymbolIndex(candidate.get());
  }
  candidate->seenInScan = scan->serial;
  candidate->confirmedSubs = subs;
  scan->fresh.push_back(std::move(candidate));
  return 0;
}

int readCounters(dl_phdr_info* info, std::size_t size, void* data) {
  auto* counters = static_cast<unsigned long long*>(data);
  if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
    counters[0] = info->dlpi_adds;
    counters[1] = info->dlpi_subs;
  }
  return 1;  // the counters are the same in every entry
}

// Under cacheMutex: frees the oldest unloaded nodes beyond the few kept.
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

}  // namespace

unsigned binary_image_cache_read_begin() {
  const unsigned phase = readerPhase.load(std::memory_order_seq_cst) & 1U;
  readerCounts[phase].fetch_add(1, std::memory_order_seq_cst);
  ++heldHere[phase];
  return phase;
}

void binary_image_cache_read_end(unsigned token) {
  --heldHere[token & 1U];
  readerCounts[token & 1U].fetch_sub(1, std::memory_order_release);
}

void binary_image_cache_start() {
  {
    const CacheLock lock;
    if (tail != nullptr) return;
    tail = rootNode();
    rootNode()->next.store(nullptr, std::memory_order_seq_cst);
    scannedOnce = false;
    started.store(true, std::memory_order_seq_cst);
  }
  permanent_images_learn();
  binary_image_cache_refresh();
}

void binary_image_cache_stop() {
  const CacheLock lock;
  if (tail == nullptr) return;
  started.store(false, std::memory_order_seq_cst);
  // Readers inside a section may still walk the list or hold its records:
  // the nodes are unlinked here and freed once those readers have left.
  ImageNode* node = rootNode()->next.exchange(nullptr, std::memory_order_seq_cst);
  while (node != nullptr) {
    ImageNode* const next = node->next.load(std::memory_order_relaxed);
    retire(node);
    node = next;
  }
  tail = nullptr;
  reclaim();
}

void binary_image_cache_refresh() {
  std::vector<const RurereCrashBinaryImage*> added;
  std::vector<const RurereCrashBinaryImage*> removed;
  RurereCrashBinaryImageCallback onRemove = nullptr;
  RurereCrashBinaryImageCallback onAdd = nullptr;
  // Entered before any unlink: the records handed to the callbacks below
  // stay until they return. Scoped, so that a callback that throws or
  // cancels its thread cannot leave it open (which would stop all freeing).
  std::optional<BinaryImageCacheReadScope> section;
  // Declared after the section, so passed on before the section ends.
  std::optional<Turn> turn;
  {
    const CacheLock lock;
    if (tail == nullptr) return;
    unsigned long long counters[2] = {0, 0};
    ::dl_iterate_phdr(readCounters, counters);
    if (scannedOnce && counters[0] == lastAdds && counters[1] == lastSubs) {
      reclaim();
      return;
    }
    section.emplace();
    ScanState scan;
    scan.serial = ++scanSerial;
    ::dl_iterate_phdr(scanImage, &scan);
    lastAdds = counters[0];
    lastSubs = counters[1];
    scannedOnce = true;
    for (ImageNode* node = rootNode()->next.load(std::memory_order_relaxed); node != nullptr;
         node = node->next.load(std::memory_order_relaxed)) {
      if (!node->available.load(std::memory_order_relaxed) || node->seenInScan == scan.serial) {
        continue;
      }
      node->available.store(false, std::memory_order_release);
      node->unloadedAt = ++unloadSerial;
      removed.push_back(&node->image);
    }
    for (ImageNode* node : scan.revived) {
      node->available.store(true, std::memory_order_release);
      added.push_back(&node->image);
    }
    for (auto& node : scan.fresh) {
      if (node->permanent) buildSymbolIndex(node.get());
      node->available.store(true, std::memory_order_relaxed);
      ImageNode* raw = node.release();
      tail->next.store(raw, std::memory_order_seq_cst);
      tail = raw;
      added.push_back(&raw->image);
    }
    boundUnloaded();
    onRemove = removed.empty() ? nullptr : removeCallback;
    onAdd = added.empty() ? nullptr : addCallback;
    if (onRemove != nullptr || onAdd != nullptr) turn.emplace();
  }
  std::exception_ptr thrown;
  if (turn) {
    turn->await();
    if (onRemove != nullptr) deliverEach(onRemove, removed, thrown);
    if (onAdd != nullptr) deliverEach(onAdd, added, thrown);
    turn.reset();
  }
  section.reset();
  {
    const CacheLock lock;
    reclaim();
    freeUnderLock(added);
    freeUnderLock(removed);
  }
  if (thrown) std::rethrow_exception(thrown);
}

void binary_image_cache_iterate(RurereCrashBinaryImageIterator callback, void* context) {
  const BinaryImageCacheReadScope section;
  forEachAvailable([&](const ImageNode* node) {
    callback(&node->image, context);
    return true;
  });
}

void binary_image_cache_iterate_mapped(RurereCrashBinaryImageIterator callback, void* context) {
  const BinaryImageCacheReadScope section;
  forEachAvailable([&](const ImageNode* node) {
    const Mapping mapping = node->permanent ? Mapping::held : stillMapped(*node);
    if (mapping == Mapping::held) {
      callback(&node->image, context);
    } else if (mapping == Mapping::unknown) {
      // Listed as the cache knows it, but without a build id that nothing
      // confirmed.
      RurereCrashBinaryImage unchecked = node->image;
      unchecked.uuid = nullptr;
      unchecked.buildID = nullptr;
      unchecked.buildIDLength = 0;
      callback(&unchecked, context);
    }
    return true;
  });
}

std::int32_t binary_image_cpu_type(std::uint16_t machine, std::int32_t* subType) {
  return cpuTypeFor(machine, subType);
}

void binary_image_cache_set_add_callback(RurereCrashBinaryImageCallback callback) {
  std::vector<const RurereCrashBinaryImage*> cached;
  std::optional<BinaryImageCacheReadScope> section;
  std::optional<Turn> turn;
  {
    const CacheLock lock;
    addCallback = callback;
    if (callback != nullptr) {
      section.emplace();
      forEachAvailable([&](const ImageNode* node) {
        cached.push_back(&node->image);
        return true;
      });
    }
    turn.emplace();
  }
  // Once the turn comes, every delivery of an earlier turn (to the callback
  // set before) has ended; every later one goes to this callback and tells
  // of changes after the list replayed here.
  turn->await();
  std::exception_ptr thrown;
  if (callback != nullptr) deliverEach(callback, cached, thrown);
  turn.reset();
  {
    const CacheLock lock;
    freeUnderLock(cached);
  }
  if (thrown) std::rethrow_exception(thrown);
}

void binary_image_cache_set_remove_callback(RurereCrashBinaryImageCallback callback) {
  std::optional<Turn> turn;
  {
    const CacheLock lock;
    removeCallback = callback;
    turn.emplace();
  }
  turn->await();
}

void binary_image_cache_refresh_logged() {
  try {
    binary_image_cache_refresh();
  } catch (const std::exception& error) {
    RURERECRASH_LOG_ERROR("An image callback threw: %s", error.what());
  } catch (...) {
    // The unwinding of a cancelled thread goes on.
    if (!std::current_exception()) throw;
    RURERECRASH_LOG_ERROR("An image callback threw");
  }
}

void* rurerecrash_dlopen(const char* file, int mode) {
  void* handle = ::dlopen(file, mode);
  binary_image_cache_refresh_logged();
  return handle;
}

int rurerecrash_dlclose(void* handle) {
  const int result = ::dlclose(handle);
  binary_image_cache_refresh_logged();
  return result;
}

std::uint32_t dyld_image_count() {
  const BinaryImageCacheReadScope section;
  std::uint32_t count = 0;
  forEachAvailable([&](const ImageNode*) {
    ++count;
    return true;
  });
  return count;
}

namespace {

std::uint32_t imageNamed(const char* imageName, bool exactMatch, const ImageNode** found) {
  std::uint32_t index = 0;
  std::uint32_t result = UINT32_MAX;
  forEachAvailable([&](const ImageNode* node) {
    if (nameMatches(node->image.name, imageName, exactMatch)) {
      result = index;
      *found = node;
      return false;
    }
    ++index;
    return true;
  });
  return result;
}

}  // namespace

std::uint32_t dyld_image_named(const char* imageName, bool exactMatch) {
  if (imageName == nullptr) return UINT32_MAX;
  const BinaryImageCacheReadScope section;
  const ImageNode* node = nullptr;
  return imageNamed(imageName, exactMatch, &node);
}

const std::uint8_t* dyld_image_uuid(const char* imageName, bool exactMatch) {
  if (imageName == nullptr) return nullptr;
  const BinaryImageCacheReadScope section;
  const ImageNode* node = nullptr;
  imageNamed(imageName, exactMatch, &node);
  return node == nullptr ? nullptr : node->image.uuid;
}

bool dyld_get_binary_image(std::uint32_t index, RurereCrashBinaryImage* image, bool) {
  const BinaryImageCacheReadScope section;
  const ImageNode* node = nodeAt(index);
  if (node == nullptr) return false;
  *image = node->image;
  return true;
}

bool dyld_dladdr(std::uintptr_t address, RurereCrashDladdrInfo* info) {
  *info = {};
  const BinaryImageCacheReadScope section;
  const ImageNode* owner = nullptr;
  forEachAvailable([&](const ImageNode* node) {
    for (int i = 0; i < node->segmentCount; ++i) {
      if (address >= node->segments[i].start && address < node->segments[i].end) {
        owner = node;
        return false;
      }
    }
    return true;
  });
  if (owner == nullptr) return false;
  info->imageName = owner->image.name;
  info->imageBase = owner->image.address;
  const std::uintptr_t unslid = address - owner->image.slide;
  rurere::crash::SymbolIndex::Match match{};
  if ((owner->permanent || (loadedNow(address) && stillMapped(*owner) == Mapping::held)) &&
      owner->index.lookup(unslid, &match)) {
    info->symbolAddress = match.value + owner->image.slide;
    info->symbolSize = match.size;
    info->symbolName = match.name;
  }
  return true;
}

BinaryImageCacheRecordCounts binary_image_cache_record_counts() {
  const CacheLock lock;
  BinaryImageCacheRecordCounts counts{0, retiredCount, 0};
  {
    const std::lock_guard turns(turnMutex);
    counts.deliveriesWaiting = turnsWaiting;
  }
  for (ImageNode* node = rootNode()->next.load(std::memory_order_relaxed); node != nullptr;
       node = node->next.load(std::memory_order_relaxed)) {
    ++counts.linked;
  }
  return counts;
}
