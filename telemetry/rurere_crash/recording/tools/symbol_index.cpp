#include "telemetry/rurere_crash/recording/tools/symbol_index.h"

#include <algorithm>

namespace rurere::crash {
namespace {

bool isNamedFunction(const ElfW(Sym) & symbol) {
  const int type = ELF64_ST_TYPE(symbol.st_info);
  return symbol.st_value != 0 && symbol.st_size != 0 && symbol.st_shndx != SHN_UNDEF &&
         symbol.st_name != 0 && (type == STT_FUNC || type == STT_GNU_IFUNC || type == STT_NOTYPE);
}

bool isGlobal(const ElfW(Sym) & symbol) {
  return ELF64_ST_BIND(symbol.st_info) == STB_GLOBAL;
}

}  // namespace

void SymbolIndex::addDynamicSymbols(const ElfW(Sym) * symbols, std::size_t count,
                                    const char* strings, std::size_t stringsSize) {
  if (symbols == nullptr || strings == nullptr) return;
  mappedStrings_ = strings;
  entries_.reserve(entries_.size() + count);
  for (std::size_t i = 0; i < count; ++i) {
    const ElfW(Sym)& symbol = symbols[i];
    if (!isNamedFunction(symbol) || symbol.st_name >= stringsSize) continue;
    entries_.push_back({symbol.st_value, symbol.st_size, static_cast<std::uint32_t>(symbol.st_name),
                        isGlobal(symbol)});
  }
}

void SymbolIndex::finish() {
  // By address; at one address a global name first.
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
    if (a.value != b.value) return a.value < b.value;
    return a.global && !b.global;
  });
}

bool SymbolIndex::lookup(std::uint64_t address, bool mappedNamesReadable, Match* match) const {
  // The last entry starting at or below the address, then back over the
  // few before it in case a shorter symbol sits inside a longer one.
  std::size_t low = 0;
  std::size_t high = entries_.size();
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    if (entries_[middle].value <= address) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  constexpr std::size_t kNestedLookback = 8;
  for (std::size_t k = low, seen = 0; k > 0 && seen < kNestedLookback; --k, ++seen) {
    const Entry& entry = entries_[k - 1];
    if (address - entry.value >= entry.size) continue;
    // Prefer the first entry at that address (sorted: global first).
    std::size_t first = k - 1;
    while (first > 0 && entries_[first - 1].value == entry.value &&
           address - entries_[first - 1].value < entries_[first - 1].size) {
      --first;
    }
    for (std::size_t c = first; c < k; ++c) {
      const Entry& candidate = entries_[c];
      if (candidate.value != entry.value || address - candidate.value >= candidate.size) continue;
      if (!mappedNamesReadable) return false;
      match->name = mappedStrings_ + candidate.nameOffset;
      match->value = candidate.value;
      match->size = candidate.size;
      return true;
    }
  }
  return false;
}

}  // namespace rurere::crash
