#include "telemetry/rurere_crash/recording/tools/image_identity.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "telemetry/rurere_crash/recording/tools/elf_notes.h"
#include "telemetry/rurere_crash/recording/tools/memory.h"

namespace rurere::crash::image_cache {

namespace {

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

}  // namespace

std::uint64_t digestInPlace(const Region (&regions)[kDigestRegions]) {
  Digest digest;
  for (const Region& region : regions) {
    digest.add(&region.size, sizeof region.size);
    if (region.start != 0) digest.add(reinterpret_cast<const void*>(region.start), region.size);
  }
  return digest.finish();
}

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

bool loadedNow(std::uintptr_t address) {
  dl_find_object object{};
  return ::_dl_find_object(reinterpret_cast<void*>(address), &object) == 0;
}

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

}  // namespace rurere::crash::image_cache
