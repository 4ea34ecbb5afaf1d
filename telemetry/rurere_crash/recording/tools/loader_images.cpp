#include "telemetry/rurere_crash/recording/tools/loader_images.h"

#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstring>

#include "telemetry/rurere_crash/recording/tools/elf_notes.h"
#include "telemetry/rurere_crash/recording/tools/memory.h"

namespace {

// Bounds on the walks, far beyond any real program: a chain changed under
// the walk (or read from freed memory) may loop.
constexpr int kMaxNamespaces = 16;
constexpr int kMaxEntriesPerNamespace = 8192;
constexpr int kMaxDynamicEntries = 512;
constexpr std::uint32_t kMaxSymbols = 1u << 20;
constexpr std::uint32_t kMaxChainLength = 4096;

using Scratch = RurereCrashLoaderImagesScratch;

struct Walk {
  Scratch* scratch;
  RurereCrashBinaryImageIterator callback;
  void* context;
};

bool holdsFrame(const Scratch& scratch, std::uint64_t start, std::uint64_t end) {
  for (int i = 0; i < scratch.frameCount; ++i) {
    if (scratch.frames[i] >= start && scratch.frames[i] < end) return true;
  }
  return false;
}

// Whether an image that spans [start, end) is listed: always when it holds
// one of the frames, otherwise while the bound leaves room. One left out
// marks the list cut.
bool admit(Scratch* scratch, std::uint64_t start, std::uint64_t end) {
  if (holdsFrame(*scratch, start, end)) {
    if (scratch->listedCount < Scratch::kMaxListed + Scratch::kMaxFrames) return true;
    scratch->cut = true;
    return false;
  }
  if (scratch->othersListed >= Scratch::kMaxListed) {
    scratch->cut = true;
    return false;
  }
  ++scratch->othersListed;
  return true;
}

void noteListed(Scratch* scratch, const RurereCrashBinaryImage& image, std::uintptr_t name,
                std::uintptr_t dynamic) {
  if (scratch->listedCount >= Scratch::kMaxListed + Scratch::kMaxFrames) return;
  scratch->listed[scratch->listedCount++] = {image.slide, image.address, image.address + image.size,
                                             name, dynamic};
}

// Whether an image with that load bias that holds the address is listed:
// the loader's entry of an image the cache listed already.
bool isListed(const Scratch& scratch, std::uintptr_t slide, std::uintptr_t inside) {
  for (int i = 0; i < scratch.listedCount; ++i) {
    const Scratch::Listed& listed = scratch.listed[i];
    if (listed.slide == slide && inside >= listed.start && inside < listed.end) return true;
  }
  return false;
}

template <class T>
bool copy(std::uintptr_t from, T* to) {
  return mem_copy_safely(reinterpret_cast<const void*>(from), to, static_cast<int>(sizeof(T)));
}

// The program headers of the image whose ELF header is at `header`, when
// they agree with the loader's entry: the first load segment maps the file's
// start (the header) at bias + its address, and the dynamic segment lies
// where the loader says. Returns how many were read; 0 when they disagree.
int readHeaders(Scratch* scratch, std::uintptr_t header, std::uintptr_t bias,
                std::uintptr_t dynamic, ElfW(Half) * machine) {
  ElfW(Ehdr) elf;
  if (!copy(header, &elf) || std::memcmp(elf.e_ident, ELFMAG, SELFMAG) != 0 ||
      elf.e_phentsize != sizeof(ElfW(Phdr)) || elf.e_phnum == 0 ||
      elf.e_phnum > Scratch::kMaxHeaders) {
    return 0;
  }
  if (!mem_copy_safely(reinterpret_cast<const void*>(header + elf.e_phoff), scratch->headers,
                       static_cast<int>(sizeof(ElfW(Phdr)) * elf.e_phnum))) {
    return 0;
  }
  bool firstLoad = true;
  bool headerPlaced = false;
  bool dynamicPlaced = false;
  for (int i = 0; i < elf.e_phnum; ++i) {
    const ElfW(Phdr)& segment = scratch->headers[i];
    if (segment.p_type == PT_LOAD && firstLoad) {
      firstLoad = false;
      headerPlaced = segment.p_offset <= segment.p_vaddr &&
                     bias + segment.p_vaddr - segment.p_offset == header;
    } else if (segment.p_type == PT_DYNAMIC) {
      dynamicPlaced = bias + segment.p_vaddr == dynamic;
    }
  }
  *machine = elf.e_machine;
  return headerPlaced && dynamicPlaced ? elf.e_phnum : 0;
}

// The build id from the image's note segments, read through the safe copy
// into the scratch; its length, 0 when none can be read.
std::uint32_t readBuildID(Scratch* scratch, int headerCount, std::uintptr_t bias) {
  for (int i = 0; i < headerCount; ++i) {
    const ElfW(Phdr)& segment = scratch->headers[i];
    if (segment.p_type != PT_NOTE) continue;
    const std::size_t size =
        segment.p_memsz < sizeof scratch->notes ? segment.p_memsz : sizeof scratch->notes;
    const int got = mem_copy_max_possible(reinterpret_cast<const void*>(bias + segment.p_vaddr),
                                          scratch->notes, static_cast<int>(size));
    RurereCrashBuildIdNote note{};
    if (got > 0 && elf_find_build_id_note(scratch->notes, static_cast<std::uint64_t>(got),
                                          segment.p_align, sizeof scratch->buildID, &note)) {
      std::memcpy(scratch->buildID, scratch->notes + note.offset, note.length);
      return note.length;
    }
  }
  return 0;
}

// The image's path: the loader's name for it, or, for the main program
// (which the loader names ""), the executable's. "" when neither reads.
const char* readPath(Scratch* scratch, std::uintptr_t name) {
  scratch->path[0] = '\0';
  const int got = mem_copy_max_possible(reinterpret_cast<const void*>(name), scratch->path,
                                        static_cast<int>(sizeof scratch->path));
  if (got <= 0 || std::memchr(scratch->path, '\0', static_cast<std::size_t>(got)) == nullptr) {
    scratch->path[0] = '\0';
    return scratch->path;
  }
  if (scratch->path[0] == '\0') {
    const ssize_t length = ::readlink("/proc/self/exe", scratch->path, sizeof scratch->path - 1);
    scratch->path[length > 0 ? length : 0] = '\0';
  }
  return scratch->path;
}

// One entry of the loader's chain: listed unless an image with its load
// bias that holds its dynamic section is listed already, or it does not
// hold together.
void learnEntry(const Walk& walk, const link_map& entry) {
  Scratch* scratch = walk.scratch;
  const auto bias = static_cast<std::uintptr_t>(entry.l_addr);
  const auto dynamic = reinterpret_cast<std::uintptr_t>(entry.l_ld);
  if (dynamic == 0 || isListed(*scratch, bias, dynamic)) return;
  // The ELF header lies at the bias for nearly every library (its first
  // segment starts at address 0); otherwise where the loader's lookup puts
  // the start of the image's mapping.
  ElfW(Half) machine = 0;
  int headerCount = readHeaders(scratch, bias, bias, dynamic, &machine);
  if (headerCount == 0) {
    dl_find_object object{};
    if (::_dl_find_object(entry.l_ld, &object) != 0) return;
    headerCount = readHeaders(scratch, reinterpret_cast<std::uintptr_t>(object.dlfo_map_start),
                              bias, dynamic, &machine);
    if (headerCount == 0) return;
  }
  std::uintptr_t lowest = UINTPTR_MAX;
  std::uintptr_t highest = 0;
  for (int i = 0; i < headerCount; ++i) {
    const ElfW(Phdr)& segment = scratch->headers[i];
    if (segment.p_type != PT_LOAD) continue;
    if (segment.p_vaddr < lowest) lowest = segment.p_vaddr;
    if (segment.p_vaddr + segment.p_memsz > highest) highest = segment.p_vaddr + segment.p_memsz;
  }
  if (highest <= lowest || !admit(scratch, bias + lowest, bias + highest)) return;
  RurereCrashBinaryImage image{};
  image.address = bias + lowest;
  image.vmAddress = lowest;
  image.size = highest - lowest;
  image.slide = bias;
  image.cpuType = binary_image_cpu_type(machine, &image.cpuSubType);
  const std::uint32_t idLength = readBuildID(scratch, headerCount, bias);
  if (idLength > 0) {
    image.buildID = scratch->buildID;
    image.buildIDLength = idLength;
    image.uuid = idLength >= 16 ? scratch->buildID : nullptr;
  }
  image.name = readPath(scratch, reinterpret_cast<std::uintptr_t>(entry.l_name));
  noteListed(scratch, image, reinterpret_cast<std::uintptr_t>(entry.l_name), dynamic);
  walk.callback(&image, walk.context);
}

void walkChain(const Walk& walk, std::uintptr_t first) {
  std::uintptr_t at = first;
  for (int step = 0; step < kMaxEntriesPerNamespace && at != 0; ++step) {
    link_map entry;
    if (!copy(at, &entry)) return;
    learnEntry(walk, entry);
    at = reinterpret_cast<std::uintptr_t>(entry.l_next);
  }
}

// The loader's live rendezvous structure: where the main program's DT_DEBUG
// entry points (the loader fills it in at start-up). Found from the
// program headers the kernel passed: PT_PHDR gives the program's load bias,
// PT_DYNAMIC its dynamic section. 0 when any of it cannot be read.
std::uintptr_t liveRendezvous(Scratch* scratch) {
  const auto headers = static_cast<std::uintptr_t>(::getauxval(AT_PHDR));
  const auto count = static_cast<int>(::getauxval(AT_PHNUM));
  if (headers == 0 || count <= 0 || count > Scratch::kMaxHeaders ||
      ::getauxval(AT_PHENT) != sizeof(ElfW(Phdr)) ||
      !mem_copy_safely(reinterpret_cast<const void*>(headers), scratch->headers,
                       static_cast<int>(sizeof(ElfW(Phdr))) * count)) {
    return 0;
  }
  const ElfW(Phdr)* self = nullptr;
  const ElfW(Phdr)* dynamic = nullptr;
  for (int i = 0; i < count; ++i) {
    if (scratch->headers[i].p_type == PT_PHDR) self = &scratch->headers[i];
    if (scratch->headers[i].p_type == PT_DYNAMIC) dynamic = &scratch->headers[i];
  }
  if (self == nullptr || dynamic == nullptr) return 0;
  const std::uintptr_t bias = headers - self->p_vaddr;
  std::uintptr_t at = bias + dynamic->p_vaddr;
  const std::size_t entries = dynamic->p_memsz / sizeof(ElfW(Dyn));
  for (std::size_t i = 0; i < entries && i < kMaxDynamicEntries; ++i, at += sizeof(ElfW(Dyn))) {
    ElfW(Dyn) entry;
    if (!copy(at, &entry) || entry.d_tag == DT_NULL) return 0;
    if (entry.d_tag == DT_DEBUG) return static_cast<std::uintptr_t>(entry.d_un.d_ptr);
  }
  return 0;
}

// A pointer of an image's dynamic section: the loader relocated most of
// them in place, but not on every architecture, nor always; one that lies
// inside the image as it stands is taken as it is, one inside it once the
// bias is added is moved. 0 when it fits neither.
std::uintptr_t dynamicPointer(const Scratch::Listed& image, std::uintptr_t value) {
  if (value >= image.start && value < image.end) return value;
  if (value <= UINTPTR_MAX - image.slide && value + image.slide >= image.start &&
      value + image.slide < image.end) {
    return value + image.slide;
  }
  return 0;
}

// How many entries the image's dynamic symbol table has: the classic hash
// table says so; the GNU one gives the highest chain start, and that
// chain's end marks the last symbol. 0 when neither reads.
std::uint32_t symbolCount(const Scratch::Listed& image, std::uintptr_t hash,
                          std::uintptr_t gnuHash) {
  if (hash != 0) {
    std::uint32_t words[2];
    if (!copy(hash, &words)) return 0;
    return words[1];
  }
  if (gnuHash == 0) return 0;
  std::uint32_t header[4];  // buckets, first hashed symbol, bloom words, bloom shift
  if (!copy(gnuHash, &header)) return 0;
  const std::uint32_t buckets = header[0];
  const std::uint32_t first = header[1];
  const std::uintptr_t bucketsAt = gnuHash + sizeof header + sizeof(ElfW(Addr)) * header[2];
  if (buckets == 0 || buckets > kMaxSymbols || header[2] > kMaxSymbols || bucketsAt >= image.end) {
    return 0;
  }
  std::uint32_t highest = 0;
  std::uint32_t chunk[64];
  for (std::uint32_t i = 0; i < buckets; i += 64) {
    const std::uint32_t take = buckets - i < 64 ? buckets - i : 64;
    if (!mem_copy_safely(reinterpret_cast<const void*>(bucketsAt + 4u * i), chunk,
                         static_cast<int>(4 * take))) {
      return 0;
    }
    for (std::uint32_t j = 0; j < take; ++j) {
      if (chunk[j] > highest) highest = chunk[j];
    }
  }
  if (highest < first) return first;
  const std::uintptr_t chains = bucketsAt + 4u * buckets;
  for (std::uint32_t index = highest; index < kMaxSymbols && index - highest < kMaxChainLength;
       ++index) {
    std::uint32_t value = 0;
    if (!copy(chains + 4u * (index - first), &value)) return 0;
    if ((value & 1u) != 0) return index + 1;
  }
  return 0;
}

// The dynamic function symbol of the image that holds the address: the one
// starting nearest below it, if the address lies within its size.
void findSymbol(Scratch* scratch, const Scratch::Listed& image, std::uintptr_t address,
                RurereCrashLoaderImageName* name) {
  std::uintptr_t symbols = 0;
  std::uintptr_t strings = 0;
  std::uint64_t stringsSize = 0;
  std::uintptr_t hash = 0;
  std::uintptr_t gnuHash = 0;
  std::uint64_t symbolSize = sizeof(ElfW(Sym));
  std::uintptr_t at = image.dynamic;
  for (int i = 0; i < kMaxDynamicEntries; ++i, at += sizeof(ElfW(Dyn))) {
    ElfW(Dyn) entry;
    if (!copy(at, &entry) || entry.d_tag == DT_NULL) break;
    const auto value = static_cast<std::uintptr_t>(entry.d_un.d_ptr);
    switch (entry.d_tag) {
      case DT_SYMTAB:
        symbols = dynamicPointer(image, value);
        break;
      case DT_STRTAB:
        strings = dynamicPointer(image, value);
        break;
      case DT_STRSZ:
        stringsSize = entry.d_un.d_val;
        break;
      case DT_SYMENT:
        symbolSize = entry.d_un.d_val;
        break;
      case DT_HASH:
        hash = dynamicPointer(image, value);
        break;
      case DT_GNU_HASH:
        gnuHash = dynamicPointer(image, value);
        break;
      default:
        break;
    }
  }
  if (symbols == 0 || strings == 0 || stringsSize == 0 || symbolSize != sizeof(ElfW(Sym))) return;
  std::uint32_t count = symbolCount(image, hash, gnuHash);
  if (count > kMaxSymbols) count = kMaxSymbols;
  std::uintptr_t bestStart = 0;
  std::uint64_t bestSize = 0;
  std::uint32_t bestName = 0;
  bool found = false;
  for (std::uint32_t i = 0; i < count; i += Scratch::kSymbolsPerRead) {
    const std::uint32_t take = count - i < static_cast<std::uint32_t>(Scratch::kSymbolsPerRead)
                                   ? count - i
                                   : static_cast<std::uint32_t>(Scratch::kSymbolsPerRead);
    if (!mem_copy_safely(reinterpret_cast<const void*>(symbols + sizeof(ElfW(Sym)) * i),
                         scratch->symbols, static_cast<int>(sizeof(ElfW(Sym)) * take))) {
      return;
    }
    for (std::uint32_t j = 0; j < take; ++j) {
      const ElfW(Sym)& symbol = scratch->symbols[j];
      const int type = symbol.st_info & 0xf;  // ST_TYPE, alike in both classes
      if ((type != STT_FUNC && type != STT_GNU_IFUNC) || symbol.st_shndx == SHN_UNDEF ||
          symbol.st_value == 0) {
        continue;
      }
      const std::uintptr_t start = image.slide + symbol.st_value;
      if (start > address || (found && start <= bestStart)) continue;
      found = true;
      bestStart = start;
      bestSize = symbol.st_size;
      bestName = symbol.st_name;
    }
  }
  if (!found || (bestSize != 0 && address - bestStart >= bestSize) || bestName >= stringsSize) {
    return;
  }
  std::uint64_t room = stringsSize - bestName;
  if (room > sizeof scratch->symbolName) room = sizeof scratch->symbolName;
  const int got = mem_copy_max_possible(reinterpret_cast<const void*>(strings + bestName),
                                        scratch->symbolName, static_cast<int>(room));
  if (got <= 0 || scratch->symbolName[0] == '\0' ||
      std::memchr(scratch->symbolName, '\0', static_cast<std::size_t>(got)) == nullptr) {
    return;
  }
  name->symbolName = scratch->symbolName;
  name->symbolAddress = bestStart;
}

}  // namespace

bool loader_images_iterate(RurereCrashLoaderImagesScratch* scratch, const std::uintptr_t* frames,
                           int frameCount, RurereCrashBinaryImageIterator callback, void* context) {
  scratch->listedCount = 0;
  scratch->othersListed = 0;
  scratch->cut = false;
  scratch->finished = false;
  scratch->frameCount = 0;
  for (int i = 0; i < frameCount && i < Scratch::kMaxFrames; ++i) {
    scratch->frames[scratch->frameCount++] = frames[i];
  }
  Walk walk{scratch, callback, context};
  binary_image_cache_iterate_mapped(
      [](const RurereCrashBinaryImage* image, void* data) {
        const auto* walk = static_cast<const Walk*>(data);
        if (!admit(walk->scratch, image->address, image->address + image->size)) return;
        noteListed(walk->scratch, *image, 0, 0);
        walk->callback(image, walk->context);
      },
      &walk);
  // The default namespace's rendezvous first; from version 2 on, each one
  // links to the next namespace's. The structure this code's _r_debug
  // names serves only where the live one cannot be found (a program without
  // DT_DEBUG): it may be a start-up copy, so only its first version's part,
  // the size of struct r_debug, is read unless it says it has more.
  std::uintptr_t rendezvous = liveRendezvous(scratch);
  if (rendezvous == 0) rendezvous = reinterpret_cast<std::uintptr_t>(&_r_debug);
  for (int space = 0; space < kMaxNamespaces && rendezvous != 0; ++space) {
    r_debug_extended debug{};
    if (!copy(rendezvous, &debug.base)) break;
    walkChain(walk, reinterpret_cast<std::uintptr_t>(debug.base.r_map));
    if (debug.base.r_version < 2 || !copy(rendezvous, &debug)) break;
    rendezvous = reinterpret_cast<std::uintptr_t>(debug.r_next);
  }
  scratch->finished = true;
  return !scratch->cut;
}

bool loader_images_name(RurereCrashLoaderImagesScratch* scratch, std::uintptr_t address,
                        RurereCrashLoaderImageName* name) {
  *name = {};
  if (!scratch->finished) return false;
  for (int i = 0; i < scratch->listedCount; ++i) {
    const Scratch::Listed& image = scratch->listed[i];
    if (image.name == 0 || address < image.start || address >= image.end) continue;
    name->imageName = readPath(scratch, image.name);
    name->imageBase = image.start;
    findSymbol(scratch, image, address, name);
    return true;
  }
  return false;
}
