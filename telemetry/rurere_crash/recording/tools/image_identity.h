// Image identity: whether a record still describes the file mapped at its
// place. See Identity in binary_images.h: the build id (a hash of the
// file's contents), or for an image without one a digest of what the record
// is derived from, and the loader's own name for the mapping.
#pragma once

#include <link.h>

#include <cstdint>

#include "telemetry/rurere_crash/recording/tools/image_records.h"

namespace rurere::crash::image_cache {

// Inside the loader's lock, or for a permanent image: reads in place.
std::uint64_t digestInPlace(const Region (&regions)[kDigestRegions]);

// The note segment lies inside the loader's lock or a permanent image, so
// it is read in place; every length in it is checked against the segment's
// end before a pointer past it is formed.
void readBuildID(ImageNode* node, const ElfW(Phdr) & header, std::uintptr_t base);

// Whether the loader reports the image at address as loaded now (its
// lock-free lookup, safe while other threads are stopped). An address of an
// image unloaded since the last refresh gets no symbol name: the copy would
// name code that is no longer there.
bool loadedNow(std::uintptr_t address);

// What the safe copy says of whether a record still describes what is
// mapped at its place.
enum class Mapping {
  held,      // the same file, checked
  replaced,  // unloaded, or another file or build there now
  unknown,   // no copy could be made at all, so nothing was checked
};

// Whether the mapping of an image that may be unloaded still holds the file
// the node was made from: another build may have been loaded in its place
// since the last refresh (the build id, or the digest, tells), or the same
// build from another path (the loader's name for it tells).
Mapping stillMapped(const ImageNode& node);

// Under cacheMutex, inside the loader's lock: whether the node describes the
// candidate, the image mapped now. The same place, span and path are not
// enough: a rebuilt library loaded in its predecessor's place repeats them.
// The build id is a hash of the file's contents; without one, nothing was
// unloaded since the node was confirmed (so nothing can have replaced it),
// or the digest of what the node is derived from is the same.
bool describes(const ImageNode& node, ImageNode& candidate, unsigned long long subs);

}  // namespace rurere::crash::image_cache
