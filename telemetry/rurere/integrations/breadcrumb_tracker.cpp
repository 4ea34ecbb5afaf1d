/*
 * Turns application notifications and connectivity reports into breadcrumbs for a weakly held
 * delegate. Starting stores the delegate, sends it a first breadcrumb and registers the observers;
 * from then on each callback looks the delegate up again and does nothing once it is gone or
 * cleared. The delegate sits in a separately shared block with its own mutex, so callbacks need no
 * pointer to the tracker, while the tracker's own mutex guards only the centre it observes.
 */
#include "telemetry/rurere/integrations/breadcrumb_tracker.h"

#include "telemetry/rurere/container/dependency_container.h"
#include "telemetry/rurere/core/breadcrumb.h"
#include "telemetry/rurere/core/notification_center_wrapper.h"

namespace rurere {

RurereBreadcrumbTracker::RurereBreadcrumbTracker() = default;

RurereBreadcrumbTracker::~RurereBreadcrumbTracker() {
  std::shared_ptr<RurereNSNotificationCenterWrapper> center;
  {
    const std::lock_guard lock(mutex_);
    // Moved out under the lock so that removeObserver runs without it. The centre is null when the
    // tracker was never started.
    center = std::move(observedCenter_);
  }
  // The observers are keyed by the shared state, which the callbacks keep
  // alive; removing them here never waits for a callback of ours that is
  // destroying the tracker.
  if (center) center->removeObserver(shared_.get());
}

void RurereBreadcrumbTracker::startWithDelegate(
    const std::shared_ptr<RurereBreadcrumbDelegate>& delegate) {
  {
    // The delegate has to be stored before addEnabledCrumb(), which reads it back from the shared
    // state.
    const std::lock_guard lock(shared_->mutex);
    shared_->delegate = delegate;
  }
  addEnabledCrumb();
  trackApplicationNotifications();
}

// Clears only the delegate. A callback that has already locked it may still deliver one
// breadcrumb, and a later start reuses the observers that are in place.
void RurereBreadcrumbTracker::stop() {
  const std::lock_guard lock(shared_->mutex);
  shared_->delegate.reset();
}

void RurereBreadcrumbTracker::connectivityChanged(bool /*connected*/,
                                                  const std::string& typeDescription) {
  addBreadcrumbWithType(*shared_, "connectivity", "device.connectivity", RurereEventLevel::info,
                        "connectivity", typeDescription);
}

void RurereBreadcrumbTracker::addEnabledCrumb() {
  std::shared_ptr<RurereBreadcrumbDelegate> delegate;
  {
    const std::lock_guard lock(shared_->mutex);
    // The strong reference keeps the delegate alive through the call below, which is made without
    // the mutex so that the delegate may call stop() without a deadlock.
    delegate = shared_->delegate.lock();
  }
  if (!delegate) return;
  auto crumb = std::make_shared<RurereBreadcrumb>(RurereEventLevel::info, "started");
  crumb->type = "debug";
  crumb->message = "Breadcrumb Tracking";
  delegate->addBreadcrumb(crumb);
}

void RurereBreadcrumbTracker::trackApplicationNotifications() {
  const auto center = RurereDependencyContainer::sharedInstance()->notificationCenterWrapper();
  {
    const std::lock_guard lock(mutex_);
    // One set of observers per tracker, however often it is started.
    if (observedCenter_) return;
    // Set before the observers are added, so a second start running at the same time returns above
    // and does not register them twice.
    observedCenter_ = center;
  }
  const auto observe = [&](std::string name, std::string state) {
    // The callback captures the shared state and not the tracker, so it stays valid if it runs
    // while the tracker is being destroyed.
    center->addObserver(shared_.get(), std::move(name), [shared = shared_, state](const auto&) {
      addBreadcrumbWithType(*shared, "navigation", "app.lifecycle", RurereEventLevel::info, "state",
                            state);
    });
  };
  observe(RurereNSNotificationCenterWrapper::willResignActiveNotificationName(), "background");
  observe(RurereNSNotificationCenterWrapper::didBecomeActiveNotificationName(), "foreground");
}

void RurereBreadcrumbTracker::addBreadcrumbWithType(Shared& shared, const std::string& type,
                                                    const std::string& category,
                                                    RurereEventLevel level,
                                                    const std::string& dataKey,
                                                    const std::string& dataValue) {
  std::shared_ptr<RurereBreadcrumbDelegate> delegate;
  {
    const std::lock_guard lock(shared.mutex);
    delegate = shared.delegate.lock();
  }
  if (!delegate) return;
  // The category goes where addEnabledCrumb() passes "started". The data holds a single entry, for
  // example "state" with "background" when the application resigns active.
  auto crumb = std::make_shared<RurereBreadcrumb>(level, category);
  crumb->type = type;
  platform::ValueDictionary data;
  data.set(dataKey, dataValue);
  crumb->data = std::move(data);
  delegate->addBreadcrumb(crumb);
}

}  // namespace rurere
