// RurereBreadcrumbTracker: records breadcrumbs without calls from the app:
// one when tracking starts, one for each activation and deactivation of the
// application (the notifications of the container's notification centre),
// and one for each connectivity change it is told about.
//
// The delegate is held weakly and read at each breadcrumb; stop() clears it,
// after which notifications still arrive but leave no breadcrumb. The
// notification observers end with the tracker. Any thread; breadcrumbs reach
// the delegate on the thread that posted the notification or reported the
// change.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "telemetry/rurere/core/event_level.h"

namespace rurere {

class RurereBreadcrumb;
class RurereNSNotificationCenterWrapper;

// Accepts breadcrumbs; implementations take calls from any thread.
class RurereBreadcrumbDelegate {
 public:
  virtual ~RurereBreadcrumbDelegate() = default;
  virtual void addBreadcrumb(const std::shared_ptr<RurereBreadcrumb>& breadcrumb) = 0;
};

class RurereBreadcrumbTracker final {
 public:
  RurereBreadcrumbTracker();
  ~RurereBreadcrumbTracker();
  RurereBreadcrumbTracker(const RurereBreadcrumbTracker&) = delete;
  RurereBreadcrumbTracker& operator=(const RurereBreadcrumbTracker&) = delete;

  // Keeps the delegate (weakly), sends the "started" breadcrumb and starts
  // following the application's activation.
  void startWithDelegate(const std::shared_ptr<RurereBreadcrumbDelegate>& delegate);
  void stop();

  // A connectivity change: one breadcrumb with the type description (the
  // flag is not used). Called by the connectivity monitor.
  void connectivityChanged(bool connected, const std::string& typeDescription);

 private:
  // What the notification observers share with the tracker: they outlive
  // neither it nor its delegate's weak reference.
  struct Shared {
    std::mutex mutex;
    std::weak_ptr<RurereBreadcrumbDelegate> delegate;
  };

  void addEnabledCrumb();
  void trackApplicationNotifications();
  static void addBreadcrumbWithType(Shared& shared, const std::string& type,
                                    const std::string& category, RurereEventLevel level,
                                    const std::string& dataKey, const std::string& dataValue);

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::mutex mutex_;
  std::shared_ptr<RurereNSNotificationCenterWrapper> observedCenter_;
};

}  // namespace rurere
