// RurereAutoSessionTrackingIntegration: when automatic session tracking is
// enabled, makes and starts a RurereSessionTracker with the options and the
// container's notification centre, and stops it on uninstall. Install and
// uninstall from one thread at a time.
#pragma once

#include <memory>
#include <mutex>

#include "telemetry/rurere/integrations/base_integration.h"
#include "telemetry/rurere/sessions/session_tracker.h"

namespace rurere {

class RurereAutoSessionTrackingIntegration final : public RurereBaseIntegration {
 public:
  ~RurereAutoSessionTrackingIntegration() override;
  RurereIntegrationOption integrationOptions() const override {
    return kIntegrationOptionEnableAutoSessionTracking;
  }
  bool installWithOptions(const RurereOptions& options) override;
  void uninstall() override;
  std::string integrationName() const override { return "RurereAutoSessionTrackingIntegration"; }

  std::shared_ptr<RurereSessionTracker> tracker() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<RurereSessionTracker> tracker_;
};

}  // namespace rurere
