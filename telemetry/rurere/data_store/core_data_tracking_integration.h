// RurereCoreDataTrackingIntegration: when auto performance tracing,
// data-store tracing, swizzling and tracing are all on, makes a
// RurereCoreDataTracker and starts the shared RurereCoreDataSwizzling with
// it, so that fetches and saves of managed-object contexts become spans.
// uninstall() stops the shared swizzling; the replaced methods stay.
// Install and uninstall from one thread at a time.
#pragma once

#include <memory>

#include "telemetry/rurere/data_store/core_data_tracker.h"
#include "telemetry/rurere/integrations/base_integration.h"

namespace rurere {

class RurereCoreDataTrackingIntegration final : public RurereBaseIntegration {
 public:
  // Without an environment the tracker reads the SDK's current hub.
  RurereCoreDataTrackingIntegration() = default;
  explicit RurereCoreDataTrackingIntegration(RurereCoreDataTrackerEnvironment environment)
      : environment_(std::move(environment)) {}

  bool installWithOptions(const RurereOptions& options) override;
  void uninstall() override;
  RurereIntegrationOption integrationOptions() const override {
    return kIntegrationOptionEnableAutoPerformanceTracing |
           kIntegrationOptionEnableCoreDataTracing | kIntegrationOptionEnableSwizzling |
           kIntegrationOptionIsTracingEnabled;
  }
  std::string integrationName() const override { return "RurereCoreDataTrackingIntegration"; }

  const std::shared_ptr<RurereCoreDataTracker>& tracker() const { return tracker_; }

 private:
  RurereCoreDataTrackerEnvironment environment_;
  std::shared_ptr<RurereCoreDataTracker> tracker_;
};

}  // namespace rurere
