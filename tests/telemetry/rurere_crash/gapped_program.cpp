// A program whose load segments leave unmapped gaps between them (it is
// linked for 2 MiB pages) and whose code keeps no frame pointers: only its
// call-frame information leads through its frames, and its frame header
// lies in another segment than its code (see CMakeLists.txt).
//
//   gapped_program walk <count>
//     walks its own stack <count> times through four of its frames with the
//     stack cursor and with backtrace(), first before the images that are
//     never unloaded are learnt (the program is read through the safe copy)
//     and then after (read in place); prints
//     "gaps=<n> header_apart=<0|1> copied=<agreed>/<count>
//      in_place=<agreed>/<count>" and the first walks that disagree.
//   gapped_program crash <directory>
//     installs the recorder under the directory and aborts four of its
//     frames deep (main, then the probes outer, middle and leaf).
#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "telemetry/rurere_crash/recording/crash_recorder.h"
#include "telemetry/rurere_crash/recording/monitors/monitor.h"
#include "telemetry/rurere_crash/recording/tools/unwind_memory.h"
#include "tests/telemetry/rurere_crash/walk_comparison.h"

#define RURERE_PROBE(name) rurere_gapped_##name
#include "tests/telemetry/rurere_crash/unwind_probes.inc"

namespace {

// The probes' three frames and the two that call them.
constexpr std::size_t kFramesCompared = 5;

__attribute__((noinline)) int walk(void* context) {
  takeBothWalks(static_cast<CursorAndBacktrace*>(context));
  return 1;
}

__attribute__((noinline)) int agreeingWalks(int count, const char* what) {
  int agreed = 0;
  for (int i = 0; i < count; ++i) {
    CursorAndBacktrace walks;
    rurere_gapped_outer(RURERE_UNWIND_PROBE_CALLBACK, walk, &walks);
    if (bothWalksAgree(walks, kFramesCompared)) {
      ++agreed;
    } else if (i - agreed < 2) {
      std::fprintf(stderr, "%s walk %d: %s\n", what, i, describeWalks(walks).c_str());
    }
  }
  return agreed;
}

struct Layout {
  int gaps = 0;
  bool headerApart = false;
};

// What the loader mapped of this program: the unmapped page ranges between
// its load segments, and whether its frame header lies outside the segment
// of its code.
Layout ownLayout() {
  Layout layout;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* found = static_cast<Layout*>(data);
        const auto page = static_cast<ElfW(Addr)>(::sysconf(_SC_PAGESIZE));
        const auto code = reinterpret_cast<ElfW(Addr)>(&walk) - info->dlpi_addr;
        ElfW(Addr) header = 0;
        ElfW(Addr) previousEnd = 0;
        const ElfW(Phdr)* codeSegment = nullptr;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          if (segment.p_type == PT_GNU_EH_FRAME) header = segment.p_vaddr;
          if (segment.p_type != PT_LOAD) continue;
          const ElfW(Addr) start = segment.p_vaddr & ~(page - 1);
          if (previousEnd != 0 && start > previousEnd) ++found->gaps;
          previousEnd = (segment.p_vaddr + segment.p_memsz + page - 1) & ~(page - 1);
          if (code >= segment.p_vaddr && code < segment.p_vaddr + segment.p_memsz) {
            codeSegment = &segment;
          }
        }
        found->headerApart =
            codeSegment != nullptr && (header < codeSegment->p_vaddr ||
                                       header >= codeSegment->p_vaddr + codeSegment->p_memsz);
        return 1;  // the program comes first
      },
      &layout);
  return layout;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "walk") == 0) {
    const int count = std::atoi(argv[2]);
    const Layout layout = ownLayout();
    const int copied = agreeingWalks(count, "copied");
    unwind_learn_own_stack();
    const int inPlace = agreeingWalks(count, "in place");
    std::printf("gaps=%d header_apart=%d copied=%d/%d in_place=%d/%d\n", layout.gaps,
                layout.headerApart ? 1 : 0, copied, count, inPlace, count);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "crash") == 0) {
    rurerecrash_set_monitoring(RurereCrashMonitorTypeAll);
    rurerecrash_install_at_path("gapped", argv[2]);
    rurere_gapped_outer(RURERE_UNWIND_PROBE_ABORT, nullptr, nullptr);
    return 0;
  }
  std::fprintf(stderr, "usage: %s walk <count> | crash <directory>\n", argv[0]);
  return 2;
}
