// RurereFileManager: the SDK's disk store below the options' cache directory,
// in a private (0700) directory named after the DSN's hash. This holds the
// store's place and queue; the envelope, session and app-state files join it
// with the on-disk store. Immutable after construction; any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/foundation/error.h"
#include "telemetry/Sources/Rurere/core/dispatch_queue_wrapper.h"
#include "telemetry/Sources/Rurere/core/options.h"

namespace rurere {

class RurereFileManager final {
 public:
  // Null, with a file-system error (code 108) in `error`, when the store's
  // directory cannot be made. Without options, the defaults are used.
  static std::shared_ptr<RurereFileManager> initWithOptions(
      const RurereOptions* options,
      std::shared_ptr<RurereDispatchQueueWrapper> dispatchQueueWrapper,
      std::optional<platform::Error>* error = nullptr);
  // The same on a queue of its own.
  static std::shared_ptr<RurereFileManager> initWithOptions(
      const RurereOptions* options, std::optional<platform::Error>* error = nullptr);

  RurereFileManager(std::filesystem::path rurerePath,
                    std::shared_ptr<RurereDispatchQueueWrapper> dispatchQueueWrapper);

  const std::filesystem::path& rurerePath() const { return rurerePath_; }
  const std::shared_ptr<RurereDispatchQueueWrapper>& dispatchQueueWrapper() const {
    return dispatchQueueWrapper_;
  }

 private:
  std::filesystem::path rurerePath_;
  std::shared_ptr<RurereDispatchQueueWrapper> dispatchQueueWrapper_;
};

}  // namespace rurere
