#include "telemetry/rurere_crash/recording/tools/permanent_images.h"

#include <elf.h>
#include <link.h>
#include <pthread.h>
#include <sys/auxv.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <utility>
#include <vector>

namespace {

constexpr int kMaxRanges = 2048;

struct Range {
  std::uintptr_t start;
  std::uintptr_t end;
};

// Filled once, then published by the count; never changed afterwards.
Range ranges[kMaxRanges];
std::atomic<int> rangeCount{-1};
std::mutex learnMutex;

// fork(): the lock is taken before the fork, so that no other thread is
// learning (inside dl_iterate_phdr, or half way through the table) when the
// address space is copied, and a child that learns does not wait for a
// thread it does not have. The forking thread, which holds it, releases it
// in the parent and in the child alike. The learner waits for nothing but the loader's
// list lock and the allocator, which the forking thread does not hold while
// fork handlers are prepared.
thread_local bool learningHere = false;
thread_local bool lockedForForkHere = false;

void lockBeforeFork() {
  if (learningHere) return;
  learnMutex.lock();
  lockedForForkHere = true;
}

void unlockInParent() {
  if (!lockedForForkHere) return;
  lockedForForkHere = false;
  learnMutex.unlock();
}

[[maybe_unused]] const bool forkHandlersSet =
    ::pthread_atfork(lockBeforeFork, unlockInParent, unlockInParent) == 0;

// Names are kept as 64-bit hashes: learning runs once at start-up, before
// the first image list, and strings would cost it several times over.
using NameHash = std::uint64_t;
constexpr NameHash kNoName = 0;

struct Candidate {
  NameHash soname = kNoName;
  NameHash fileName = kNoName;
  std::vector<NameHash> needed;
  std::vector<Range> segments;
  bool mainProgram = false;
  bool vdso = false;
};

// FNV-1a over the text's file name (after its last slash), at most limit
// bytes.
NameHash hashFileName(const char* text, std::size_t limit) {
  const char* start = text;
  for (std::size_t i = 0; i < limit && text[i] != '\0'; ++i) {
    if (text[i] == '/') start = text + i + 1;
  }
  NameHash hash = 14695981039346656037ULL;
  for (const char* c = start; static_cast<std::size_t>(c - text) < limit && *c != '\0'; ++c) {
    hash = (hash ^ static_cast<unsigned char>(*c)) * 1099511628211ULL;
  }
  return hash == kNoName ? 1 : hash;
}

// Runs under the loader's lock: the image cannot go away while it is read.
void readDynamic(const ElfW(Dyn) * dynamic, std::uintptr_t base, Candidate* candidate) {
  const char* strings = nullptr;
  std::size_t stringsSize = 0;
  std::uintptr_t sonameOffset = UINTPTR_MAX;
  std::uintptr_t neededOffsets[64];
  std::size_t neededCount = 0;
  for (const ElfW(Dyn)* entry = dynamic; entry->d_tag != DT_NULL; ++entry) {
    switch (entry->d_tag) {
      case DT_STRTAB:
        strings = reinterpret_cast<const char*>(image_dynamic_pointer(entry->d_un.d_ptr, base));
        break;
      case DT_STRSZ:
        stringsSize = entry->d_un.d_val;
        break;
      case DT_SONAME:
        sonameOffset = entry->d_un.d_val;
        break;
      case DT_NEEDED:
        if (neededCount < std::size(neededOffsets))
          neededOffsets[neededCount++] = entry->d_un.d_val;
        break;
      default:
        break;
    }
  }
  if (strings == nullptr) return;
  auto hash = [&](std::uintptr_t offset) {
    if (offset >= stringsSize || strings[offset] == '\0') return kNoName;
    return hashFileName(strings + offset, stringsSize - offset);
  };
  if (sonameOffset != UINTPTR_MAX) candidate->soname = hash(sonameOffset);
  candidate->needed.reserve(neededCount);
  for (const std::uintptr_t offset : std::span(neededOffsets, neededCount)) {
    if (const NameHash name = hash(offset); name != kNoName) candidate->needed.push_back(name);
  }
}

int collect(dl_phdr_info* info, std::size_t, void* data) {
  auto* candidates = static_cast<std::vector<Candidate>*>(data);
  Candidate candidate;
  const bool unnamed = info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
  // The loader lists the main program first, without a name.
  candidate.mainProgram = unnamed && candidates->empty();
  if (!unnamed) candidate.fileName = hashFileName(info->dlpi_name, PATH_MAX);
  const ElfW(Dyn)* dynamic = nullptr;
  std::uintptr_t lowest = UINTPTR_MAX;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type == PT_LOAD) {
      const std::uintptr_t start = info->dlpi_addr + header.p_vaddr;
      candidate.segments.push_back({start, start + header.p_memsz});
      lowest = std::min<std::uintptr_t>(lowest, header.p_vaddr);
    } else if (header.p_type == PT_DYNAMIC) {
      dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + header.p_vaddr);
    }
  }
  const unsigned long vdso = ::getauxval(AT_SYSINFO_EHDR);
  candidate.vdso = vdso != 0 && lowest != UINTPTR_MAX && info->dlpi_addr + lowest == vdso;
  if (dynamic != nullptr) readDynamic(dynamic, info->dlpi_addr, &candidate);
  candidates->push_back(std::move(candidate));
  return 0;
}

std::vector<Range> permanentSegments(const std::vector<Candidate>& candidates) {
  // Each name an image answers to, sorted; a name answered by two images
  // is left out, so that neither is taken for the other.
  constexpr int kShared = -1;
  std::vector<std::pair<NameHash, int>> owners;
  owners.reserve(candidates.size() * 2);
  for (int i = 0; i < static_cast<int>(candidates.size()); ++i) {
    if (candidates[i].soname != kNoName) owners.emplace_back(candidates[i].soname, i);
    if (candidates[i].fileName != kNoName && candidates[i].fileName != candidates[i].soname) {
      owners.emplace_back(candidates[i].fileName, i);
    }
  }
  std::sort(owners.begin(), owners.end());
  std::vector<std::pair<NameHash, int>> unique;
  unique.reserve(owners.size());
  for (const auto& entry : owners) {
    if (!unique.empty() && unique.back().first == entry.first) {
      if (unique.back().second != entry.second) unique.back().second = kShared;
    } else {
      unique.push_back(entry);
    }
  }
  auto ownerOf = [&](NameHash name) {
    const auto at = std::lower_bound(unique.begin(), unique.end(), std::make_pair(name, kShared));
    return at != unique.end() && at->first == name ? at->second : kShared;
  };
  std::vector<bool> permanent(candidates.size(), false);
  std::vector<int> pending;
  for (int i = 0; i < static_cast<int>(candidates.size()); ++i) {
    if (candidates[i].mainProgram || candidates[i].vdso) {
      permanent[i] = true;
      pending.push_back(i);
    }
  }
  while (!pending.empty()) {
    const int index = pending.back();
    pending.pop_back();
    for (const NameHash name : candidates[index].needed) {
      const int found = ownerOf(name);
      if (found == kShared || permanent[found]) continue;
      permanent[found] = true;
      pending.push_back(found);
    }
  }
  std::vector<Range> segments;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!permanent[i]) continue;
    segments.insert(segments.end(), candidates[i].segments.begin(), candidates[i].segments.end());
  }
  std::sort(segments.begin(), segments.end(),
            [](const Range& a, const Range& b) { return a.start < b.start; });
  return segments;
}

}  // namespace

void permanent_images_learn() {
  if (rangeCount.load(std::memory_order_acquire) >= 0) return;
  const std::lock_guard lock(learnMutex);
  if (rangeCount.load(std::memory_order_acquire) >= 0) return;
  learningHere = true;
  const std::unique_ptr<bool, void (*)(bool*)> learnt(&learningHere,
                                                      [](bool* flag) { *flag = false; });
  std::vector<Candidate> candidates;
  ::dl_iterate_phdr(collect, &candidates);
  const std::vector<Range> segments = permanentSegments(candidates);
  // More segments than the table holds: the rest are treated as images that
  // may go away, which costs speed, never safety.
  const int count = static_cast<int>(std::min<std::size_t>(segments.size(), kMaxRanges));
  std::copy_n(segments.begin(), count, ranges);
  rangeCount.store(count, std::memory_order_release);
}

bool permanent_image_contains(std::uintptr_t address) {
  const int count = rangeCount.load(std::memory_order_acquire);
  // The last segment starting at or below the address.
  int low = 0;
  int high = count;
  while (low < high) {
    const int middle = low + (high - low) / 2;
    if (ranges[middle].start <= address) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low > 0 && address < ranges[low - 1].end;
}
