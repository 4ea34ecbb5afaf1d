// Reading an ELF image's GNU build id out of the bytes of one of its note
// segments, wherever those bytes come from: the mapping itself (inside the
// loader's lock, or for an image that is never unloaded) or a copy made
// through the safe copy. Async-signal-safe: no allocation, no locks.
#pragma once

#include <cstdint>

struct RurereCrashBuildIdNote {
  // Where the id starts, counted from the first byte of the notes.
  std::uint64_t offset;
  std::uint32_t length;
};

// Looks through the notes in [notes, notes + size), laid out with the
// segment's alignment (4 or 8; anything else counts as 4), for the GNU
// build id. Every length is checked against the end before a pointer past it
// is formed. False when there is none, or only one longer than maxLength.
bool elf_find_build_id_note(const std::uint8_t* notes, std::uint64_t size, std::uint64_t align,
                            std::uint32_t maxLength, RurereCrashBuildIdNote* found);
