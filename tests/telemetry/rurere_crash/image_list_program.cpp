// A program that crashes inside a plugin it loaded after the image cache
// last looked, for the tests of the report's list of images.
//
//   image_list_program fill <directory> <filler> <count> <plugin>
//     installs the recorder under the directory, loads <count> copies of the
//     filler (each a file of its own under the directory), has the image
//     cache look once, then loads the plugin with the loader's own dlopen
//     and stores through a null pointer inside it.
//   image_list_program namespace <directory> <plugin>
//     takes the address of _r_debug itself (so that the program holds a
//     copy of the loader's structure, made at start-up), installs the
//     recorder, loads the plugin into a new link namespace with dlmopen and
//     stores through a null pointer inside it. Prints
//     "copy=<0|1> copy_version=<n> live_version=<n>" first: whether the name
//     is bound to another structure than the one the program's DT_DEBUG
//     entry points at, and the version each says.
//
// Before the crash, both write "<start> <end>" of the plugin's mapping to
// <directory>/places.
#include <dlfcn.h>
#include <link.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "telemetry/rurere_crash/recording/crash_recorder.h"
#include "telemetry/rurere_crash/recording/monitors/monitor.h"
#include "telemetry/rurere_crash/recording/tools/binary_images.h"
#include "telemetry/rurere_crash/recording/tools/cached_data.h"

namespace {

using Store = void (*)(volatile int*, int);

void install(const char* directory) {
  rurerecrash_set_monitoring(RurereCrashMonitorTypeAll);
  rurerecrash_install_at_path("image_list", directory);
  // No look at the loaded images from here on but the ones asked for.
  rurerecrashccd_close();
}

[[noreturn]] void crashIn(void* plugin, const std::string& directory) {
  const auto store = reinterpret_cast<Store>(::dlsym(plugin, "rurere_listed_plugin_store"));
  if (store == nullptr) std::_Exit(7);
  dl_find_object object{};
  if (::_dl_find_object(reinterpret_cast<void*>(store), &object) != 0) std::_Exit(8);
  std::ofstream(directory + "/places")
      << reinterpret_cast<std::uintptr_t>(object.dlfo_map_start) << ' '
      << reinterpret_cast<std::uintptr_t>(object.dlfo_map_end) << '\n';
  static volatile int* volatile target = nullptr;
  store(target, 7);
  std::_Exit(0);
}

int fill(const std::string& directory, const char* filler, int count, const char* plugin) {
  install(directory.c_str());
  const std::string copies = directory + "/fillers";
  std::filesystem::create_directories(copies);
  for (int i = 0; i < count; ++i) {
    // The loader knows a file it loaded by its device and inode: each copy
    // is a file of its own.
    const std::string path = copies + "/libfiller" + std::to_string(i) + ".so";
    std::filesystem::copy_file(filler, path);
    if (::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) {
      std::fprintf(stderr, "copy %d: %s\n", i, ::dlerror());
      return 4;
    }
  }
  binary_image_cache_refresh();
  void* loaded = ::dlopen(plugin, RTLD_NOW | RTLD_LOCAL);
  if (loaded == nullptr) return 5;
  crashIn(loaded, directory);
}

// The structure the program's DT_DEBUG entry points at.
const r_debug* liveRendezvous() {
  for (const ElfW(Dyn)* entry = _DYNAMIC; entry->d_tag != DT_NULL; ++entry) {
    if (entry->d_tag == DT_DEBUG) return reinterpret_cast<const r_debug*>(entry->d_un.d_ptr);
  }
  return nullptr;
}

int inNamespace(const std::string& directory, const char* plugin) {
  install(directory.c_str());
  void* loaded = ::dlmopen(LM_ID_NEWLM, plugin, RTLD_NOW | RTLD_LOCAL);
  if (loaded == nullptr) {
    std::fprintf(stderr, "dlmopen: %s\n", ::dlerror());
    return 5;
  }
  const r_debug* live = liveRendezvous();
  std::printf("copy=%d copy_version=%d live_version=%d\n",
              live != nullptr && live != &_r_debug ? 1 : 0, _r_debug.r_version,
              live != nullptr ? live->r_version : -1);
  std::fflush(stdout);
  crashIn(loaded, directory);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "fill") == 0) {
    return fill(argv[2], argv[3], std::atoi(argv[4]), argv[5]);
  }
  if (argc == 4 && std::strcmp(argv[1], "namespace") == 0) return inNamespace(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: %s fill <directory> <filler> <count> <plugin> | "
               "namespace <directory> <plugin>\n",
               argv[0]);
  return 2;
}
