#include "telemetry/rurere_crash/recording/tools/eh_frame_lookup.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <atomic>
#include <cstring>

#include "telemetry/rurere_crash/recording/tools/cfa_rules.h"
#include "telemetry/rurere_crash/recording/tools/dwarf_reader.h"
#include "telemetry/rurere_crash/recording/tools/elf_notes.h"
#include "telemetry/rurere_crash/recording/tools/image_segments.h"
#include "telemetry/rurere_crash/recording/tools/memory.h"
#include "telemetry/rurere_crash/recording/tools/permanent_images.h"

namespace {

constexpr std::uint8_t kTableEncoding = 0x3b;  // datarel | sdata4, what linkers write
// The header's fixed bytes and its two encoded values, at their largest.
constexpr int kHeaderBytes = 4 + 8 + 8;
// Table entries read through the safe copy one probe at a time until this
// many are left, then all at once.
constexpr std::uintptr_t kWindowEntries = 32;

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

// The bytes of an entry as they are read: [start, end), which lie copyBias
// below the image's address of start.
struct EntryBytes {
  const std::uint8_t* start;
  const std::uint8_t* end;
  std::uintptr_t copyBias;
};

// How an image is read: in place (it cannot go away meanwhile) or through
// the safe copy. A template argument, so that the in-place reading, the
// unwinder's fast path, carries nothing of the copying.
enum class Reading { inPlace, copied };

// Where the entry at address is read: in place up to the image's end (the
// length field bounds it later), or copied whole into buffer. False when the
// copy fails (the image went away) or the entry does not fit.
template <Reading kReading>
bool entryAt(std::uintptr_t address, std::uintptr_t imageEnd, std::uint8_t* buffer, int capacity,
             EntryBytes* bytes) {
  if (address >= imageEnd) return false;
  if constexpr (kReading == Reading::inPlace) {
    *bytes = {reinterpret_cast<const std::uint8_t*>(address),
              reinterpret_cast<const std::uint8_t*>(imageEnd), 0};
    return true;
  }
  const std::uintptr_t available = imageEnd - address;
  if (available < 4) return false;
  const auto* source = reinterpret_cast<const void*>(address);
  // Usually one copy takes the entry with what follows it; near the end of
  // a mapping, the length is read first and then the entry alone.
  std::uintptr_t copied = available < static_cast<std::uintptr_t>(capacity)
                              ? available
                              : static_cast<std::uintptr_t>(capacity);
  if (!mem_copy_safely(source, buffer, static_cast<int>(copied))) {
    copied = 0;
    if (!mem_copy_safely(source, buffer, 4)) return false;
  }
  std::uint32_t length32 = 0;
  std::memcpy(&length32, buffer, 4);
  std::uint64_t total = 4 + std::uint64_t{length32};
  if (length32 == 0xffffffffU) {
    if (capacity < 12 || available < 12) return false;
    if (copied < 12 && !mem_copy_safely(source, buffer, 12)) return false;
    std::uint64_t length64 = 0;
    std::memcpy(&length64, buffer + 4, 8);
    if (length64 > static_cast<std::uint64_t>(capacity)) return false;
    total = 12 + length64;
  }
  if (total > static_cast<std::uint64_t>(capacity) || total > available) return false;
  if (copied < total && !mem_copy_safely(source, buffer, static_cast<int>(total))) return false;
  *bytes = {buffer, buffer + total, address - reinterpret_cast<std::uintptr_t>(buffer)};
  return true;
}

// Reads an entry's length; the reader then covers the entry's body only.
bool enterEntry(RurereCrashDwarfReader* reader, RurereCrashDwarfReader* body) {
  std::uint64_t length = dwarf_read_u32(reader);
  if (length == 0xffffffffU) length = dwarf_read_u64(reader);
  if (!dwarf_reader_ok(reader) || length == 0) return false;
  if (length > static_cast<std::uint64_t>(reader->end - reader->cursor)) return false;
  *body = dwarf_reader_of_copy(reader->cursor, reader->cursor + length, reader->copyBias);
  return true;
}

bool parseCie(const EntryBytes& bytes, Cie* cie) {
  RurereCrashDwarfReader reader = dwarf_reader_of_copy(bytes.start, bytes.end, bytes.copyBias);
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
    RurereCrashDwarfReader data =
        dwarf_reader_of_copy(body.cursor, body.cursor + length, body.copyBias);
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

template <Reading kReading>
bool parseFde(const std::uint8_t* at, std::uintptr_t imageStart, std::uintptr_t imageEnd,
              RurereCrashFrameDescription* description, RurereCrashFrameCopy* copy) {
  std::uint8_t* fdeBuffer = nullptr;
  std::uint8_t* cieBuffer = nullptr;
  if constexpr (kReading == Reading::copied) {
    fdeBuffer = copy->fde;
    cieBuffer = copy->cie;
  }
  EntryBytes fdeBytes{};
  if (!entryAt<kReading>(reinterpret_cast<std::uintptr_t>(at), imageEnd, fdeBuffer,
                         RURERECRASH_FRAME_COPY_FDE_BYTES, &fdeBytes)) {
    return false;
  }
  RurereCrashDwarfReader reader =
      dwarf_reader_of_copy(fdeBytes.start, fdeBytes.end, fdeBytes.copyBias);
  RurereCrashDwarfReader body{};
  if (!enterEntry(&reader, &body)) return false;
  // The CIE pointer counts back from the field's place in the image.
  const std::uintptr_t cieField = reinterpret_cast<std::uintptr_t>(body.cursor) + body.copyBias;
  const std::uint32_t cieOffset = dwarf_read_u32(&body);
  if (!dwarf_reader_ok(&body) || cieOffset == 0) return false;
  const std::uintptr_t cieAddress = cieField - cieOffset;
  if (cieField < cieOffset || cieAddress < imageStart || cieAddress >= imageEnd) return false;
  EntryBytes cieBytes{};
  if (!entryAt<kReading>(cieAddress, imageEnd, cieBuffer, RURERECRASH_FRAME_COPY_CIE_BYTES,
                         &cieBytes)) {
    return false;
  }
  Cie cie;
  if (!parseCie(cieBytes, &cie)) return false;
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
  description->cieCopyBias = cieBytes.copyBias;
  description->fdeCopyBias = fdeBytes.copyBias;
  description->imageStart = imageStart;
  description->imageEnd = imageEnd;
  return true;
}

struct TableEntry {
  std::int32_t start;
  std::int32_t fde;
};
static_assert(sizeof(TableEntry) == 8);

std::uintptr_t relativeTo(std::uintptr_t header, std::int32_t relative) {
  return header + static_cast<std::uintptr_t>(static_cast<std::intptr_t>(relative));
}

// The last entry whose start is at or below pc, read in place.
bool searchInPlace(const std::uint8_t* table, std::uintptr_t count, std::uintptr_t header,
                   std::uintptr_t pc, std::int32_t* fdeRelative) {
  auto startAt = [&](std::uintptr_t index) {
    std::int32_t relative;
    std::memcpy(&relative, table + index * 8, sizeof relative);
    return relativeTo(header, relative);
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
  std::memcpy(fdeRelative, table + low * 8 + 4, sizeof *fdeRelative);
  return true;
}

// The same bisection through the safe copy: one probe per step while the
// range is wide, then the rest of the range in one copy.
bool searchCopied(const std::uint8_t* table, std::uintptr_t count, std::uintptr_t header,
                  std::uintptr_t pc, std::int32_t* fdeRelative) {
  std::uintptr_t low = 0;
  std::uintptr_t high = count;
  while (high - low > kWindowEntries) {
    const std::uintptr_t middle = low + (high - low) / 2;
    TableEntry entry;
    if (!mem_copy_safely(table + middle * 8, &entry, sizeof entry)) return false;
    if (relativeTo(header, entry.start) <= pc) {
      low = middle;
    } else {
      high = middle;
    }
  }
  TableEntry window[kWindowEntries];
  const std::uintptr_t span = high - low;
  if (!mem_copy_safely(table + low * 8, window, static_cast<int>(span * sizeof(TableEntry)))) {
    return false;
  }
  // Only the first entry of the table can start above pc here.
  if (pc < relativeTo(header, window[0].start)) return false;
  std::uintptr_t windowLow = 0;
  std::uintptr_t windowHigh = span;
  while (windowHigh - windowLow > 1) {
    const std::uintptr_t middle = windowLow + (windowHigh - windowLow) / 2;
    if (relativeTo(header, window[middle].start) <= pc) {
      windowLow = middle;
    } else {
      windowHigh = middle;
    }
  }
  *fdeRelative = window[windowLow].fde;
  return true;
}

template <Reading kReading>
bool findInImage(std::uintptr_t pc, const void* headerAt, std::uintptr_t imageStart,
                 std::uintptr_t imageEnd, RurereCrashFrameDescription* description,
                 RurereCrashFrameCopy* copy) {
  const auto header = reinterpret_cast<std::uintptr_t>(headerAt);
  if (header < imageStart || header >= imageEnd) return false;

  RurereCrashDwarfReader reader{};
  std::uint8_t headerCopy[kHeaderBytes];
  if constexpr (kReading == Reading::inPlace) {
    reader = dwarf_reader(headerAt, reinterpret_cast<const void*>(imageEnd));
  } else {
    const std::uintptr_t available = imageEnd - header;
    const int size = available < kHeaderBytes ? static_cast<int>(available) : kHeaderBytes;
    if (!mem_copy_safely(headerAt, headerCopy, size)) return false;
    reader = dwarf_reader_of_copy(headerCopy, headerCopy + size,
                                  header - reinterpret_cast<std::uintptr_t>(headerCopy));
  }
  const RurereCrashPointerBases bases{header, 0, 0};
  if (dwarf_read_u8(&reader) != 1) return false;  // version
  const std::uint8_t framePointerEncoding = dwarf_read_u8(&reader);
  const std::uint8_t countEncoding = dwarf_read_u8(&reader);
  const std::uint8_t tableEncoding = dwarf_read_u8(&reader);
  dwarf_read_pointer(&reader, framePointerEncoding, &bases);
  const std::uintptr_t count = dwarf_read_pointer(&reader, countEncoding, &bases);
  if (!dwarf_reader_ok(&reader) || tableEncoding != kTableEncoding || count == 0) return false;
  const auto* table = reinterpret_cast<const std::uint8_t*>(
      reinterpret_cast<std::uintptr_t>(reader.cursor) + reader.copyBias);
  const std::uintptr_t tableBytes = imageEnd - reinterpret_cast<std::uintptr_t>(table);
  if (count > tableBytes / 8) return false;

  std::int32_t fdeRelative = 0;
  if constexpr (kReading == Reading::inPlace) {
    if (!searchInPlace(table, count, header, pc, &fdeRelative)) return false;
  } else {
    if (!searchCopied(table, count, header, pc, &fdeRelative)) return false;
  }
  const std::uintptr_t fde = relativeTo(header, fdeRelative);
  if (fde < imageStart || fde >= imageEnd) return false;
  if (!parseFde<kReading>(reinterpret_cast<const std::uint8_t*>(fde), imageStart, imageEnd,
                          description, copy)) {
    return false;
  }
  return pc >= description->pcBegin &&
         pc - description->pcBegin < description->pcEnd - description->pcBegin;
}

}  // namespace

bool eh_frame_parse_fde(const std::uint8_t* at, std::uintptr_t imageStart, std::uintptr_t imageEnd,
                        RurereCrashFrameDescription* description, RurereCrashFrameCopy* copy) {
  return copy == nullptr
             ? parseFde<Reading::inPlace>(at, imageStart, imageEnd, description, nullptr)
             : parseFde<Reading::copied>(at, imageStart, imageEnd, description, copy);
}

bool eh_frame_find_in_image(std::uintptr_t pc, const void* header, std::uintptr_t imageStart,
                            std::uintptr_t imageEnd, RurereCrashFrameDescription* description,
                            RurereCrashFrameCopy* copy) {
  return copy == nullptr
             ? findInImage<Reading::inPlace>(pc, header, imageStart, imageEnd, description, nullptr)
             : findInImage<Reading::copied>(pc, header, imageStart, imageEnd, description, copy);
}

namespace {

// Where the last image found to be permanent starts. Such an image keeps its
// place until the process ends, so an image the loader reports at the same
// start is that one: most frames of a walk lie in the image of the frame
// before, and skip the search of the permanent set.
std::atomic<std::uintptr_t> lastPermanentStart{0};

bool isPermanent(std::uintptr_t pc, std::uintptr_t imageStart) {
  if (imageStart == lastPermanentStart.load(std::memory_order_relaxed)) return true;
  if (!permanent_image_contains(pc)) return false;
  lastPermanentStart.store(imageStart, std::memory_order_relaxed);
  return true;
}

}  // namespace

namespace {

// Nothing kept serves once the crash handler walks.
std::atomic<bool> readAfresh{false};

// Descriptions read through the safe copy, kept for the next walk: a walk
// copies four or five pieces of an image for every frame, each a system
// call, and the profiler walks the same frames again and again.
//
// An entry serves only while it is known to describe the file mapped at its
// place now. The loader's map, link map and frame header are not enough: a
// library rebuilt and loaded again in its predecessor's place can repeat all
// three. So an entry carries the image's build id, which every walk reads
// afresh from the image it meets: the same id at the same place is the same
// file (the linker derives it from the file's contents). An image without
// one is checked entry by entry: the FDE and its CIE are copied again from
// where the entry was read and compared with the entry's bytes. Equal bytes
// at the same addresses parse to the same description; and as an image's
// FDEs cover disjoint ranges, the one at that place covering pc is the one
// the image's table leads to. The entries are the cache's own copies and
// never point into an image. The crash handler's walks use none of them
// (eh_frame_read_afresh): what they were checked against may be damaged.
//
// One thread at a time uses the cache; a thread that finds it in use (a
// walk on another thread, or one interrupted by a signal on this one)
// reads through the copy without it. No locks, no allocation: usable
// wherever the lookup is.
struct ImageKey {
  std::uintptr_t mapStart;
  std::uintptr_t mapEnd;
  std::uintptr_t linkMap;
  std::uintptr_t frameHeader;
  std::uint8_t buildIdLength;
  std::uint8_t buildId[RURERECRASH_WALK_BUILD_ID_BYTES];

  bool operator==(const ImageKey& other) const {
    return mapStart == other.mapStart && mapEnd == other.mapEnd && linkMap == other.linkMap &&
           frameHeader == other.frameHeader && buildIdLength == other.buildIdLength &&
           std::memcmp(buildId, other.buildId, buildIdLength) == 0;
  }
};

struct CachedDescription {
  ImageKey image;
  RurereCrashFrameDescription description;  // programs point into copy
  RurereCrashFrameCopy copy;
  // The bytes the entries were copied from: copy.fde[0, fdeBytes) from
  // description's FDE, copy.cie[0, cieBytes) from its CIE.
  int fdeBytes;
  int cieBytes;
  // The rules at rulesPc, when rulesKnown; their expressions point into
  // copy.
  bool rulesKnown;
  std::uintptr_t rulesPc;
  RurereCrashFrameRules rules;
};

constexpr int kCachedDescriptions = 64;

struct DescriptionCache {
  std::atomic<bool> busy{false};
  int count = 0;
  int next = 0;  // replaced next once full
  CachedDescription entries[kCachedDescriptions] = {};
};

constinit DescriptionCache descriptionCache;

class CacheUse final {
 public:
  CacheUse() : held_(!descriptionCache.busy.exchange(true, std::memory_order_acquire)) {}
  ~CacheUse() {
    if (held_) descriptionCache.busy.store(false, std::memory_order_release);
  }
  CacheUse(const CacheUse&) = delete;
  CacheUse& operator=(const CacheUse&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

// Where in the image the bytes of a copy came from.
std::uintptr_t sourceOf(const std::uint8_t* buffer, std::uintptr_t copyBias) {
  return reinterpret_cast<std::uintptr_t>(buffer) + copyBias;
}

// How many bytes of a copy the description's program reaches: the entry
// from its start to the end of the program.
int bytesUsed(const std::uint8_t* end, const std::uint8_t* buffer) {
  return static_cast<int>(end - buffer);
}

// Moves a description filled with one copy over to another: the programs'
// bytes are copied, the pointers and biases follow them.
void moveDescription(const RurereCrashFrameDescription& from, const RurereCrashFrameCopy& fromCopy,
                     RurereCrashFrameDescription* to, RurereCrashFrameCopy* toCopy) {
  *to = from;
  const auto rebase = [](const std::uint8_t* pointer, const std::uint8_t* fromBuffer,
                         std::uint8_t* toBuffer) { return toBuffer + (pointer - fromBuffer); };
  const std::size_t fdeBytes = static_cast<std::size_t>(from.fdeInstructionsEnd - fromCopy.fde);
  const std::size_t cieBytes = static_cast<std::size_t>(from.cieInstructionsEnd - fromCopy.cie);
  if (toCopy != &fromCopy) {
    std::memcpy(toCopy->fde, fromCopy.fde, fdeBytes);
    std::memcpy(toCopy->cie, fromCopy.cie, cieBytes);
  }
  to->fdeInstructions = rebase(from.fdeInstructions, fromCopy.fde, toCopy->fde);
  to->fdeInstructionsEnd = rebase(from.fdeInstructionsEnd, fromCopy.fde, toCopy->fde);
  to->cieInstructions = rebase(from.cieInstructions, fromCopy.cie, toCopy->cie);
  to->cieInstructionsEnd = rebase(from.cieInstructionsEnd, fromCopy.cie, toCopy->cie);
  to->fdeCopyBias = from.fdeCopyBias + static_cast<std::uintptr_t>(fromCopy.fde - toCopy->fde);
  to->cieCopyBias = from.cieCopyBias + static_cast<std::uintptr_t>(fromCopy.cie - toCopy->cie);
}

// Moves rules made from one copy over to another, as moveDescription moves
// their description.
void moveRules(const RurereCrashFrameRules& from, const RurereCrashFrameCopy& fromCopy,
               RurereCrashFrameRules* to, RurereCrashFrameCopy* toCopy) {
  *to = from;
  const auto rebase = [&](const std::uint8_t* pointer) -> const std::uint8_t* {
    if (pointer == nullptr) return nullptr;
    if (pointer >= fromCopy.fde && pointer <= fromCopy.fde + sizeof fromCopy.fde) {
      return toCopy->fde + (pointer - fromCopy.fde);
    }
    return toCopy->cie + (pointer - fromCopy.cie);
  };
  to->cfaExpression = rebase(from.cfaExpression);
  for (int reg = 0; reg < RURERECRASH_DWARF_REGISTERS; ++reg) {
    to->registers[reg].expression = rebase(from.registers[reg].expression);
  }
  to->returnAddress.expression = rebase(from.returnAddress.expression);
}

// True when the image still holds the bytes the entry was read from; the
// fresh copy lands in scratch.
bool bytesStillThere(const CachedDescription& entry, RurereCrashFrameCopy* scratch) {
  const std::uintptr_t fde = sourceOf(entry.copy.fde, entry.description.fdeCopyBias);
  const std::uintptr_t cie = sourceOf(entry.copy.cie, entry.description.cieCopyBias);
  return mem_copy_two_safely(reinterpret_cast<const void*>(fde), scratch->fde, entry.fdeBytes,
                             reinterpret_cast<const void*>(cie), scratch->cie, entry.cieBytes) &&
         std::memcmp(scratch->fde, entry.copy.fde, static_cast<std::size_t>(entry.fdeBytes)) == 0 &&
         std::memcmp(scratch->cie, entry.copy.cie, static_cast<std::size_t>(entry.cieBytes)) == 0;
}

CachedDescription* findCached(const ImageKey& image, std::uintptr_t pc,
                              RurereCrashFrameCopy* scratch) {
  for (int i = 0; i < descriptionCache.count; ++i) {
    CachedDescription& entry = descriptionCache.entries[i];
    if (pc < entry.description.pcBegin || pc >= entry.description.pcEnd) continue;
    if (!(entry.image == image)) continue;
    if (image.buildIdLength == 0 && !bytesStillThere(entry, scratch)) {
      // Another file's entry: it never serves again.
      entry.description.pcEnd = entry.description.pcBegin;
      return nullptr;
    }
    return &entry;
  }
  return nullptr;
}

// Hands out a kept description, and its rules at pc when asked.
bool serve(CachedDescription* entry, std::uintptr_t pc, RurereCrashFrameDescription* description,
           RurereCrashFrameCopy* copy, RurereCrashFrameRules* rules) {
  moveDescription(entry->description, entry->copy, description, copy);
  if (rules == nullptr) return true;
  if (!entry->rulesKnown || entry->rulesPc != pc) {
    entry->rulesKnown = false;
    if (!cfa_rules_for(&entry->description, pc, &entry->rules)) return false;
    entry->rulesKnown = true;
    entry->rulesPc = pc;
  }
  moveRules(entry->rules, entry->copy, rules, copy);
  return true;
}

CachedDescription* remember(const ImageKey& image, const RurereCrashFrameDescription& description,
                            const RurereCrashFrameCopy& copy) {
  DescriptionCache& cache = descriptionCache;
  int slot;
  if (cache.count < kCachedDescriptions) {
    slot = cache.count++;
  } else {
    slot = cache.next;
    cache.next = (cache.next + 1) % kCachedDescriptions;
  }
  CachedDescription& entry = cache.entries[slot];
  entry.image = image;
  moveDescription(description, copy, &entry.description, &entry.copy);
  entry.fdeBytes = bytesUsed(description.fdeInstructionsEnd, copy.fde);
  entry.cieBytes = bytesUsed(description.cieInstructionsEnd, copy.cie);
  entry.rulesKnown = false;
  return &entry;
}

// The walk's record of the image holding pc, when the walk met it before.
const RurereCrashWalkImages::Image* knownImage(const RurereCrashWalkImages& walk,
                                               std::uintptr_t pc) {
  for (const auto& image : walk.images) {
    if (pc >= image.start && pc < image.end) return &image;
  }
  return nullptr;
}

}  // namespace

int eh_frame_read_build_id(std::uintptr_t start, std::uintptr_t end, std::uint8_t* buildId,
                           int capacity) {
  // The ELF header, the program headers and (where linkers put them) the
  // notes lie in the image's first kilobyte.
  constexpr std::uintptr_t kHead = 1024;
  constexpr std::uint64_t kNoteBytes = 512;
  if (end <= start) return 0;
  const std::uintptr_t size = end - start < kHead ? end - start : kHead;
  alignas(8) std::uint8_t head[kHead];
  if (!mem_copy_safely(reinterpret_cast<const void*>(start), head, static_cast<int>(size))) {
    return 0;
  }
  ElfW(Ehdr) header;
  if (size < sizeof header) return 0;
  std::memcpy(&header, head, sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_phentsize != sizeof(ElfW(Phdr))) {
    return 0;
  }
  // Offsets are checked against what was copied before any is followed.
  if (header.e_phoff > size || header.e_phnum > (size - header.e_phoff) / sizeof(ElfW(Phdr))) {
    return 0;
  }
  const auto phdr = [&](int index) {
    ElfW(Phdr) entry;
    std::memcpy(&entry, head + header.e_phoff + static_cast<std::uintptr_t>(index) * sizeof entry,
                sizeof entry);
    return entry;
  };
  // The mapping at start holds the file from its first byte: a note's file
  // offset is its distance from start, as far as the first segment goes.
  std::uint64_t firstSegmentBytes = 0;
  for (int i = 0; i < header.e_phnum; ++i) {
    const ElfW(Phdr) entry = phdr(i);
    if (entry.p_type != PT_LOAD) continue;
    if (entry.p_offset != 0) return 0;
    firstSegmentBytes = entry.p_filesz;
    break;
  }
  if (firstSegmentBytes > end - start) firstSegmentBytes = end - start;
  for (int i = 0; i < header.e_phnum; ++i) {
    const ElfW(Phdr) entry = phdr(i);
    if (entry.p_type != PT_NOTE) continue;
    if (entry.p_offset > firstSegmentBytes || entry.p_filesz > firstSegmentBytes - entry.p_offset) {
      continue;
    }
    // The notes, from the head where it holds them, else through the copy;
    // linkers put the build id among the first.
    alignas(8) std::uint8_t notes[kNoteBytes];
    const std::uint64_t noteBytes = entry.p_filesz < kNoteBytes ? entry.p_filesz : kNoteBytes;
    const std::uint8_t* bytes = notes;
    if (entry.p_offset <= size && noteBytes <= size - entry.p_offset) {
      bytes = head + entry.p_offset;
    } else if (!mem_copy_safely(reinterpret_cast<const void*>(start + entry.p_offset), notes,
                                static_cast<int>(noteBytes))) {
      return 0;
    }
    RurereCrashBuildIdNote note{};
    if (elf_find_build_id_note(bytes, noteBytes, entry.p_align,
                               static_cast<std::uint32_t>(capacity < 64 ? capacity : 64), &note)) {
      std::memcpy(buildId, bytes + note.offset, note.length);
      return static_cast<int>(note.length);
    }
  }
  return 0;
}

void eh_frame_read_afresh() {
  readAfresh.store(true, std::memory_order_relaxed);
}

namespace {

bool rulesOf(bool found, const RurereCrashFrameDescription* description, std::uintptr_t pc,
             RurereCrashFrameRules* rules) {
  return found && (rules == nullptr || cfa_rules_for(description, pc, rules));
}

bool find(std::uintptr_t pc, RurereCrashFrameDescription* description, RurereCrashFrameCopy* copy,
          RurereCrashFrameRules* rules, RurereCrashWalkImages* walk) {
  RurereCrashWalkImages ownWalk{};
  if (walk == nullptr) walk = &ownWalk;
  const RurereCrashWalkImages::Image* known = knownImage(*walk, pc);
  if (known == nullptr) {
    dl_find_object object{};
    if (::_dl_find_object(reinterpret_cast<void*>(pc), &object) != 0) return false;
    if (object.dlfo_eh_frame == nullptr) return false;
    const auto start = reinterpret_cast<std::uintptr_t>(object.dlfo_map_start);
    const auto end = reinterpret_cast<std::uintptr_t>(object.dlfo_map_end);
    const auto linkMap = reinterpret_cast<std::uintptr_t>(object.dlfo_link_map);
    const auto frameHeader = reinterpret_cast<std::uintptr_t>(object.dlfo_eh_frame);
    // A program mapped segment by segment was reported by the segment of
    // pc; its frame header may lie in another of its segments.
    RurereCrashImageSpan tables{start, end};
    if ((frameHeader < start || frameHeader >= end) &&
        !image_span_holding(frameHeader, linkMap, &tables)) {
      return false;
    }
    RurereCrashWalkImages::Image& image = walk->images[walk->next];
    walk->next = (walk->next + 1) % 2;
    image = {};
    image.start = start;
    image.end = end;
    image.linkMap = linkMap;
    image.frameHeader = frameHeader;
    image.tablesStart = tables.start;
    image.tablesEnd = tables.end;
    // The lookup holds nothing: only an image that is never unloaded may be
    // read in place.
    image.permanent = isPermanent(pc, image.start);
    if (!image.permanent && !readAfresh.load(std::memory_order_relaxed)) {
      image.buildIdLength = static_cast<std::uint8_t>(eh_frame_read_build_id(
          image.start, image.end, image.buildId, RURERECRASH_WALK_BUILD_ID_BYTES));
    }
    known = &image;
  }
  const auto* header = reinterpret_cast<const void*>(known->frameHeader);
  if (known->permanent) {
    return rulesOf(findInImage<Reading::inPlace>(pc, header, known->tablesStart, known->tablesEnd,
                                                 description, nullptr),
                   description, pc, rules);
  }
  if (readAfresh.load(std::memory_order_relaxed)) {
    return rulesOf(findInImage<Reading::copied>(pc, header, known->tablesStart, known->tablesEnd,
                                                description, copy),
                   description, pc, rules);
  }
  ImageKey key{known->start,       known->end,           known->linkMap,
               known->frameHeader, known->buildIdLength, {}};
  std::memcpy(key.buildId, known->buildId, known->buildIdLength);
  const CacheUse use;
  if (use.held()) {
    if (CachedDescription* entry = findCached(key, pc, copy)) {
      return serve(entry, pc, description, copy, rules);
    }
  }
  if (!findInImage<Reading::copied>(pc, header, known->tablesStart, known->tablesEnd, description,
                                    copy)) {
    return false;
  }
  if (!use.held()) return rulesOf(true, description, pc, rules);
  return serve(remember(key, *description, *copy), pc, description, copy, rules);
}

}  // namespace

bool eh_frame_find(std::uintptr_t pc, RurereCrashFrameDescription* description,
                   RurereCrashFrameCopy* copy, RurereCrashWalkImages* walk) {
  return find(pc, description, copy, nullptr, walk);
}

bool eh_frame_find_with_rules(std::uintptr_t pc, RurereCrashFrameDescription* description,
                              RurereCrashFrameCopy* copy, RurereCrashFrameRules* rules,
                              RurereCrashWalkImages* walk) {
  return find(pc, description, copy, rules, walk);
}
