/*
 * Mirrors the dynamic loader's set of loaded ELF images in a linked list, so that names, build ids
 * and symbols can be looked up by index, name or address. A refresh scans the loader under the
 * cache lock, matches what it finds against the linked nodes, flags vanished nodes unavailable and
 * appends new ones at the tail; with the lock released, it tells the callbacks of the changes when
 * its turn comes. Queries take no cache lock: they walk the available nodes inside a read section.
 * Until binary_image_cache_start has set the tail, a refresh returns at once.
 */
#include "telemetry/rurere_crash/recording/tools/binary_images.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "telemetry/rurere_crash/recording/tools/dynamic_symbols.h"
#include "telemetry/rurere_crash/recording/tools/image_cache_fork.h"
#include "telemetry/rurere_crash/recording/tools/image_delivery.h"
#include "telemetry/rurere_crash/recording/tools/image_identity.h"
#include "telemetry/rurere_crash/recording/tools/image_records.h"
#include "telemetry/rurere_crash/recording/tools/logger.h"
#include "telemetry/rurere_crash/recording/tools/permanent_images.h"

// The scan and the functions of binary_images.h. The records and their
// reclamation, the delivery turns, fork handling, image identity and the
// dynamic symbols each live in a file of their own (image_records.h,
// image_delivery.h, image_cache_fork.h, image_identity.h, dynamic_symbols.h).

namespace rurere::crash::image_cache {
namespace {

// Set under cacheMutex; a delivery uses the callbacks set when its turn was
// given, so that a callback set after a scan never hears that scan's
// changes on top of the replay of what the scan left.
RurereCrashBinaryImageCallback addCallback = nullptr;
RurereCrashBinaryImageCallback removeCallback = nullptr;
// The loader's load and unload counters as of the last scan. They mean something only while
// scannedOnce is true.
unsigned long long lastAdds = 0;
unsigned long long lastSubs = 0;
// Raised before each scan and stamped on the nodes it meets, so nodes left over from earlier scans
// stand out without a pass to clear marks.
unsigned long long scanSerial = 0;
unsigned long long unloadSerial = 0;
// Cleared by a start, so that a cache stopped and started again rescans even when the loader's
// counters have not moved.
bool scannedOnce = false;

// Each case writes subType, so it must not be null. A machine not listed gives -1 for both values.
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

// Builds a node that is not yet linked from one loader entry, or gives null when the entry has no
// PT_LOAD segment. The image spans from the lowest segment start to the highest end: segments at
// 0x0 (0x1000 long) and 0x2000 (0x500 long) give a size of 0x2500, gap included.
std::unique_ptr<ImageNode> makeNode(const dl_phdr_info* info) {
  auto node = std::make_unique<ImageNode>();
  const std::uintptr_t base = info->dlpi_addr;
  // The loader lists the main program with an empty name, so its path comes from the /proc link.
  if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink writes no terminator, so the length has to be passed on; a failure returns -1 and
    // leaves the path empty.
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
      // Segments past the limit still widen the image's range, but are not among those dyld_dladdr
      // searches.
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
  // Points into the node's own string, so path must not change from here on. Moving the unique_ptr
  // is harmless, because the node itself stays where it is.
  node->image.name = node->path.c_str();
  const auto* elfHeader = reinterpret_cast<const ElfW(Ehdr)*>(base + lowest);
  // The machine field is read only after the magic proves that an ELF header lies at the lowest
  // segment.
  if (std::memcmp(elfHeader->e_ident, ELFMAG, SELFMAG) == 0) {
    node->image.cpuType = cpuTypeFor(elfHeader->e_machine, &node->image.cpuSubType);
  }
  if (dynamic != nullptr) readDynamicSymbols(node.get(), dynamic, base);
  // The memory a digest is taken over when the image has no build id: the program headers and, if
  // symbols were found, the symbol and string tables.
  node->digestRegions[0] = {reinterpret_cast<std::uintptr_t>(info->dlpi_phdr),
                            sizeof(ElfW(Phdr)) * info->dlpi_phnum};
  if (node->symbols != nullptr) {
    node->digestRegions[1] = {reinterpret_cast<std::uintptr_t>(node->symbols),
                              sizeof(ElfW(Sym)) * node->symbolCount};
    node->digestRegions[2] = {reinterpret_cast<std::uintptr_t>(node->strings), node->stringsSize};
  }
  return node;
}

// The index counts available nodes only, so a refresh between two calls can make it mean another
// image. The caller must be inside a read section for as long as it uses the node.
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

// Without exactMatch any substring will do: "libc.so" matches "/usr/lib/libc.so.6", and an empty
// name matches every path.
bool nameMatches(const char* path, const char* name, bool exactMatch) {
  return exactMatch ? std::strcmp(path, name) == 0 : std::strstr(path, name) != nullptr;
}

// What one scan found, held back until the loader's iteration is over. fresh owns its nodes until
// they are linked; revived borrows nodes that are already in the list.
struct ScanState {
  unsigned long long serial = 0;
  std::vector<std::unique_ptr<ImageNode>> fresh;
  std::vector<ImageNode*> revived;
};

// Finds the listed node that stands for the candidate, among either the available or the unloaded
// ones. Nodes already stamped by this scan are passed over, so one node cannot answer for two
// entries. The caller holds the cache lock, which is why relaxed loads suffice.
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
        // A different file at the same place and path ends the search with null. The old node then
        // stays unstamped, so the refresh reports it as removed and the candidate as added.
        return describes(*node, candidate, subs) ? node : nullptr;
      }
    } else if (!node->permanent && describes(*node, candidate, subs)) {
      return node;
    }
  }
  return nullptr;
}

// Runs once per loader entry and returns 0 to keep the iteration going. It stamps nodes that are
// matched but changes neither the links nor the available flags; the refresh does that afterwards.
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
    // An image that can be unloaded has its symbols read here, while the loader is still
    // iterating. A permanent one can wait until the refresh links it.
    buildSymbolIndex(candidate.get());
  }
  candidate->seenInScan = scan->serial;
  candidate->confirmedSubs = subs;
  scan->fresh.push_back(std::move(candidate));
  return 0;
}

int readCounters(dl_phdr_info* info, std::size_t size, void* data) {
  auto* counters = static_cast<unsigned long long*>(data);
  // A loader with a shorter dl_phdr_info does not supply these fields; the caller's zeros then
  // stay.
  if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
    counters[0] = info->dlpi_adds;
    counters[1] = info->dlpi_subs;
  }
  return 1;  // the counters are the same in every entry
}

// Gives the position of the first match among the available nodes. Without a match it returns
// UINT32_MAX and leaves found untouched, so callers set their pointer to null first.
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

}  // namespace rurere::crash::image_cache

void binary_image_cache_start() {
  using namespace rurere::crash::image_cache;
  {
    const CacheLock lock;
    if (tail != nullptr) return;
    tail = rootNode();
    rootNode()->next.store(nullptr, std::memory_order_seq_cst);
    scannedOnce = false;
    started.store(true, std::memory_order_seq_cst);
  }
  // Must come before the first refresh, whose scan asks which images are permanent. Both run after
  // the lock is released, as the refresh takes it itself.
  permanent_images_learn();
  binary_image_cache_refresh();
}

void binary_image_cache_stop() {
  using namespace rurere::crash::image_cache;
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
  using namespace rurere::crash::image_cache;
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
    // Equal counters mean nothing was loaded or unloaded since the last scan. With 40 loads and 2
    // unloads stored, replacing one library gives 41 and 3 and forces a scan.
    if (scannedOnce && counters[0] == lastAdds && counters[1] == lastSubs) {
      reclaim();
      return;
    }
    section.emplace();
    ScanState scan;
    scan.serial = ++scanSerial;
    ::dl_iterate_phdr(scanImage, &scan);
    // These were read before the scan, so a load that slips in between the two iterations leaves
    // the stored values behind and the next refresh scans again.
    lastAdds = counters[0];
    lastSubs = counters[1];
    scannedOnce = true;
    for (ImageNode* node = rootNode()->next.load(std::memory_order_relaxed); node != nullptr;
         node = node->next.load(std::memory_order_relaxed)) {
      if (!node->available.load(std::memory_order_relaxed) || node->seenInScan == scan.serial) {
        continue;
      }
      // The node stays linked, so a reader standing on it can walk on and a later scan can revive
      // it.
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
      // This store makes the node reachable for readers, so its fields, index and flag have to be
      // complete before it. The list owns the node from here.
      tail->next.store(raw, std::memory_order_seq_cst);
      tail = raw;
      added.push_back(&raw->image);
    }
    boundUnloaded();
    onRemove = removed.empty() ? nullptr : removeCallback;
    onAdd = added.empty() ? nullptr : addCallback;
    // Taken while the lock is still held, so deliveries follow the order of the scans, and skipped
    // when there is nobody to tell.
    if (onRemove != nullptr || onAdd != nullptr) turn.emplace();
  }
  std::exception_ptr thrown;
  if (turn) {
    turn->await();
    if (onRemove != nullptr) deliverEach(onRemove, removed, thrown);
    if (onAdd != nullptr) deliverEach(onAdd, added, thrown);
    turn.reset();
  }
  // Ended before reclaiming, because retired nodes wait for open read sections and this one would
  // count among them.
  section.reset();
  {
    const CacheLock lock;
    reclaim();
    freeUnderLock(added);
    freeUnderLock(removed);
  }
  // Rethrown last, once the turn and the section are closed and the cleanup is done.
  if (thrown) std::rethrow_exception(thrown);
}

void binary_image_cache_iterate(RurereCrashBinaryImageIterator callback, void* context) {
  using namespace rurere::crash::image_cache;
  const BinaryImageCacheReadScope section;
  forEachAvailable([&](const ImageNode* node) {
    callback(&node->image, context);
    return true;
  });
}

void binary_image_cache_iterate_mapped(RurereCrashBinaryImageIterator callback, void* context) {
  using namespace rurere::crash::image_cache;
  const BinaryImageCacheReadScope section;
  forEachAvailable([&](const ImageNode* node) {
    // A mapping that is neither held nor unknown leaves the image out altogether.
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
  using namespace rurere::crash::image_cache;
  return cpuTypeFor(machine, subType);
}

// Installs the callback and replays the images listed at that moment. The list is gathered under
// the lock, but the callback runs without it; the read section keeps the records alive meanwhile.
// Null replays nothing and just waits for earlier deliveries.
void binary_image_cache_set_add_callback(RurereCrashBinaryImageCallback callback) {
  using namespace rurere::crash::image_cache;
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

// Replays nothing. The turn is taken purely to wait, so deliveries to the previous callback are
// over when this returns.
void binary_image_cache_set_remove_callback(RurereCrashBinaryImageCallback callback) {
  using namespace rurere::crash::image_cache;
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
  // After a failed open, or one of a library already loaded, the counters normally stand still and
  // this ends without a scan.
  binary_image_cache_refresh_logged();
  return handle;
}

// The refresh follows the close, so a remove callback hears of an image whose memory may already
// be unmapped.
int rurerecrash_dlclose(void* handle) {
  const int result = ::dlclose(handle);
  binary_image_cache_refresh_logged();
  return result;
}

std::uint32_t dyld_image_count() {
  using namespace rurere::crash::image_cache;
  const BinaryImageCacheReadScope section;
  std::uint32_t count = 0;
  forEachAvailable([&](const ImageNode*) {
    ++count;
    return true;
  });
  return count;
}

std::uint32_t dyld_image_named(const char* imageName, bool exactMatch) {
  using namespace rurere::crash::image_cache;
  if (imageName == nullptr) return UINT32_MAX;
  const BinaryImageCacheReadScope section;
  const ImageNode* node = nullptr;
  return imageNamed(imageName, exactMatch, &node);
}

// The bytes are not copied and the section here ends on return, so the caller needs a read section
// of its own around the call and the use of the result.
const std::uint8_t* dyld_image_uuid(const char* imageName, bool exactMatch) {
  using namespace rurere::crash::image_cache;
  if (imageName == nullptr) return nullptr;
  const BinaryImageCacheReadScope section;
  const ImageNode* node = nullptr;
  imageNamed(imageName, exactMatch, &node);
  return node == nullptr ? nullptr : node->image.uuid;
}

// Copies the record but not what its pointers refer to. When the index is out of range, image is
// left as it was, which is how the provider returns a zeroed record.
bool dyld_get_binary_image(std::uint32_t index, RurereCrashBinaryImage* image, bool) {
  using namespace rurere::crash::image_cache;
  const BinaryImageCacheReadScope section;
  const ImageNode* node = nodeAt(index);
  if (node == nullptr) return false;
  *image = node->image;
  return true;
}

// Finds the image by segment, then the symbol by unslid address: with slide 0x7f0000000000,
// address 0x7f0000001234 is looked up as 0x1234, and a symbol at 0x1200 is reported at
// 0x7f0000001200. True means an image was found; the symbol fields may still be empty.
bool dyld_dladdr(std::uintptr_t address, RurereCrashDladdrInfo* info) {
  using namespace rurere::crash::image_cache;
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
  // An image that can be unloaded must prove to be still in place before its symbols are used,
  // since other code may now occupy the address.
  if ((owner->permanent || (loadedNow(address) && stillMapped(*owner) == Mapping::held)) &&
      owner->index.lookup(unslid, &match)) {
    info->symbolAddress = match.value + owner->image.slide;
    info->symbolSize = match.size;
    info->symbolName = match.name;
  }
  return true;
}

// linked includes unloaded nodes still in the list, so it can exceed dyld_image_count.
BinaryImageCacheRecordCounts binary_image_cache_record_counts() {
  using namespace rurere::crash::image_cache;
  const CacheLock lock;
  BinaryImageCacheRecordCounts counts{0, retiredRecords(), 0};
  counts.deliveriesWaiting = deliveriesWaiting();
  for (ImageNode* node = rootNode()->next.load(std::memory_order_relaxed); node != nullptr;
       node = node->next.load(std::memory_order_relaxed)) {
    ++counts.linked;
  }
  return counts;
}
