#include "telemetry/rurere_crash/recording/tools/loader_images.h"

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <cstring>

#include "telemetry/rurere_crash/recording/tools/elf_notes.h"
#include "telemetry/rurere_crash/recording/tools/memory.h"

namespace {

// Bounds on the walks, far beyond any real program: a chain changed under
// the walk (or read from freed memory) may loop.
constexpr int kMaxNamespaces = 16;
constexpr int kMaxEntriesPerNamespace = 8192;

using Scratch = RurereCrashLoaderImagesScratch;

struct Walk {
  Scratch* scratch;
  RurereCrashBinaryImageIterator callback;
  void* context;
};

void noteListed(Scratch* scratch, const RurereCrashBinaryImage& image) {
  if (scratch->listedCount >= Scratch::kMaxListed) return;
  scratch->listed[scratch->listedCount++] = {image.slide, image.address,
                                             image.address + image.size};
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
  noteListed(scratch, image);
  walk.callback(&image, walk.context);
}

void walkChain(const Walk& walk, std::uintptr_t first) {
  std::uintptr_t at = first;
  for (int step = 0; step < kMaxEntriesPerNamespace && at != 0; ++step) {
    if (walk.scratch->listedCount >= Scratch::kMaxListed) return;
    link_map entry;
    if (!copy(at, &entry)) return;
    learnEntry(walk, entry);
    at = reinterpret_cast<std::uintptr_t>(entry.l_next);
  }
}

}  // namespace

void loader_images_iterate(RurereCrashLoaderImagesScratch* scratch,
                           RurereCrashBinaryImageIterator callback, void* context) {
  scratch->listedCount = 0;
  Walk walk{scratch, callback, context};
  binary_image_cache_iterate_mapped(
      [](const RurereCrashBinaryImage* image, void* data) {
        const auto* walk = static_cast<const Walk*>(data);
        noteListed(walk->scratch, *image);
        walk->callback(image, walk->context);
      },
      &walk);
  // The default namespace's rendezvous first; from version 2 on, each one
  // links to the next namespace's.
  auto rendezvous = reinterpret_cast<std::uintptr_t>(&_r_debug);
  for (int space = 0; space < kMaxNamespaces && rendezvous != 0; ++space) {
    r_debug_extended debug{};
    if (!copy(rendezvous, &debug.base)) return;
    walkChain(walk, reinterpret_cast<std::uintptr_t>(debug.base.r_map));
    if (debug.base.r_version < 2 || !copy(rendezvous, &debug)) return;
    rendezvous = reinterpret_cast<std::uintptr_t>(debug.r_next);
  }
}
