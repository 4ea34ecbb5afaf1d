// The image cache's start (its first complete image list, with every
// image's symbol index) against the loader doing the same work raw: a
// dl_iterate_phdr walk that gathers each image's function symbols and sorts
// them. The program links the Qt libraries the app starts with and opens
// Qt's platform plugins first, as the app does, so that the list holds both
// images loaded at start and images opened later.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/resource.h>

#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickWindow>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/rurere_crash/interleaved_rounds.h"
#include "telemetry/rurere_crash/recording/tools/binary_images.h"

namespace {

struct RawSymbol {
  ElfW(Addr) value;
  ElfW(Xword) size;
  ElfW(Word) name;
};

std::uintptr_t dynamicPointer(std::uintptr_t value, std::uintptr_t base) {
  return value < base ? value + base : value;
}

std::size_t gnuHashCount(const std::uint32_t* table) {
  const std::uint32_t buckets = table[0];
  const std::uint32_t offset = table[1];
  const std::uint32_t bloom = table[2];
  const auto* bucket = reinterpret_cast<const std::uint32_t*>(
      reinterpret_cast<const ElfW(Addr)*>(table + 4) + bloom);
  const std::uint32_t* chain = bucket + buckets;
  std::uint32_t last = 0;
  for (std::uint32_t i = 0; i < buckets; ++i) last = std::max(last, bucket[i]);
  if (last < offset) return offset;
  while ((chain[last - offset] & 1U) == 0) ++last;
  return last + 1;
}

int indexImage(dl_phdr_info* info, std::size_t, void* data) {
  auto* total = static_cast<std::size_t*>(data);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
    const auto* dynamic =
        reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
    const ElfW(Sym)* symbols = nullptr;
    std::size_t count = 0;
    for (const ElfW(Dyn)* entry = dynamic; entry->d_tag != DT_NULL; ++entry) {
      const auto pointer = dynamicPointer(entry->d_un.d_ptr, info->dlpi_addr);
      if (entry->d_tag == DT_SYMTAB) symbols = reinterpret_cast<const ElfW(Sym)*>(pointer);
      if (entry->d_tag == DT_HASH) count = reinterpret_cast<const std::uint32_t*>(pointer)[1];
      if (entry->d_tag == DT_GNU_HASH && count == 0) {
        count = gnuHashCount(reinterpret_cast<const std::uint32_t*>(pointer));
      }
    }
    if (symbols == nullptr) continue;
    std::vector<RawSymbol> functions;
    for (std::size_t s = 0; s < count; ++s) {
      const ElfW(Sym)& symbol = symbols[s];
      if (symbol.st_value == 0 || symbol.st_size == 0 || symbol.st_shndx == SHN_UNDEF) continue;
      const int type = ELF64_ST_TYPE(symbol.st_info);
      if (type != STT_FUNC && type != STT_GNU_IFUNC && type != STT_NOTYPE) continue;
      functions.push_back({symbol.st_value, symbol.st_size, symbol.st_name});
    }
    std::sort(functions.begin(), functions.end(),
              [](const RawSymbol& a, const RawSymbol& b) { return a.value < b.value; });
    *total += functions.size();
  }
  return 0;
}

int openPlatformPlugins() {
  int opened = 0;
  const std::filesystem::path folder = "/usr/lib/x86_64-linux-gnu/qt6/plugins/platforms";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().extension() != ".so") continue;
    if (::dlopen(entry.path().c_str(), RTLD_NOW | RTLD_LOCAL) != nullptr) ++opened;
  }
  return opened;
}

}  // namespace

int main(int argc, char** argv) {
  // --first-only prints the first start and stops (for comparing fresh
  // processes); --rounds=N sets the interleaved rounds.
  int rounds = 31;
  bool firstOnly = false;
  for (int i = 1; i < argc; ++i) {
    if (std::sscanf(argv[i], "--rounds=%d", &rounds) == 1) continue;
    if (std::string(argv[i]) == "--first-only") firstOnly = true;
  }
  // Linked, so that the program starts with the app's libraries.
  volatile auto keep = &QQuickWindow::staticMetaObject;
  (void)keep;
  (void)&QQmlEngine::staticMetaObject;
  (void)&QGuiApplication::staticMetaObject;
  const int plugins = openPlatformPlugins();
  // The first start in the process is the one a program pays for: it also
  // learns which images stay loaded. Compare it across fresh processes.
  const auto wallBefore = std::chrono::steady_clock::now();
  rusage usageBefore{};
  ::getrusage(RUSAGE_SELF, &usageBefore);
  binary_image_cache_start();
  rusage usageAfter{};
  ::getrusage(RUSAGE_SELF, &usageAfter);
  const auto wall = std::chrono::steady_clock::now() - wallBefore;
  const auto cpuMicroseconds = [](const rusage& usage) {
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000L + usage.ru_utime.tv_usec +
           usage.ru_stime.tv_usec;
  };
  const std::uint32_t images = dyld_image_count();
  binary_image_cache_stop();
  std::printf("images: %u, of which platform plugins opened: %d\n", images, plugins);
  std::printf(
      "first start: wall %lld us, cpu %ld us\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(wall).count()),
      cpuMicroseconds(usageAfter) - cpuMicroseconds(usageBefore));
  if (firstOnly) return 0;

  const auto result = pexamo::bench::runInterleaved(
      rounds, 1,
      [](int operations) {
        for (int i = 0; i < operations; ++i) {
          std::size_t total = 0;
          ::dl_iterate_phdr(indexImage, &total);
        }
      },
      [](int operations) {
        for (int i = 0; i < operations; ++i) {
          binary_image_cache_start();
          binary_image_cache_stop();
        }
      });
  pexamo::bench::printInterleaved("first complete image list", "raw loader walk",
                                  "image cache start", result);
  return 0;
}
