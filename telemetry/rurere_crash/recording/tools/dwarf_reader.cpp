/*
 * Decodes numbers, texts and encoded pointers from a byte range by moving a cursor through it.
 * Reads of numbers go through one bounds check that sets a sticky failed flag; after that they
 * return 0 without moving the cursor. Callers can therefore read several fields in a row and test
 * dwarf_reader_ok once before using the values, since a 0 alone doesn't tell failure from data.
 */
#include "telemetry/rurere_crash/recording/tools/dwarf_reader.h"

#include <cstring>

namespace {

// Compares count with the bytes left instead of adding it to the cursor, so a huge count from a
// damaged table can't wrap past the end.
bool has(RurereCrashDwarfReader* reader, std::uint64_t count) {
  if (reader->failed) return false;
  if (count > static_cast<std::uint64_t>(reader->end - reader->cursor)) {
    reader->failed = true;
    return false;
  }
  return true;
}

template <class T>
T readFixed(RurereCrashDwarfReader* reader) {
  if (!has(reader, sizeof(T))) return 0;
  T value;
  // The fields may lie at any alignment, so the bytes are copied rather than read through a cast
  // pointer.
  std::memcpy(&value, reader->cursor, sizeof value);
  reader->cursor += sizeof value;
  return value;
}

}  // namespace

bool dwarf_reader_ok(const RurereCrashDwarfReader* reader) {
  return !reader->failed;
}

std::uint8_t dwarf_read_u8(RurereCrashDwarfReader* reader) {
  return readFixed<std::uint8_t>(reader);
}

std::uint16_t dwarf_read_u16(RurereCrashDwarfReader* reader) {
  return readFixed<std::uint16_t>(reader);
}

std::uint32_t dwarf_read_u32(RurereCrashDwarfReader* reader) {
  return readFixed<std::uint32_t>(reader);
}

std::uint64_t dwarf_read_u64(RurereCrashDwarfReader* reader) {
  return readFixed<std::uint64_t>(reader);
}

std::uint64_t dwarf_read_uleb(RurereCrashDwarfReader* reader) {
  std::uint64_t value = 0;
  unsigned shift = 0;
  for (;;) {
    if (!has(reader, 1)) return 0;
    const std::uint8_t byte = *reader->cursor++;
    // Seven bits per byte, lowest group first: 0x80 0x02 gives 0 + (2 << 7) = 256. Shifting by 64
    // or more is undefined, so the bits of overlong numbers are dropped while their bytes are
    // still consumed.
    if (shift < 64) value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    shift += 7;
    if ((byte & 0x80) == 0) return value;
  }
}

std::int64_t dwarf_read_sleb(RurereCrashDwarfReader* reader) {
  std::uint64_t value = 0;
  unsigned shift = 0;
  std::uint8_t byte = 0;
  do {
    if (!has(reader, 1)) return 0;
    byte = *reader->cursor++;
    if (shift < 64) value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    shift += 7;
  } while ((byte & 0x80) != 0);
  // Bit 0x40 of the last byte is the sign and fills the bits above: the single byte 0x7f gives
  // 0x7f | (~0 << 7) = -1.
  if (shift < 64 && (byte & 0x40) != 0) value |= ~std::uint64_t{0} << shift;
  return static_cast<std::int64_t>(value);
}

void dwarf_skip(RurereCrashDwarfReader* reader, std::uint64_t count) {
  if (has(reader, count)) reader->cursor += count;
}

const char* dwarf_read_text(RurereCrashDwarfReader* reader) {
  // A reader built with its end before its start is already failed; without this check the length
  // for memchr would wrap.
  if (reader->failed) return nullptr;
  const auto* start = reader->cursor;
  const void* terminator =
      std::memchr(start, 0, static_cast<std::size_t>(reader->end - reader->cursor));
  if (terminator == nullptr) {
    reader->failed = true;
    return nullptr;
  }
  reader->cursor = static_cast<const std::uint8_t*>(terminator) + 1;
  return reinterpret_cast<const char*>(start);
}

std::uintptr_t dwarf_read_pointer(RurereCrashDwarfReader* reader, std::uint8_t encoding,
                                  const RurereCrashPointerBases* bases) {
  if (encoding == RURERECRASH_DW_EH_PE_omit || reader->failed) {
    reader->failed = true;
    return 0;
  }
  // Taken before the value is read, because a pc-relative value counts from the field's first
  // byte, not from the cursor after it.
  const auto fieldAddress = reinterpret_cast<std::uintptr_t>(reader->cursor);
  std::uintptr_t value = 0;
  switch (encoding & 0x0f) {
    case 0x00:
      value = static_cast<std::uintptr_t>(readFixed<std::uintptr_t>(reader));
      break;
    case 0x01:
      value = static_cast<std::uintptr_t>(dwarf_read_uleb(reader));
      break;
    case 0x02:
      value = dwarf_read_u16(reader);
      break;
    case 0x03:
      value = dwarf_read_u32(reader);
      break;
    case 0x04:
      value = static_cast<std::uintptr_t>(dwarf_read_u64(reader));
      break;
    case 0x09:
      value = static_cast<std::uintptr_t>(dwarf_read_sleb(reader));
      break;
    case 0x0a:
      // Widened through the signed type so that negative offsets survive: 0xfffe becomes -2, not
      // 65534.
      value = static_cast<std::uintptr_t>(static_cast<std::int16_t>(dwarf_read_u16(reader)));
      break;
    case 0x0b:
      value = static_cast<std::uintptr_t>(static_cast<std::int32_t>(dwarf_read_u32(reader)));
      break;
    case 0x0c:
      value = static_cast<std::uintptr_t>(dwarf_read_u64(reader));
      break;
    default:
      reader->failed = true;
      return 0;
  }
  if (reader->failed) return 0;
  std::uintptr_t base = 0;
  switch (encoding & 0x70) {
    case 0x00:
      break;
    case 0x10:
      // The field's place in the image, which the value counts from.
      base = fieldAddress + reader->copyBias;
      break;
    case 0x20:
      base = bases != nullptr ? bases->text : 0;
      break;
    case 0x30:
      base = bases != nullptr ? bases->data : 0;
      break;
    case 0x40:
      base = bases != nullptr ? bases->function : 0;
      break;
    default:
      reader->failed = true;
      return 0;
  }
  if ((encoding & 0x70) >= 0x20 && base == 0) {
    reader->failed = true;
    return 0;
  }
  // Unsigned addition wraps, so a negative offset subtracts: -0x10 with base 0x1000 gives 0xff0.
  return value + base;
}
