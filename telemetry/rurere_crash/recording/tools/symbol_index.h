// The function symbols of one loaded image, sorted by address, so that the
// fatal path can name an address by bisection.
//
// Built on an ordinary thread when the image enters the image cache, from
// the dynamic symbol table in memory. Only symbols with a size are kept: an
// address is named only when it lies inside a symbol, never after the
// nearest one. Names point into the image's mapping (read only while the
// loader reports the image loaded).
//
// lookup is async-signal-safe (no allocation, no locks) and may run on any
// thread once the index is built; building is not.
#pragma once

#include <elf.h>
#include <link.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rurere::crash {

class SymbolIndex final {
 public:
  struct Match {
    const char* name;
    // The symbol's link-time address and its size in bytes.
    std::uint64_t value;
    std::uint64_t size;
  };

  // The dynamic symbols: count entries of the table, names in the string
  // table of stringsSize bytes; both in the image's mapping.
  void addDynamicSymbols(const ElfW(Sym) * symbols, std::size_t count, const char* strings,
                         std::size_t stringsSize);
  // Sorts; call once after adding.
  void finish();

  // The symbol containing the link-time address; false when none does, or
  // when mappedNamesReadable says the image's mapping may not be read now.
  bool lookup(std::uint64_t address, bool mappedNamesReadable, Match* match) const;
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::uint64_t value;
    std::uint64_t size;
    std::uint32_t nameOffset;  // into the mapping's strings
    bool global;
  };
  std::vector<Entry> entries_;
  const char* mappedStrings_ = nullptr;
};

}  // namespace rurere::crash
