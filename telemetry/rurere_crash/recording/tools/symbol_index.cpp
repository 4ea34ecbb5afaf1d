#include "telemetry/rurere_crash/recording/tools/symbol_index.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace rurere::crash {
namespace {

bool isNamedFunction(const ElfW(Sym) & symbol) {
  const int type = ELF64_ST_TYPE(symbol.st_info);
  return symbol.st_value != 0 && symbol.st_size != 0 && symbol.st_shndx != SHN_UNDEF &&
         symbol.st_name != 0 && (type == STT_FUNC || type == STT_GNU_IFUNC || type == STT_NOTYPE);
}

constexpr std::uint32_t kMaxNameOffset = (1U << 31) - 1;

bool isGlobal(const ElfW(Sym) & symbol) {
  return ELF64_ST_BIND(symbol.st_info) == STB_GLOBAL;
}

}  // namespace

void SymbolIndex::addDynamicSymbols(const ElfW(Sym) * symbols, std::size_t count,
                                    const char* strings, std::size_t stringsSize, Names names) {
  if (symbols == nullptr || strings == nullptr) return;
  const std::size_t first = entries_.size();
  entries_.reserve(first + count);
  std::size_t namesSize = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const ElfW(Sym)& symbol = symbols[i];
    if (!isNamedFunction(symbol) || symbol.st_name >= stringsSize ||
        symbol.st_name > kMaxNameOffset) {
      continue;
    }
    if (names == Names::copied) {
      const std::size_t length =
          ::strnlen(strings + symbol.st_name, stringsSize - symbol.st_name) + 1;
      if (copiedNames_.size() + namesSize + length > kMaxNameOffset) break;
      namesSize += length;
    }
    const auto size =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(symbol.st_size, UINT32_MAX));
    entries_.push_back({symbol.st_value, size, static_cast<std::uint32_t>(symbol.st_name),
                        isGlobal(symbol) ? 1U : 0U});
  }
  if (names == Names::inMapping) {
    strings_ = strings;
    return;
  }
  // One allocation of the exact size, then each kept name once.
  std::size_t at = copiedNames_.size();
  copiedNames_.resize(at + namesSize);
  for (std::size_t k = first; k < entries_.size(); ++k) {
    Entry& entry = entries_[k];
    const char* name = strings + entry.nameOffset;
    const std::size_t length = ::strnlen(name, stringsSize - entry.nameOffset);
    std::memcpy(copiedNames_.data() + at, name, length);
    copiedNames_[at + length] = '\0';
    entry.nameOffset = static_cast<std::uint32_t>(at);
    at += length + 1;
  }
  strings_ = copiedNames_.data();
}

void SymbolIndex::finish() {
  // By address; at one address the global names first. Sorting by the
  // address alone, then moving the global names to the front of each run of
  // equal addresses, is much cheaper than a two-key comparison (this runs
  // for every symbol of every image at start-up).
  std::sort(entries_.begin(), entries_.end(),
            [](const Entry& a, const Entry& b) { return a.value < b.value; });
  for (std::size_t start = 0; start < entries_.size();) {
    std::size_t end = start + 1;
    while (end < entries_.size() && entries_[end].value == entries_[start].value) ++end;
    if (end - start > 1) {
      std::partition(entries_.begin() + static_cast<std::ptrdiff_t>(start),
                     entries_.begin() + static_cast<std::ptrdiff_t>(end),
                     [](const Entry& entry) { return entry.global != 0; });
    }
    start = end;
  }
}

bool SymbolIndex::lookup(std::uint64_t address, Match* match) const {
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
      match->name = strings_ + candidate.nameOffset;
      match->value = candidate.value;
      match->size = candidate.size;
      return true;
    }
  }
  return false;
}

}  // namespace rurere::crash
