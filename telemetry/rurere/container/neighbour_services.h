// The services of the app-state and diagnostics integrations that the
// dependency container makes (the app-hang tracker lives with its
// integration, reachability with the transport). They keep what they are
// made with; the integrations' behaviour joins them there. Immutable after
// construction unless noted; any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "telemetry/rurere/core/dispatch_queue_wrapper.h"
#include "telemetry/rurere/core/notification_center_wrapper.h"
#include "telemetry/rurere/core/options.h"
#include "telemetry/rurere/core/thread_wrapper.h"
#include "telemetry/rurere/crash/crash_wrapper.h"
#include "telemetry/rurere/diagnostics/mx_manager.h"
#include "telemetry/rurere/integrations/anr_tracker.h"
#include "telemetry/rurere/store/file_manager.h"
#include "telemetry/rurere/transport/reachability.h"

namespace rurere {

class RurereAppStateManager final {
 public:
  RurereAppStateManager(
      std::shared_ptr<const RurereOptions> options,
      std::shared_ptr<RurereCrashWrapper> crashWrapper,
      std::shared_ptr<RurereFileManager> fileManager,
      std::shared_ptr<RurereDispatchQueueWrapper> dispatchQueueWrapper,
      std::shared_ptr<RurereNSNotificationCenterWrapper> notificationCenterWrapper)
      : options(std::move(options)),
        crashWrapper(std::move(crashWrapper)),
        fileManager(std::move(fileManager)),
        dispatchQueueWrapper(std::move(dispatchQueueWrapper)),
        notificationCenterWrapper(std::move(notificationCenterWrapper)) {}

  const std::shared_ptr<const RurereOptions> options;
  const std::shared_ptr<RurereCrashWrapper> crashWrapper;
  const std::shared_ptr<RurereFileManager> fileManager;
  const std::shared_ptr<RurereDispatchQueueWrapper> dispatchQueueWrapper;
  const std::shared_ptr<RurereNSNotificationCenterWrapper> notificationCenterWrapper;
};

}  // namespace rurere
