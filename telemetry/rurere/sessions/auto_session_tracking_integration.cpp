/*
 * Registers a factory for the integration under its name, then ties a session tracker's start and
 * stop to install and uninstall. The mutex guards only the tracker pointer, not the calls made on
 * the tracker.
 */
#include "telemetry/rurere/sessions/auto_session_tracking_integration.h"

#include "telemetry/rurere/container/dependency_container.h"
#include "telemetry/rurere/sdk/integration_registry.h"

namespace rurere {
namespace {

// The initializer runs for its side effect during static initialization; the bool merely gives it
// something to initialize.
const bool registered = [] {
  RurereIntegrationRegistry::shared().registerClass("RurereAutoSessionTrackingIntegration", [] {
    return std::make_shared<RurereAutoSessionTrackingIntegration>();
  });
  return true;
}();

}  // namespace

RurereAutoSessionTrackingIntegration::~RurereAutoSessionTrackingIntegration() {
  uninstall();
}

bool RurereAutoSessionTrackingIntegration::installWithOptions(const RurereOptions& options) {
  if (!shouldBeEnabledWithOptions(options)) return false;
  // The tracker gets its own copy of the options, so it does not depend on the caller's reference
  // staying alive.
  auto tracker = std::make_shared<RurereSessionTracker>(
      std::make_shared<const RurereOptions>(options),
      RurereDependencyContainer::sharedInstance()->notificationCenterWrapper());
  tracker->start();
  std::lock_guard lock(mutex_);
  tracker_ = std::move(tracker);
  return true;
}

void RurereAutoSessionTrackingIntegration::uninstall() {
  std::shared_ptr<RurereSessionTracker> tracker;
  {
    std::lock_guard lock(mutex_);
    tracker = tracker_;
  }
  // Called after the lock is released, so tracker() is not blocked while the tracker stops.
  if (tracker) tracker->stop();
}

std::shared_ptr<RurereSessionTracker> RurereAutoSessionTrackingIntegration::tracker() const {
  std::lock_guard lock(mutex_);
  return tracker_;
}

}  // namespace rurere
