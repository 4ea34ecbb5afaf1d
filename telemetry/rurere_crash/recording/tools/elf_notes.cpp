#include "telemetry/rurere_crash/recording/tools/elf_notes.h"

#include <elf.h>
#include <link.h>

#include <cstring>

bool elf_find_build_id_note(const std::uint8_t* notes, std::uint64_t size, std::uint64_t align,
                            std::uint32_t maxLength, RurereCrashBuildIdNote* found) {
  if (align != 8) align = 4;
  const auto padded = [align](std::uint64_t length) { return (length + align - 1) & ~(align - 1); };
  // Each note starts aligned; its descriptor starts at the first aligned
  // place after the header and name, and the next note after the descriptor
  // (for 8-byte alignment the name's padding counts from the note's start).
  std::uint64_t offset = 0;
  while (size - offset >= sizeof(ElfW(Nhdr))) {
    ElfW(Nhdr) note;
    std::memcpy(&note, notes + offset, sizeof note);
    const std::uint64_t left = size - offset;
    const std::uint64_t descriptorStart = padded(sizeof note + std::uint64_t{note.n_namesz});
    if (descriptorStart > left) return false;
    // The last note's padding may lie past the segment's end.
    if (note.n_descsz > left - descriptorStart) return false;
    const std::uint64_t nameOffset = offset + sizeof note;
    if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
        std::memcmp(notes + nameOffset, "GNU", 4) == 0 && note.n_descsz > 0 &&
        note.n_descsz <= maxLength) {
      *found = {offset + descriptorStart, note.n_descsz};
      return true;
    }
    const std::uint64_t length = padded(descriptorStart + note.n_descsz);
    if (length > left) return false;
    offset += length;
  }
  return false;
}
