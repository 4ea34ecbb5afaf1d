// Object-level access to the image cache for the SDK above the recorder
// (its debug-image list). Not for the fatal path.
//
// RurereCrashDefaultBinaryImageProvider reads the cache that
// binary_image_cache_start filled; it owns nothing and may be shared between
// threads. Records point into the cache and stay valid until the cache stops.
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
