// The function symbols of one loaded image, sorted by address, so that the
// fatal path can name an address by bisection.
//
// Built on an ordinary thread when the image enters the image cache, from
// the dynamic symbol table in memory. Only symbols with a size are kept: an
// address is named only when it lies inside a symbol, never after the
// nearest one. Names either point into the image's mapping (for an image the
// loader never unloads) or are copied into the index (for one that another
// thread may unload at any moment: the copy is made while the image cannot
// go away, and outlives it).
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

  enum class Names { inMapping, copied };

  // The dynamic symbols: count entries of the table, names in the string
  // table of stringsSize bytes; both in the image's mapping, which must stay
  // mapped while this runs. With Names::copied the kept symbols' names are
  // copied, and nothing in the mapping is read after this returns.
  void addDynamicSymbols(const ElfW(Sym) * symbols, std::size_t count, const char* strings,
                         std::size_t stringsSize, Names names);
  // Sorts; call once after adding.
  void finish();

  // The symbol containing the link-time address; false when none does.
  bool lookup(std::uint64_t address, Match* match) const;
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::uint64_t value;
    // 16 bytes, so that sorting moves little: no function spans 4 GiB, and
    // no string table reaches 2 GiB.
    std::uint32_t size;
    std::uint32_t nameOffset : 31;  // into strings_
    std::uint32_t global : 1;
  };
  std::vector<Entry> entries_;
  // The mapping's string table, or the start of copiedNames_.
  const char* strings_ = nullptr;
  std::vector<char> copiedNames_;
};

}  // namespace rurere::crash
