// RurereAutoBreadcrumbTrackingIntegration: when automatic breadcrumbs are on,
// runs a RurereBreadcrumbTracker with itself as the delegate and forwards
// every breadcrumb to the SDK's breadcrumb sink it was made with.
//
// RurereSwiftAsyncIntegration: switches the stack walker's joining of
// asynchronous-task frames on for the options' swiftAsyncStacktraces; it
// counts as installed only when that option is on.
//
// Both must be owned by a shared_ptr; install and uninstall from one thread.
#pragma once

#include <memory>
#include <mutex>

#include "telemetry/rurere/integrations/base_integration.h"
#include "telemetry/rurere/integrations/breadcrumb_tracker.h"

namespace rurere {

class RurereAutoBreadcrumbTrackingIntegration final
    : public RurereBaseIntegration,
      public RurereBreadcrumbDelegate,
      public std::enable_shared_from_this<RurereAutoBreadcrumbTrackingIntegration> {
 public:
  // Breadcrumbs go to `sink` (the SDK's addBreadcrumb).
  explicit RurereAutoBreadcrumbTrackingIntegration(std::shared_ptr<RurereBreadcrumbDelegate> sink);

  RurereIntegrationOption integrationOptions() const override {
    return kIntegrationOptionEnableAutoBreadcrumbTracking;
  }
  bool installWithOptions(const RurereOptions& options) override;
  // Keeps the tracker and starts it with this integration as its delegate.
  void installWithOptions(const RurereOptions& options,
                          std::shared_ptr<RurereBreadcrumbTracker> breadcrumbTracker);
  void uninstall() override;

  void addBreadcrumb(const std::shared_ptr<RurereBreadcrumb>& breadcrumb) override;

  std::shared_ptr<RurereBreadcrumbTracker> breadcrumbTracker() const;

 private:
  std::shared_ptr<RurereBreadcrumbDelegate> sink_;
  mutable std::mutex mutex_;
  std::shared_ptr<RurereBreadcrumbTracker> breadcrumbTracker_;
};

class RurereSwiftAsyncIntegration final : public RurereBaseIntegration {
 public:
  bool installWithOptions(const RurereOptions& options) override;
  void uninstall() override;
};

}  // namespace rurere
