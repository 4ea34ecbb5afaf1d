/*
 * Collects the symbol and string tables from an image's dynamic section, works out the symbol
 * count from a hash table, and later feeds them to the node's index. The two steps share the
 * ImageNode: readDynamicSymbols must fill it before buildSymbolIndex consumes it and clears the
 * table pointers.
 */
#include "telemetry/rurere_crash/recording/tools/dynamic_symbols.h"

#include <elf.h>

#include <cstddef>

#include "telemetry/rurere_crash/recording/tools/permanent_images.h"

namespace rurere::crash::image_cache {

namespace {

// The GNU hash table stores no symbol count, so the highest symbol that starts a bucket is found
// and its chain followed to the entry with the low bit set, which ends it. If the highest bucket
// is 7 and symbol 8 ends the chain, the count is 9.
std::size_t gnuHashSymbolCount(const std::uint32_t* table) {
  const std::uint32_t bucketCount = table[0];
  const std::uint32_t symbolOffset = table[1];
  const std::uint32_t bloomSize = table[2];
  // The Bloom filter between header and buckets has address-sized words, unlike the 32-bit rest.
  const auto* buckets = reinterpret_cast<const std::uint32_t*>(
      reinterpret_cast<const ElfW(Addr)*>(table + 4) + bloomSize);
  const std::uint32_t* chains = buckets + bucketCount;
  std::uint32_t last = 0;
  for (std::uint32_t i = 0; i < bucketCount; ++i) {
    if (buckets[i] > last) last = buckets[i];
  }
  // All buckets are empty, so only the unhashed symbols below symbolOffset are known.
  if (last < symbolOffset) return symbolOffset;
  while ((chains[last - symbolOffset] & 1U) == 0) ++last;
  return last + 1;
}

}  // namespace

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
  // Symbols without names are no use, so a missing string table drops both.
  if (node->symbols == nullptr || node->strings == nullptr) {
    node->symbols = nullptr;
    return;
  }
  if (hash != nullptr) {
    // The second word of a DT_HASH table is its chain count, which equals the number of symbols.
    node->symbolCount = hash[1];
  } else if (gnuHash != nullptr) {
    node->symbolCount = gnuHashSymbolCount(gnuHash);
  }
}

void buildSymbolIndex(ImageNode* node) {
  node->index.addDynamicSymbols(node->symbols, node->symbolCount, node->strings, node->stringsSize,
                                node->permanent ? rurere::crash::SymbolIndex::Names::inMapping
                                                : rurere::crash::SymbolIndex::Names::copied);
  node->index.finish();
  // Nothing reads the mapping's tables through the node from here on.
  node->symbols = nullptr;
  node->strings = nullptr;
}

}  // namespace rurere::crash::image_cache
