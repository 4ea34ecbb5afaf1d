// The recorder's cached-data thread refreshes the image cache while the add
// callback throws at every call: the program loads a plugin behind the
// cache's back, waits until that thread has delivered it and gone round once
// more, and exits 0. Exit 2: the plugin could not be loaded; 3: the thread
// never delivered it or never went round again (within a generous bound).
//
// Usage: image_callback_child <plugin>
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "telemetry/rurere_crash/recording/tools/binary_images.h"
#include "telemetry/rurere_crash/recording/tools/cached_data.h"

namespace {

const char* plugin = nullptr;
std::atomic<bool> heard{false};
std::atomic<unsigned> refreshesWhenHeard{0};

void throwAlways(const RurereCrashBinaryImage* image) {
  if (std::strstr(image->name, "rurere_crash_test_plugin") != nullptr && !heard) {
    refreshesWhenHeard = rurerecrashccd_refreshCount();
    heard = true;
  }
  throw std::runtime_error("the callback gives up");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <plugin>\n", argv[0]);
    return 1;
  }
  plugin = argv[1];
  binary_image_cache_start();
  try {
    binary_image_cache_set_add_callback(throwAlways);
  } catch (const std::runtime_error&) {
    // The replay of the images cached already.
  }
  rurerecrashccd_init(1);
  void* handle = ::dlopen(plugin, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", plugin, ::dlerror());
    return 2;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!heard || rurerecrashccd_refreshCount() <= refreshesWhenHeard) {
    if (std::chrono::steady_clock::now() >= deadline) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  rurerecrashccd_close();
  binary_image_cache_set_add_callback(nullptr);
  ::dlclose(handle);
  return 0;
}
