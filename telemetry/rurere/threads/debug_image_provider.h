// RurereDebugImageProvider: the loaded images as event debug images (type
// "elf", the build id's first 16 bytes as debug id), all of them or only
// those that the given frames or threads point into.
//
// Holds a shared image provider (the crash recorder's image cache by
// default); stateless otherwise, any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "telemetry/rurere/core/stacktrace.h"
#include "telemetry/rurere_crash/recording/tools/binary_image_provider.h"

namespace rurere {

class RurereDebugImageProvider final {
 public:
  RurereDebugImageProvider();
  explicit RurereDebugImageProvider(std::shared_ptr<RurereCrashBinaryImageProvider> provider);

  const std::shared_ptr<RurereCrashBinaryImageProvider>& binaryImageProvider() const {
    return binaryImageProvider_;
  }

  std::vector<std::shared_ptr<RurereDebugMeta>> getDebugImages() const;
  std::vector<std::shared_ptr<RurereDebugMeta>> getDebugImagesCrashed(bool isCrash) const;
  std::vector<std::shared_ptr<RurereDebugMeta>> getDebugImagesForFrames(
      const std::vector<std::shared_ptr<RurereFrame>>& frames, bool isCrash = true) const;
  std::vector<std::shared_ptr<RurereDebugMeta>> getDebugImagesForThreads(
      const std::vector<std::shared_ptr<RurereThread>>& threads, bool isCrash = true) const;
  // The images whose "imageAddress" text is in the set, in provider order.
  std::vector<std::shared_ptr<RurereDebugMeta>> getDebugImagesForAddresses(
      const std::set<std::string>& addresses, bool isCrash) const;

  static void extractDebugImageAddressFromFrames(
      const std::vector<std::shared_ptr<RurereFrame>>& frames, std::set<std::string>& addresses);
  static std::shared_ptr<RurereDebugMeta> fillDebugMetaFrom(const RurereCrashBinaryImage& image);
  // Upper-case 8-4-4-4-12 text, nullopt without bytes.
  static std::optional<std::string> convertUUID(const std::uint8_t* uuid);

 private:
  std::shared_ptr<RurereCrashBinaryImageProvider> binaryImageProvider_;
};

}  // namespace rurere
