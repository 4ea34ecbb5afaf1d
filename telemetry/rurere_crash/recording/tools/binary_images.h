// The loaded images (executable and shared objects) as the crash recorder
// sees them: a cache filled from dl_iterate_phdr at start and whenever the
// loader's add and remove counters change, read later without locks or
// allocation.
//
// Each cached image owns copies of its path and build id, and a sorted index
// of its dynamic function symbols (built when the image is added), so that
// the fatal path can name images and symbols without the loader. An image's
// memory is read only inside the loader's lock, or after it for an image the
// loader never unloads (permanent_images.h): an image that another thread
// unloads meanwhile is never read from pages that are gone, and its symbol
// names are copies. dyld_image_named, dyld_image_uuid, dyld_dladdr,
// dyld_get_binary_image, dyld_image_count and binary_image_cache_iterate
// are async-signal-safe (no allocation, no locks) and read only the cache.
// Nodes are only ever appended while the cache runs; an unloaded image is
// marked unavailable and keeps its node until binary_image_cache_stop. The
// same file loaded again at the same place takes its old node back (and its
// old place in the order).
//
// start, stop, refresh, the callback setters and the dlopen/dlclose
// wrappers lock and allocate: call them from ordinary threads. Callbacks run
// on the thread that found the change, outside the loader's lock.
#pragma once

#include <cstddef>
#include <cstdint>

struct RurereCrashBinaryImage {
  // Where the image's ELF header is mapped.
  std::uint64_t address;
  // The link-time address of the first loaded segment and the span of all
  // loaded segments.
  std::uint64_t vmAddress;
  std::uint64_t size;
  // address - vmAddress: what the loader added to every link-time address.
  std::uint64_t slide;
  // The image's path (the executable's real path for the main program).
  const char* name;
  // The first 16 bytes of the build id, or null when it is shorter or
  // missing; the whole build id and its length.
  const std::uint8_t* uuid;
  const std::uint8_t* buildID;
  std::uint32_t buildIDLength;
  // Mach-style CPU numbers from the ELF machine, as the reports carry them.
  std::int32_t cpuType;
  std::int32_t cpuSubType;
  // ELF images carry no version of their own: always 0.
  std::uint64_t majorVersion;
  std::uint64_t minorVersion;
  std::uint64_t revisionVersion;
  // No crash-information section exists on this system: always null.
  const char* crashInfoMessage;
  const char* crashInfoMessage2;
};

struct RurereCrashDladdrInfo {
  const char* imageName;
  std::uint64_t imageBase;
  const char* symbolName;
  std::uint64_t symbolAddress;
  std::uint64_t symbolSize;  // 0 when the table gives none
};

using RurereCrashBinaryImageCallback = void (*)(const RurereCrashBinaryImage* image);
using RurereCrashBinaryImageIterator = void (*)(const RurereCrashBinaryImage* image, void* context);

void binary_image_cache_start();
void binary_image_cache_stop();
// Rescans the loaded images when the loader's counters changed since the
// last scan; new images are appended (add callback), vanished ones marked
// unavailable (remove callback).
void binary_image_cache_refresh();
// Calls back for every available image, in load order.
void binary_image_cache_iterate(RurereCrashBinaryImageIterator callback, void* context);
// The add callback is also called at once for every image already cached.
void binary_image_cache_set_add_callback(RurereCrashBinaryImageCallback callback);
void binary_image_cache_set_remove_callback(RurereCrashBinaryImageCallback callback);

// dlopen and dlclose that update the cache at once.
void* rurerecrash_dlopen(const char* file, int mode);
int rurerecrash_dlclose(void* handle);

// The available images, numbered in load order from 0.
std::uint32_t dyld_image_count();
// The index of the first image whose path equals (or, without exactMatch,
// contains) name; 0xFFFFFFFF when none does.
std::uint32_t dyld_image_named(const char* imageName, bool exactMatch);
const std::uint8_t* dyld_image_uuid(const char* imageName, bool exactMatch);
// Fills the record of the image at index; false when there is none.
bool dyld_get_binary_image(std::uint32_t index, RurereCrashBinaryImage* image, bool isCrash);
// The image holding address and the function symbol that contains it (from
// the image's sorted symbol index, by bisection): an address past the end
// of the nearest symbol has no name. True once the image is found, even
// without a symbol; on failure the result is cleared.
bool dyld_dladdr(std::uintptr_t address, RurereCrashDladdrInfo* info);
