// RurereFileIOTrackingIntegration: when auto performance tracing, file I/O
// tracing, swizzling and tracing are all on, starts the shared
// RurereNSDataSwizzling so that file reads and writes of platform::Data
// become spans. uninstall() disables the tracker; the replaced methods stay.
// Install and uninstall from one thread at a time.
#pragma once

#include "telemetry/rurere/file_io/nsdata_tracker.h"
#include "telemetry/rurere/integrations/base_integration.h"

namespace rurere {

class RurereFileIOTrackingIntegration final : public RurereBaseIntegration {
 public:
  explicit RurereFileIOTrackingIntegration(RurereNSDataTrackerEnvironment environment)
      : environment_(std::move(environment)) {}

  bool installWithOptions(const RurereOptions& options) override;
  void uninstall() override;
  RurereIntegrationOption integrationOptions() const override;
  std::string integrationName() const override { return "RurereFileIOTrackingIntegration"; }

 private:
  RurereNSDataTrackerEnvironment environment_;
};

}  // namespace rurere
