#include "telemetry/rurere_crash/recording/tools/eh_frame_lookup.h"

#include <dlfcn.h>

#include <cstring>

#include "telemetry/rurere_crash/recording/tools/dwarf_reader.h"

namespace {

constexpr std::uint8_t kTableEncoding = 0x3b;  // datarel | sdata4, what linkers write

struct Cie {
  std::uint64_t codeAlignment = 0;
  std::int64_t dataAlignment = 0;
  std::uint32_t returnAddressRegister = 0;
  std::uint8_t pointerEncoding = 0;  // absptr
  bool hasAugmentationData = false;
  bool isSignalFrame = false;
  const std::uint8_t* instructions = nullptr;
  const std::uint8_t* end = nullptr;
};

// Reads an entry's length; the reader then covers the entry's body only.
bool enterEntry(RurereCrashDwarfReader* reader, RurereCrashDwarfReader* body) {
  std::uint64_t length = dwarf_read_u32(reader);
  if (length == 0xffffffffU) length = dwarf_read_u64(reader);
  if (!dwarf_reader_ok(reader) || length == 0) return false;
  if (length > static_cast<std::uint64_t>(reader->end - reader->cursor)) return false;
  *body = dwarf_reader(reader->cursor, reader->cursor + length);
  return true;
}

bool parseCie(const std::uint8_t* at, const std::uint8_t* imageEnd, Cie* cie) {
  RurereCrashDwarfReader reader = dwarf_reader(at, imageEnd);
  RurereCrashDwarfReader body{};
  if (!enterEntry(&reader, &body)) return false;
  if (dwarf_read_u32(&body) != 0) return false;  // not a CIE
  const std::uint8_t version = dwarf_read_u8(&body);
  if (version != 1 && version != 3) return false;
  const char* augmentation = dwarf_read_text(&body);
  if (augmentation == nullptr) return false;
  if (std::strstr(augmentation, "eh") != nullptr) return false;  // pre-standard layout
  cie->codeAlignment = dwarf_read_uleb(&body);
  cie->dataAlignment = dwarf_read_sleb(&body);
  cie->returnAddressRegister =
      version == 1 ? dwarf_read_u8(&body) : static_cast<std::uint32_t>(dwarf_read_uleb(&body));
  if (augmentation[0] == 'z') {
    cie->hasAugmentationData = true;
    const std::uint64_t length = dwarf_read_uleb(&body);
    // The augmentation data lies inside the CIE.
    if (!dwarf_reader_ok(&body) || length > static_cast<std::uint64_t>(body.end - body.cursor)) {
      return false;
    }
    RurereCrashDwarfReader data = dwarf_reader(body.cursor, body.cursor + length);
    dwarf_skip(&body, length);
    for (const char* letter = augmentation + 1; *letter != '\0'; ++letter) {
      switch (*letter) {
        case 'L':
          dwarf_read_u8(&data);
          break;
        case 'R':
          cie->pointerEncoding = dwarf_read_u8(&data);
          break;
        case 'P': {
          const std::uint8_t encoding = dwarf_read_u8(&data);
          // Only its size matters; no base is needed to pass over it.
          const RurereCrashPointerBases any{1, 1, 1};
          dwarf_read_pointer(&data, static_cast<std::uint8_t>(encoding & 0x7f), &any);
          break;
        }
        case 'S':
          cie->isSignalFrame = true;
          break;
        case 'B':
        case 'G':
          break;
        default:
          return false;  // an unknown letter: the layout after it is unknown
      }
    }
    if (!dwarf_reader_ok(&data)) return false;
  } else if (augmentation[0] != '\0') {
    return false;
  }
  if (!dwarf_reader_ok(&body)) return false;
  cie->instructions = body.cursor;
  cie->end = body.end;
  return true;
}

}  // namespace

bool eh_frame_parse_fde(const std::uint8_t* at, std::uintptr_t imageStart, std::uintptr_t imageEnd,
                        RurereCrashFrameDescription* description) {
  const auto* end = reinterpret_cast<const std::uint8_t*>(imageEnd);
  RurereCrashDwarfReader reader = dwarf_reader(at, end);
  RurereCrashDwarfReader body{};
  if (!enterEntry(&reader, &body)) return false;
  const std::uint8_t* cieField = body.cursor;
  const std::uint32_t cieOffset = dwarf_read_u32(&body);
  if (!dwarf_reader_ok(&body) || cieOffset == 0) return false;
  const auto cieAddress = reinterpret_cast<std::uintptr_t>(cieField) - cieOffset;
  if (cieAddress < imageStart || cieAddress >= imageEnd) return false;
  Cie cie;
  if (!parseCie(reinterpret_cast<const std::uint8_t*>(cieAddress), end, &cie)) return false;
  const std::uintptr_t pcBegin = dwarf_read_pointer(&body, cie.pointerEncoding, nullptr);
  const std::uintptr_t pcRange =
      dwarf_read_pointer(&body, static_cast<std::uint8_t>(cie.pointerEncoding & 0x0f), nullptr);
  if (cie.hasAugmentationData) dwarf_skip(&body, dwarf_read_uleb(&body));
  if (!dwarf_reader_ok(&body)) return false;
  description->pcBegin = pcBegin;
  description->pcEnd = pcBegin + pcRange;
  description->codeAlignment = cie.codeAlignment;
  description->dataAlignment = cie.dataAlignment;
  description->returnAddressRegister = cie.returnAddressRegister;
  description->isSignalFrame = cie.isSignalFrame;
  description->pointerEncoding = cie.pointerEncoding;
  description->cieInstructions = cie.instructions;
  description->cieInstructionsEnd = cie.end;
  description->fdeInstructions = body.cursor;
  description->fdeInstructionsEnd = body.end;
  description->imageStart = imageStart;
  description->imageEnd = imageEnd;
  return true;
}

bool eh_frame_find(std::uintptr_t pc, RurereCrashFrameDescription* description) {
  dl_find_object object{};
  if (::_dl_find_object(reinterpret_cast<void*>(pc), &object) != 0) return false;
  if (object.dlfo_eh_frame == nullptr) return false;
  const auto imageStart = reinterpret_cast<std::uintptr_t>(object.dlfo_map_start);
  const auto imageEnd = reinterpret_cast<std::uintptr_t>(object.dlfo_map_end);
  const auto header = reinterpret_cast<std::uintptr_t>(object.dlfo_eh_frame);
  if (header < imageStart || header >= imageEnd) return false;

  RurereCrashDwarfReader reader =
      dwarf_reader(object.dlfo_eh_frame, reinterpret_cast<const void*>(imageEnd));
  const RurereCrashPointerBases bases{header, 0, 0};
  if (dwarf_read_u8(&reader) != 1) return false;  // version
  const std::uint8_t framePointerEncoding = dwarf_read_u8(&reader);
  const std::uint8_t countEncoding = dwarf_read_u8(&reader);
  const std::uint8_t tableEncoding = dwarf_read_u8(&reader);
  dwarf_read_pointer(&reader, framePointerEncoding, &bases);
  const std::uintptr_t count = dwarf_read_pointer(&reader, countEncoding, &bases);
  if (!dwarf_reader_ok(&reader) || tableEncoding != kTableEncoding || count == 0) return false;
  const std::uint8_t* table = reader.cursor;
  const std::uintptr_t tableBytes = static_cast<std::uintptr_t>(reader.end - table);
  if (count > tableBytes / 8) return false;

  // The last entry whose start is at or below pc.
  auto startAt = [&](std::uintptr_t index) {
    std::int32_t relative;
    std::memcpy(&relative, table + index * 8, sizeof relative);
    return header + static_cast<std::uintptr_t>(static_cast<std::intptr_t>(relative));
  };
  if (pc < startAt(0)) return false;
  std::uintptr_t low = 0;
  std::uintptr_t high = count;
  while (high - low > 1) {
    const std::uintptr_t middle = low + (high - low) / 2;
    if (startAt(middle) <= pc) {
      low = middle;
    } else {
      high = middle;
    }
  }
  std::int32_t fdeRelative;
  std::memcpy(&fdeRelative, table + low * 8 + 4, sizeof fdeRelative);
  const std::uintptr_t fde =
      header + static_cast<std::uintptr_t>(static_cast<std::intptr_t>(fdeRelative));
  if (fde < imageStart || fde >= imageEnd) return false;
  if (!eh_frame_parse_fde(reinterpret_cast<const std::uint8_t*>(fde), imageStart, imageEnd,
                          description)) {
    return false;
  }
  return pc >= description->pcBegin &&
         pc - description->pcBegin < description->pcEnd - description->pcBegin;
}
