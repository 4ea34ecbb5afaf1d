// Loads and unloads a large library in a loop on one thread while another
// refreshes the image cache and names addresses inside the library, for as
// many seconds as its argument says. Exits 0 when nothing faulted; prints
// how often each thread went round.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "telemetry/rurere_crash/recording/tools/binary_images.h"
#include "tests/telemetry/rurere_crash/library_churn.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <library> <seconds>\n", argv[0]);
    return 2;
  }
  const char* const library = argv[1];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
  binary_image_cache_start();

  std::atomic<std::uintptr_t> inside{0};
  std::atomic<int> failures{0};
  pexamo::test::LibraryChurn churn(library, [&inside](void* handle) {
    if (void* function = ::dlsym(handle, "rurere_large_plugin_b9999")) {
      inside.store(reinterpret_cast<std::uintptr_t>(function));
    }
  });

  long refreshes = 0;
  long named = 0;
  while (std::chrono::steady_clock::now() < deadline && failures.load() == 0 && !churn.failed()) {
    binary_image_cache_refresh();
    ++refreshes;
    // The name of a function of the library, read in full, whether or not
    // the library is still loaded by now.
    RurereCrashDladdrInfo info{};
    if (const std::uintptr_t address = inside.load();
        address != 0 && dyld_dladdr(address, &info) && info.symbolName != nullptr) {
      if (std::strcmp(info.symbolName, "rurere_large_plugin_b9999") != 0) {
        std::fprintf(stderr, "wrong name: %s\n", info.symbolName);
        failures.fetch_add(1);
      }
      ++named;
    }
  }
  churn.stop();
  binary_image_cache_stop();
  std::printf("loads=%ld refreshes=%ld named=%ld\n", churn.loads(), refreshes, named);
  return failures.load() == 0 && !churn.failed() ? 0 : 1;
}
