/*
 * Builds a tracker from the options and shared process information, then hands it to the
 * process-wide swizzling object, which uninstall() stops.
 */
#include "telemetry/Sources/Rurere/data_store/core_data_tracking_integration.h"

#include "telemetry/Sources/Rurere/container/dependency_container.h"
#include "telemetry/Sources/Rurere/data_store/core_data_swizzling.h"
#include "telemetry/Sources/Rurere/threads/thread_inspector.h"

namespace rurere {

bool RurereCoreDataTrackingIntegration::installWithOptions(const RurereOptions& options) {
  // When the base class declines, nothing is created or started.
  if (!RurereBaseIntegration::installWithOptions(options)) return false;
  tracker_ = std::make_shared<RurereCoreDataTracker>(
      std::make_shared<RurereThreadInspector>(options),
      RurereDependencyContainer::sharedInstance()->processInfoWrapper(), environment_);
  RurereCoreDataSwizzling::sharedInstance().startWithTracker(tracker_);
  return true;
}

void RurereCoreDataTrackingIntegration::uninstall() {
  // tracker_ is not reset here, so this object still holds it until the next install or its own
  // destruction.
  RurereCoreDataSwizzling::sharedInstance().stop();
}

}  // namespace rurere
