#include "telemetry/rurere_crash/recording/tools/binary_images.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "telemetry/rurere_crash/recording/tools/permanent_images.h"
#include "telemetry/rurere_crash/recording/tools/symbol_index.h"

namespace {

constexpr int kMaxSegments = 16;
constexpr std::size_t kMaxBuildID = 64;

struct Segment {
  std::uintptr_t start;
  std::uintptr_t end;
};

// One cached image. Everything the fatal path reads is owned by the node,
// or lives in the mapping of an image the loader never unloads (`permanent`).
// The mapping of any other image is read only inside the loader's lock (the
// dl_iterate_phdr callback), where no thread can unload it.
struct ImageNode {
  RurereCrashBinaryImage image{};
  std::atomic<bool> available{false};
  bool permanent = false;
  std::atomic<ImageNode*> next{nullptr};
  std::string path;
  std::uint8_t buildID[kMaxBuildID] = {};
  Segment segments[kMaxSegments] = {};
  int segmentCount = 0;
  const ElfW(Sym) * symbols = nullptr;
  std::size_t symbolCount = 0;
  const char* strings = nullptr;
  std::size_t stringsSize = 0;
  rurere::crash::SymbolIndex index;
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

std::mutex cacheMutex;  // guards tail, appends, callbacks and scans
ImageNode* tail = nullptr;
std::atomic<bool> started{false};
std::atomic<RurereCrashBinaryImageCallback> addCallback{nullptr};
std::atomic<RurereCrashBinaryImageCallback> removeCallback{nullptr};
unsigned long long lastAdds = 0;
unsigned long long lastSubs = 0;
bool scannedOnce = false;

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

void readBuildID(ImageNode* node, const ElfW(Phdr) & header, std::uintptr_t base) {
  const auto* cursor = reinterpret_cast<const char*>(base + header.p_vaddr);
  const char* const end = cursor + header.p_memsz;
  while (cursor + sizeof(ElfW(Nhdr)) <= end) {
    const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(cursor);
    const char* name = cursor + sizeof(ElfW(Nhdr));
    const char* descriptor = name + ((note->n_namesz + 3) & ~3U);
    const char* next = descriptor + ((note->n_descsz + 3) & ~3U);
    if (next > end) break;
    if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 &&
        std::memcmp(name, "GNU", 4) == 0 && note->n_descsz > 0 && note->n_descsz <= kMaxBuildID) {
      std::memcpy(node->buildID, descriptor, note->n_descsz);
      node->image.buildID = node->buildID;
      node->image.buildIDLength = note->n_descsz;
      node->image.uuid = note->n_descsz >= 16 ? node->buildID : nullptr;
      return;
    }
    cursor = next;
  }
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

// Lock-free walk over the available images.
template <class Visit>
void forEachAvailable(Visit visit) {
  if (!started.load(std::memory_order_acquire)) return;
  for (ImageNode* node = rootNode()->next.load(std::memory_order_acquire); node != nullptr;
       node = node->next.load(std::memory_order_acquire)) {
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
  std::vector<std::unique_ptr<ImageNode>> fresh;
  std::vector<const ImageNode*> seen;
  std::vector<ImageNode*> revived;
};

// An unloaded image's node that describes the candidate exactly: the same
// file (path and build id) mapped at the same place. A program that loads
// and unloads one library over and over would otherwise grow the cache by a
// node, and a copy of its symbols, at every load.
ImageNode* unloadedNodeLike(const ImageNode& candidate) {
  if (candidate.image.buildID == nullptr) return nullptr;
  for (ImageNode* node = rootNode()->next.load(std::memory_order_acquire); node != nullptr;
       node = node->next.load(std::memory_order_acquire)) {
    if (!node->available.load(std::memory_order_acquire) && !node->permanent &&
        node->image.address == candidate.image.address &&
        node->image.size == candidate.image.size && node->path == candidate.path &&
        node->image.buildIDLength == candidate.image.buildIDLength &&
        node->image.buildID != nullptr &&
        std::memcmp(node->buildID, candidate.buildID, candidate.image.buildIDLength) == 0) {
      return node;
    }
  }
  return nullptr;
}

int scanImage(dl_phdr_info* info, std::size_t, void* data) {
  auto* scan = static_cast<ScanState*>(data);
  auto candidate = makeNode(info);
  if (!candidate) return 0;
  const ImageNode* existing = nullptr;
  forEachAvailable([&](const ImageNode* node) {
    if (node->image.address == candidate->image.address && node->path == candidate->path) {
      existing = node;
      return false;
    }
    return true;
  });
  if (existing != nullptr) {
    scan->seen.push_back(existing);
  } else if (ImageNode* unloaded = unloadedNodeLike(*candidate)) {
    scan->revived.push_back(unloaded);
  } else {
    candidate->permanent = permanent_image_contains(candidate->image.address);
    if (!candidate->permanent) buildSymbolIndex(candidate.get());
    scan->fresh.push_back(std::move(candidate));
  }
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

}  // namespace

void binary_image_cache_start() {
  {
    std::lock_guard lock(cacheMutex);
    if (tail != nullptr) return;
    tail = rootNode();
    rootNode()->next.store(nullptr);
    scannedOnce = false;
    started.store(true, std::memory_order_release);
  }
  permanent_images_learn();
  binary_image_cache_refresh();
}

void binary_image_cache_stop() {
  std::lock_guard lock(cacheMutex);
  if (tail == nullptr) return;
  started.store(false, std::memory_order_release);
  ImageNode* node = rootNode()->next.exchange(nullptr);
  while (node != nullptr) {
    std::unique_ptr<ImageNode> owned(node);
    node = node->next.load();
  }
  tail = nullptr;
}

void binary_image_cache_refresh() {
  std::vector<const RurereCrashBinaryImage*> added;
  std::vector<const RurereCrashBinaryImage*> removed;
  {
    std::lock_guard lock(cacheMutex);
    if (tail == nullptr) return;
    unsigned long long counters[2] = {0, 0};
    ::dl_iterate_phdr(readCounters, counters);
    if (scannedOnce && counters[0] == lastAdds && counters[1] == lastSubs) return;
    ScanState scan;
    ::dl_iterate_phdr(scanImage, &scan);
    lastAdds = counters[0];
    lastSubs = counters[1];
    scannedOnce = true;
    forEachAvailable([&](const ImageNode* node) {
      bool present = false;
      for (const ImageNode* seen : scan.seen) present = present || seen == node;
      if (!present) {
        const_cast<ImageNode*>(node)->available.store(false, std::memory_order_release);
        removed.push_back(&node->image);
      }
      return true;
    });
    for (ImageNode* node : scan.revived) {
      node->available.store(true, std::memory_order_release);
      added.push_back(&node->image);
    }
    for (auto& node : scan.fresh) {
      if (node->permanent) buildSymbolIndex(node.get());
      node->available.store(true, std::memory_order_relaxed);
      ImageNode* raw = node.release();
      tail->next.store(raw, std::memory_order_release);
      tail = raw;
      added.push_back(&raw->image);
    }
  }
  if (const auto callback = removeCallback.load()) {
    for (const auto* image : removed) callback(image);
  }
  if (const auto callback = addCallback.load()) {
    for (const auto* image : added) callback(image);
  }
}

void binary_image_cache_iterate(RurereCrashBinaryImageIterator callback, void* context) {
  forEachAvailable([&](const ImageNode* node) {
    callback(&node->image, context);
    return true;
  });
}

void binary_image_cache_set_add_callback(RurereCrashBinaryImageCallback callback) {
  std::lock_guard lock(cacheMutex);
  addCallback.store(callback);
  if (callback == nullptr) return;
  forEachAvailable([&](const ImageNode* node) {
    callback(&node->image);
    return true;
  });
}

void binary_image_cache_set_remove_callback(RurereCrashBinaryImageCallback callback) {
  removeCallback.store(callback);
}

void* rurerecrash_dlopen(const char* file, int mode) {
  void* handle = ::dlopen(file, mode);
  binary_image_cache_refresh();
  return handle;
}

int rurerecrash_dlclose(void* handle) {
  const int result = ::dlclose(handle);
  binary_image_cache_refresh();
  return result;
}

std::uint32_t dyld_image_count() {
  std::uint32_t count = 0;
  forEachAvailable([&](const ImageNode*) {
    ++count;
    return true;
  });
  return count;
}

std::uint32_t dyld_image_named(const char* imageName, bool exactMatch) {
  if (imageName == nullptr) return UINT32_MAX;
  std::uint32_t index = 0;
  std::uint32_t found = UINT32_MAX;
  forEachAvailable([&](const ImageNode* node) {
    if (nameMatches(node->image.name, imageName, exactMatch)) {
      found = index;
      return false;
    }
    ++index;
    return true;
  });
  return found;
}

const std::uint8_t* dyld_image_uuid(const char* imageName, bool exactMatch) {
  const std::uint32_t index = dyld_image_named(imageName, exactMatch);
  if (index == UINT32_MAX) return nullptr;
  const ImageNode* node = nodeAt(index);
  return node == nullptr ? nullptr : node->image.uuid;
}

bool dyld_get_binary_image(std::uint32_t index, RurereCrashBinaryImage* image, bool) {
  const ImageNode* node = nodeAt(index);
  if (node == nullptr) return false;
  *image = node->image;
  return true;
}

bool dyld_dladdr(std::uintptr_t address, RurereCrashDladdrInfo* info) {
  *info = {};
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
  if ((owner->permanent || loadedNow(address)) && owner->index.lookup(unslid, &match)) {
    info->symbolAddress = match.value + owner->image.slide;
    info->symbolSize = match.size;
    info->symbolName = match.name;
  }
  return true;
}
