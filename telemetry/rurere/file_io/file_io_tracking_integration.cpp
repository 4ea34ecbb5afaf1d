/*
 * Starts and stops file tracking for the hub: the base class must accept the options first, and
 * the shared swizzling then gets a copy of environment_, so the same integration can be installed
 * again after uninstall().
 */
#include "telemetry/rurere/file_io/file_io_tracking_integration.h"

#include "telemetry/rurere/file_io/nsdata_swizzling.h"

namespace rurere {

bool RurereFileIOTrackingIntegration::installWithOptions(const RurereOptions& options) {
  if (!RurereBaseIntegration::installWithOptions(options)) return false;
  RurereNSDataSwizzling::shared().startWithOptions(options, environment_);
  return true;
}

void RurereFileIOTrackingIntegration::uninstall() {
  RurereNSDataSwizzling::shared().stop();
}

RurereIntegrationOption RurereFileIOTrackingIntegration::integrationOptions() const {
  return kIntegrationOptionEnableAutoPerformanceTracing | kIntegrationOptionEnableFileIOTracing |
         kIntegrationOptionEnableSwizzling | kIntegrationOptionIsTracingEnabled;
}

}  // namespace rurere
