// Bounded reading of the encodings that call-frame information uses: LEB128
// numbers, fixed-size integers and the pointer encodings of .eh_frame.
//
// A reader never reads outside [cursor, end): a value that would cross the
// end fails and leaves the reader failed, so a damaged table yields an
// error instead of a read beyond the image. The memory must stay mapped
// while it is read: either an image that cannot go away, or a copy of the
// bytes (an image that can be unloaded is read through the safe copy, see
// eh_frame_lookup.h), whose pc-relative pointers then need the address the
// bytes were copied from.
//
// Async-signal-safe: no allocation, no locks. A reader is a plain value on
// the caller's stack.
#pragma once

#include <cstdint>

struct RurereCrashDwarfReader {
  const std::uint8_t* cursor;
  const std::uint8_t* end;
  bool failed;
  // Added to a byte's address here gives the address it was copied from
  // (modulo 2^64); 0 when the bytes are read where they lie.
  std::uintptr_t copyBias;
};

// Bases that pointer encodings may be relative to (0 when unknown: a value
// that needs an unknown base fails).
struct RurereCrashPointerBases {
  std::uintptr_t data;
  std::uintptr_t text;
  std::uintptr_t function;
};

constexpr std::uint8_t RURERECRASH_DW_EH_PE_omit = 0xff;

// A reader of bytes copied from elsewhere: copyBias is the original
// address of start minus start. Inline: the unwinder makes several readers
// for every frame.
inline RurereCrashDwarfReader dwarf_reader_of_copy(const void* start, const void* end,
                                                   std::uintptr_t copyBias) {
  RurereCrashDwarfReader reader{static_cast<const std::uint8_t*>(start),
                                static_cast<const std::uint8_t*>(end), false, copyBias};
  if (reader.end < reader.cursor) reader.failed = true;
  return reader;
}
inline RurereCrashDwarfReader dwarf_reader(const void* start, const void* end) {
  return dwarf_reader_of_copy(start, end, 0);
}
bool dwarf_reader_ok(const RurereCrashDwarfReader* reader);

std::uint8_t dwarf_read_u8(RurereCrashDwarfReader* reader);
std::uint16_t dwarf_read_u16(RurereCrashDwarfReader* reader);
std::uint32_t dwarf_read_u32(RurereCrashDwarfReader* reader);
std::uint64_t dwarf_read_u64(RurereCrashDwarfReader* reader);
std::uint64_t dwarf_read_uleb(RurereCrashDwarfReader* reader);
std::int64_t dwarf_read_sleb(RurereCrashDwarfReader* reader);
// Skips count bytes.
void dwarf_skip(RurereCrashDwarfReader* reader, std::uint64_t count);
// Passes a zero-terminated text; its start, or null (failed) when no
// terminator comes before the end.
const char* dwarf_read_text(RurereCrashDwarfReader* reader);
// A pointer in the given DW_EH_PE encoding, with its base applied. An
// indirect pointer is returned as the address that holds it: unwinding
// only ever skips those (personality routines), never follows them.
std::uintptr_t dwarf_read_pointer(RurereCrashDwarfReader* reader, std::uint8_t encoding,
                                  const RurereCrashPointerBases* bases);
