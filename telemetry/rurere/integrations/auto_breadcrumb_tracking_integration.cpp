/*
 * Connects a breadcrumb tracker to the sink given at construction. Installing checks the options,
 * then creates a tracker and starts it with the integration as its delegate, so each breadcrumb
 * passes through addBreadcrumb on its way to the sink. The second integration owns nothing and
 * only switches the stack cursor's stitching on or off.
 */
#include "telemetry/rurere/integrations/auto_breadcrumb_tracking_integration.h"

#include "telemetry/rurere_crash/recording/tools/stack_cursor.h"

namespace rurere {

RurereAutoBreadcrumbTrackingIntegration::RurereAutoBreadcrumbTrackingIntegration(
    std::shared_ptr<RurereBreadcrumbDelegate> sink)
    : sink_(std::move(sink)) {}

bool RurereAutoBreadcrumbTrackingIntegration::installWithOptions(const RurereOptions& options) {
  if (!RurereBaseIntegration::installWithOptions(options)) return false;
  installWithOptions(options, std::make_shared<RurereBreadcrumbTracker>());
  return true;
}

void RurereAutoBreadcrumbTrackingIntegration::installWithOptions(
    const RurereOptions& /*options*/, std::shared_ptr<RurereBreadcrumbTracker> breadcrumbTracker) {
  {
    const std::lock_guard lock(mutex_);
    breadcrumbTracker_ = breadcrumbTracker;
  }
  // Runs after the lock is released because starting sends a first breadcrumb back into this
  // object at once. shared_from_this() throws std::bad_weak_ptr unless a shared_ptr already owns
  // the integration.
  if (breadcrumbTracker) breadcrumbTracker->startWithDelegate(shared_from_this());
}

void RurereAutoBreadcrumbTrackingIntegration::uninstall() {
  const auto tracker = breadcrumbTracker();
  // The stopped tracker stays in breadcrumbTracker_, so breadcrumbTracker() still returns it.
  if (tracker) tracker->stop();
}

void RurereAutoBreadcrumbTrackingIntegration::addBreadcrumb(
    const std::shared_ptr<RurereBreadcrumb>& breadcrumb) {
  if (sink_) sink_->addBreadcrumb(breadcrumb);
}

std::shared_ptr<RurereBreadcrumbTracker>
RurereAutoBreadcrumbTrackingIntegration::breadcrumbTracker() const {
  const std::lock_guard lock(mutex_);
  return breadcrumbTracker_;
}

bool RurereSwiftAsyncIntegration::installWithOptions(const RurereOptions& options) {
  stack_cursor_set_async_stitching(options.swiftAsyncStacktraces);
  return options.swiftAsyncStacktraces;
}

void RurereSwiftAsyncIntegration::uninstall() {
  stack_cursor_set_async_stitching(false);
}

}  // namespace rurere
