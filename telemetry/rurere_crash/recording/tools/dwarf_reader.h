// Bounded reading of the encodings that call-frame information uses: LEB128
// numbers, fixed-size integers and the pointer encodings of .eh_frame.
//
// A reader never reads outside [cursor, end): a value that would cross the
// end fails and leaves the reader failed, so a damaged table yields an
// error instead of a read beyond the image. The memory must stay mapped
// while it is read (the caller checks that the image is loaded).
//
// Async-signal-safe: no allocation, no locks. A reader is a plain value on
// the caller's stack.
#pragma once

#include <cstdint>

struct RurereCrashDwarfReader {
  const std::uint8_t* cursor;
  const std::uint8_t* end;
  bool failed;
};

// Bases that pointer encodings may be relative to (0 when unknown: a value
// that needs an unknown base fails).
struct RurereCrashPointerBases {
  std::uintptr_t data;
  std::uintptr_t text;
  std::uintptr_t function;
};

constexpr std::uint8_t RURERECRASH_DW_EH_PE_omit = 0xff;

RurereCrashDwarfReader dwarf_reader(const void* start, const void* end);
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
