/*
 * Builds an address-to-name table from ELF symbols and answers lookups by binary search. Symbols
 * come from a table passed in, whose names stay where they are, and from a file's full symbol
 * table, whose names are copied into owned_. Entries keep offsets rather than pointers, since
 * owned_ may move while it grows. Call the add functions first and then finish, whose sorting
 * lookup depends on. The names lookup returns point into the mapped strings or owned_ and last no
 * longer than those.
 */
#include "telemetry/Sources/RurereCrash/Recording/Tools/symbol_index.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace rurere::crash {
namespace {

// Undefined symbols and those with no address, size or name can't name a code address. Untyped
// symbols are let in, while data objects fail the type test.
bool isNamedFunction(const ElfW(Sym) & symbol) {
  const int type = ELF64_ST_TYPE(symbol.st_info);
  return symbol.st_value != 0 && symbol.st_size != 0 && symbol.st_shndx != SHN_UNDEF &&
         symbol.st_name != 0 && (type == STT_FUNC || type == STT_GNU_IFUNC || type == STT_NOTYPE);
}

bool isGlobal(const ElfW(Sym) & symbol) {
  return ELF64_ST_BIND(symbol.st_info) == STB_GLOBAL;
}

// A read-only mapping of a whole file, unmapped when it goes.
class MappedFile final {
 public:
  // Any failure leaves data_ null, and at() then returns null, which is what callers test for. The
  // descriptor can be closed at once because the mapping outlives it.
  explicit MappedFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
      void* data = ::mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ,
                          MAP_PRIVATE, fd, 0);
      if (data != MAP_FAILED) {
        data_ = static_cast<const std::uint8_t*>(data);
        size_ = static_cast<std::size_t>(status.st_size);
      }
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // The bytes [offset, offset + length), or null when the file is shorter.
  const std::uint8_t* at(std::uint64_t offset, std::uint64_t length) const {
    // Subtracting after the first test avoids the overflow that offset + length could hit: with
    // size 100, offset 90 and length 20, 20 > 10 gives null.
    if (data_ == nullptr || offset > size_ || length > size_ - offset) return nullptr;
    return data_ + offset;
  }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Walks the note sections for the GNU build ID and compares it with the caller's. A missing ID on
// either side counts as no match.
bool fileBuildIdMatches(const MappedFile& file, const ElfW(Ehdr) & header,
                        const std::uint8_t* buildID, std::size_t buildIDLength) {
  if (buildID == nullptr || buildIDLength == 0) return false;
  const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(
      file.at(header.e_shoff, std::uint64_t{header.e_shnum} * sizeof(ElfW(Shdr))));
  if (sections == nullptr) return false;
  for (int i = 0; i < header.e_shnum; ++i) {
    if (sections[i].sh_type != SHT_NOTE) continue;
    const std::uint8_t* notes = file.at(sections[i].sh_offset, sections[i].sh_size);
    if (notes == nullptr) continue;
    std::uint64_t offset = 0;
    while (offset + sizeof(ElfW(Nhdr)) <= sections[i].sh_size) {
      ElfW(Nhdr) note;
      std::memcpy(&note, notes + offset, sizeof note);
      const std::uint64_t nameAt = offset + sizeof note;
      // Name and descriptor are each padded to 4 bytes. For a note at offset 0 with a 4-byte name
      // and a 20-byte ID, the 12-byte header puts the name at 12, the descriptor at 16 and the
      // next note at 36.
      const std::uint64_t descriptorAt = nameAt + ((note.n_namesz + 3U) & ~3U);
      const std::uint64_t next = descriptorAt + ((note.n_descsz + 3U) & ~3U);
      if (next > sections[i].sh_size) break;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
          std::memcmp(notes + nameAt, "GNU", 4) == 0) {
        return note.n_descsz == buildIDLength &&
               std::memcmp(notes + descriptorAt, buildID, buildIDLength) == 0;
      }
      offset = next;
    }
  }
  return false;
}

}  // namespace

void SymbolIndex::addDynamicSymbols(const ElfW(Sym) * symbols, std::size_t count,
                                    const char* strings, std::size_t stringsSize) {
  if (symbols == nullptr || strings == nullptr) return;
  // Entries with owned false resolve their offsets against this one pointer, so the strings must
  // stay mapped for as long as such names are used.
  mappedStrings_ = strings;
  for (std::size_t i = 0; i < count; ++i) {
    const ElfW(Sym)& symbol = symbols[i];
    if (!isNamedFunction(symbol) || symbol.st_name >= stringsSize) continue;
    entries_.push_back({symbol.st_value, symbol.st_size, symbol.st_name, false, isGlobal(symbol)});
  }
}

void SymbolIndex::addFileSymbols(const std::string& path, const std::uint8_t* buildID,
                                 std::size_t buildIDLength) {
  const MappedFile file(path);
  const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(file.at(0, sizeof(ElfW(Ehdr))));
  // The tables are read through this process's own ELF structs, so the class and the section entry
  // size must match them.
  if (header == nullptr || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
      header->e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) ||
      header->e_shentsize != sizeof(ElfW(Shdr))) {
    return;
  }
  // Addresses from another build of the same file would give wrong names.
  if (!fileBuildIdMatches(file, *header, buildID, buildIDLength)) return;
  const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(
      file.at(header->e_shoff, std::uint64_t{header->e_shnum} * sizeof(ElfW(Shdr))));
  if (sections == nullptr) return;
  for (int i = 0; i < header->e_shnum; ++i) {
    const ElfW(Shdr)& table = sections[i];
    if (table.sh_type != SHT_SYMTAB || table.sh_entsize != sizeof(ElfW(Sym)) ||
        table.sh_link >= header->e_shnum) {
      continue;
    }
    const ElfW(Shdr)& stringSection = sections[table.sh_link];
    const auto* symbols =
        reinterpret_cast<const ElfW(Sym)*>(file.at(table.sh_offset, table.sh_size));
    const auto* strings =
        reinterpret_cast<const char*>(file.at(stringSection.sh_offset, stringSection.sh_size));
    if (symbols == nullptr || strings == nullptr) continue;
    const std::size_t count = table.sh_size / sizeof(ElfW(Sym));
    for (std::size_t k = 0; k < count; ++k) {
      const ElfW(Sym)& symbol = symbols[k];
      if (!isNamedFunction(symbol) || symbol.st_name >= stringSection.sh_size) continue;
      const char* name = strings + symbol.st_name;
      // Bounded by the section's end, in case the last string has no terminator.
      const std::size_t length = ::strnlen(name, stringSection.sh_size - symbol.st_name);
      // Offsets are 32-bit, so stop before one no longer fits; entries already added stay.
      if (owned_.size() + length + 1 > UINT32_MAX) return;
      const auto offset = static_cast<std::uint32_t>(owned_.size());
      owned_.append(name, length);
      owned_.push_back('\0');
      entries_.push_back({symbol.st_value, symbol.st_size, offset, true, isGlobal(symbol)});
    }
  }
}

void SymbolIndex::finish() {
  // By address; at one address a global name first, then a dynamic one.
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
    if (a.value != b.value) return a.value < b.value;
    if (a.global != b.global) return a.global;
    return !a.owned && b.owned;
  });
  entries_.shrink_to_fit();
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
  // low is now the number of entries starting at or below the address. With starts 100, 200 and
  // 300 and address 250, low is 2 and the walk begins at 200. The limit bounds the work when the
  // address lies in a gap.
  constexpr std::size_t kNestedLookback = 8;
  for (std::size_t k = low, seen = 0; k > 0 && seen < kNestedLookback; --k, ++seen) {
    const Entry& entry = entries_[k - 1];
    // The end is exclusive: 16 bytes at 100 cover 100 to 115.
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
      // When the caller says the mapped strings can't be read, an owned name at the same address
      // may still serve.
      if (!candidate.owned && !mappedNamesReadable) continue;
      match->name = candidate.owned ? owned_.data() + candidate.nameOffset
                                    : mappedStrings_ + candidate.nameOffset;
      match->value = candidate.value;
      return true;
    }
  }
  return false;
}

}  // namespace rurere::crash
