// Object-level access to the image cache for the SDK above the recorder
// (its debug-image list). Not for the fatal path.
//
// RurereCrashDefaultBinaryImageProvider reads the cache that
// binary_image_cache_start filled; it owns nothing and may be shared between
// threads. A record's name and build id point into the cache: they stay
// valid while the caller is inside a read section of the cache
// (BinaryImageCacheReadScope, binary_images.h) entered before the record was
// fetched; copy them to keep them longer.
#pragma once

#include <cstdint>

#include "telemetry/rurere_crash/recording/tools/binary_images.h"

namespace rurere {

class RurereCrashBinaryImageProvider {
 public:
  virtual ~RurereCrashBinaryImageProvider() = default;
  virtual std::uint32_t getImageCount() const = 0;
  // A zeroed record when there is no image at index.
  virtual RurereCrashBinaryImage getBinaryImage(std::uint32_t index, bool isCrash) const = 0;
};

class RurereCrashDefaultBinaryImageProvider final : public RurereCrashBinaryImageProvider {
 public:
  std::uint32_t getImageCount() const override { return dyld_image_count(); }
  RurereCrashBinaryImage getBinaryImage(std::uint32_t index, bool isCrash) const override {
    RurereCrashBinaryImage image{};
    dyld_get_binary_image(index, &image, isCrash);
    return image;
  }
};

}  // namespace rurere
