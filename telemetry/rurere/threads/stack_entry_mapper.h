// Turning the crash recorder's stack entries into event frames, and
// dropping the SDK's own innermost frames.
//
// RurereCrashStackEntryMapper owns its in-app logic; it reads images from the
// given cache or, without one, from the dependency container's. Immutable
// after construction; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "telemetry/rurere/core/stacktrace.h"
#include "telemetry/rurere/integrations/in_app_logic.h"
#include "telemetry/rurere/threads/binary_image_cache.h"
#include "telemetry/rurere_crash/recording/tools/stack_cursor.h"

namespace rurere {

// "0x" and sixteen lower-case hex digits.
std::string format_hex_address(std::uint64_t address);

class RurereCrashStackEntryMapper final {
 public:
  explicit RurereCrashStackEntryMapper(
      std::shared_ptr<const RurereInAppLogic> inAppLogic,
      std::shared_ptr<RurereBinaryImageCache> imageCache = nullptr);

  const std::shared_ptr<const RurereInAppLogic>& inAppLogic() const { return inAppLogic_; }

  std::shared_ptr<RurereFrame> rurereCrashStackEntryToRurereFrame(
      const RurereCrashStackEntry& stackEntry) const;
  std::shared_ptr<RurereFrame> mapStackEntryWithCursor(const RurereCrashStackCursor& cursor) const;

 private:
  std::shared_ptr<const RurereInAppLogic> inAppLogic_;
  std::shared_ptr<RurereBinaryImageCache> imageCache_;
};

// Drops the innermost frames of the SDK's own code: a package in the SDK's
// own bundles, or (linked into the program) an address in its code section
// or a symbol of its namespace (threads/sdk_code.h). Frames are innermost
// first here; a stack made only of such frames is returned unchanged.
class RurereFrameRemover final {
 public:
  static std::vector<std::shared_ptr<RurereFrame>> removeNonSdkFrames(
      std::vector<std::shared_ptr<RurereFrame>> frames);
};

}  // namespace rurere
