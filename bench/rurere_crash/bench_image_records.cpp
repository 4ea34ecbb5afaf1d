// What the image cache holds after many load, refresh and unload cycles of
// plugins at changing places (another plugin held loaded or not moves them),
// with and without build ids: heap bytes in use (mallinfo2) and resident
// memory after 1 000 and after 10 000 cycles, beside the CPU time and
// context switches of the cycles.
#include <dlfcn.h>
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "telemetry/rurere_crash/recording/tools/binary_images.h"

namespace {

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double cpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool cycle(int n) {
  void* spacer = nullptr;
  if (n % 3 != 0) spacer = ::dlopen(RURERE_CRASH_BENCH_OPENED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  void* withID = ::dlopen(n % 2 == 0 ? RURERE_CRASH_BENCH_IMAGE_PLUGIN
                                     : RURERE_CRASH_BENCH_IMAGE_PLUGIN_WITHOUT_BUILD_ID,
                          RTLD_NOW | RTLD_LOCAL);
  void* other = ::dlopen(n % 2 == 0 ? RURERE_CRASH_BENCH_IMAGE_PLUGIN_WITHOUT_BUILD_ID
                                    : RURERE_CRASH_BENCH_IMAGE_PLUGIN,
                         RTLD_NOW | RTLD_LOCAL);
  if (withID == nullptr || other == nullptr) return false;
  binary_image_cache_refresh();
  ::dlclose(other);
  ::dlclose(withID);
  if (spacer != nullptr) ::dlclose(spacer);
  binary_image_cache_refresh();
  return true;
}

}  // namespace

int main() {
  binary_image_cache_start();
  const auto report = [](const char* when, long cycles) {
    const struct mallinfo2 heap = ::mallinfo2();
    std::printf("%-16s cycles=%-6ld heap_in_use=%zu B rss=%ld KiB\n", when, cycles, heap.uordblks,
                residentKiB());
  };
  report("after start", 0);
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto wallBefore = std::chrono::steady_clock::now();
  for (long n = 1; n <= 10000; ++n) {
    if (!cycle(static_cast<int>(n))) {
      std::fprintf(stderr, "dlopen: %s\n", ::dlerror());
      return 1;
    }
    if (n == 100 || n == 1000 || n == 3000 || n == 10000) report("after cycles", n);
  }
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
  std::printf("per cycle: wall %.1f us, cpu %.1f us, context switches %.3f\n", wall * 1e6 / 10000,
              (cpuSeconds(after) - cpuSeconds(before)) * 1e6 / 10000,
              static_cast<double>(after.ru_nvcsw + after.ru_nivcsw - before.ru_nvcsw -
                                  before.ru_nivcsw) /
                  10000);
  binary_image_cache_stop();
  return 0;
}
