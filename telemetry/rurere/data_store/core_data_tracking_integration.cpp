/*
 * Builds a tracker from the options and shared process info, then hands it to the shared
 * swizzling.
 */
#include "telemetry/rurere/data_store/core_data_tracking_integration.h"

#include "telemetry/rurere/container/dependency_container.h"
#include "telemetry/rurere/data_store/core_data_swizzling.h"
#include "telemetry/rurere/threads/thread_inspector.h"

namespace rurere {

bool RurereCoreDataTrackingIntegration::installWithOptions(const RurereOptions& options) {
  // When the base class declines, no tracker is made and the swizzling is left untouched.
  if (!RurereBaseIntegration::installWithOptions(options)) return false;
  tracker_ = std::make_shared<RurereCoreDataTracker>(
      std::make_shared<RurereThreadInspector>(options),
      RurereDependencyContainer::sharedInstance()->processInfoWrapper(), environment_);
  RurereCoreDataSwizzling::sharedInstance().startWithTracker(tracker_);
  return true;
}

// tracker_ stays set; only the swizzling lets go of it.
void RurereCoreDataTrackingIntegration::uninstall() {
  RurereCoreDataSwizzling::sharedInstance().stop();
}

}  // namespace rurere
