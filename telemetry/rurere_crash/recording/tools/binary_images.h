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
// names are copies.
//
// Identity. A record describes one load of one file. An image already listed
// keeps its record at a rescan only when the same file is still mapped
// there: the same address, span and path, and the same build id (a hash of
// the file's contents). For an image without a build id, either the loader
// has unloaded nothing since the record was last confirmed, or a digest of
// what the record is derived from (program headers, dynamic symbols and
// their names) is unchanged. A library rebuilt and loaded again in its
// predecessor's place is therefore a new image: a remove callback for the
// old record, an add callback for the new one. Between two rescans, naming
// an address of an image that may be unloaded also checks, through the safe
// copy, that the mapping still holds the recorded build id (or digest), and
// that the loader still names the image there by the recorded path (the
// same build loaded again from another path is another file).
//
// Lifetime. Records are read without locks, so none is freed while a reader
// may hold it. Every pointer the functions below hand out (a record, its
// name, build id and uuid, a symbol name) stays valid while the caller is
// inside a read section (BinaryImageCacheReadScope, or the
// binary_image_cache_read_begin/end pair); the functions enter one of their
// own for their own duration. Whoever keeps such a pointer beyond the call
// holds a section for as long, or copies what it needs. Records of images
// that went away (replaced, unloaded beyond the few recent ones kept for a
// reload at the same place, or all of them at binary_image_cache_stop) are
// unlinked and freed by a later refresh, stop or start once every section
// that began before the unlink has ended. A section ends on the thread
// that began it; a section that never ends (the fatal path may enter and
// never leave) only stops that freeing. The callbacks receive records
// inside a section that lasts for the callback and ends however the
// callback leaves (returning, throwing, or cancelling its thread). A child
// of fork() counts only the sections of the thread that forked.
//
// dyld_image_named, dyld_image_uuid, dyld_dladdr, dyld_get_binary_image,
// dyld_image_count, binary_image_cache_iterate and the read sections are
// async-signal-safe (no allocation, no locks) and read only the cache and,
// through the safe copy, the images' mappings.
//
// start, stop, refresh, the callback setters and the dlopen/dlclose
// wrappers lock and allocate: call them from ordinary threads, and never
// from a callback. Callbacks run on the thread that found the change,
// outside the loader's lock and the cache's own, one refresh's at a time and
// in the order the refreshes found the changes (a remove before the add of
// what was loaded in the removed image's place). A callback setter returns
// once every delivery to the callback it replaced has ended. A callback may
// throw: it still hears the records after the one it threw on, later
// deliveries go on, and the call that delivered (a refresh, start, a
// setter's replay) rethrows the first exception once its deliveries are
// over; the dlopen/dlclose wrappers log it and return the loader's result.
//
// fork() may come at any time, from any thread (a callback too): the child
// refreshes, names frames, loads through the wrappers and starts and stops
// the cache whatever the parent's other threads were doing in it. Their
// deliveries and read sections do not go on in the child. (What the C
// library leaves the child is its own: a thread of the parent inside the
// loader's dlopen or dlclose of an image, or inside a dl_iterate_phdr of its
// own, leaves the loader's list lock held in the child for good.)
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

// Lists the images. After a stop, the records of the last run are not
// reused: every image is read afresh.
void binary_image_cache_start();
// Lists nothing from now on; the records are freed once no read section
// that could have seen them remains (see Lifetime above).
void binary_image_cache_stop();
// Rescans the loaded images when the loader's counters changed since the
// last scan; new images are appended (add callback), vanished or replaced
// ones marked unavailable (remove callback). Frees the records whose
// readers have all left.
void binary_image_cache_refresh();
// The same for a caller that a callback's exception must not reach (a
// thread of the recorder's own, the dlopen/dlclose wrappers): it is logged.
void binary_image_cache_refresh_logged();
// Calls back for every available image, in load order.
void binary_image_cache_iterate(RurereCrashBinaryImageIterator callback, void* context);
// For the crash report: calls back for every available image whose record
// still describes what is mapped at its place (an image the loader never
// unloads does; any other one is checked through the safe copy, as
// dyld_dladdr checks it before naming its code). Where no copy can be made
// at all, nothing can be checked: such an image is handed over as the cache
// knows it but without its build id, which the callback sees only for the
// call. Async-signal-safe.
void binary_image_cache_iterate_mapped(RurereCrashBinaryImageIterator callback, void* context);
// The add callback is also called at once for every image already cached.
void binary_image_cache_set_add_callback(RurereCrashBinaryImageCallback callback);
void binary_image_cache_set_remove_callback(RurereCrashBinaryImageCallback callback);

// dlopen and dlclose that update the cache at once. They return what the
// loader returned, even when a callback throws.
void* rurerecrash_dlopen(const char* file, int mode);
int rurerecrash_dlclose(void* handle);

// Mach-style CPU numbers, as the records carry them, for an ELF machine.
// Async-signal-safe.
std::int32_t binary_image_cpu_type(std::uint16_t machine, std::int32_t* subType);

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

// A read section (see Lifetime above): begin returns a token for the
// matching end. Sections nest and may be entered on any thread, in signal
// handlers too.
unsigned binary_image_cache_read_begin();
void binary_image_cache_read_end(unsigned token);

class BinaryImageCacheReadScope final {
 public:
  BinaryImageCacheReadScope() : token_(binary_image_cache_read_begin()) {}
  ~BinaryImageCacheReadScope() { binary_image_cache_read_end(token_); }
  BinaryImageCacheReadScope(const BinaryImageCacheReadScope&) = delete;
  BinaryImageCacheReadScope& operator=(const BinaryImageCacheReadScope&) = delete;

 private:
  unsigned token_;
};

// For tests and measurements: the records linked now (available or not),
// those unlinked but not yet freed, and the refreshes and callback setters
// waiting for an earlier one's callbacks to end before calling back.
struct BinaryImageCacheRecordCounts {
  std::uint32_t linked;
  std::uint32_t retired;
  std::uint32_t deliveriesWaiting;
};
BinaryImageCacheRecordCounts binary_image_cache_record_counts();
