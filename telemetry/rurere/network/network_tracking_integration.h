// RurereNetworkTrackingIntegration: turns on the network tracker's switches
// that the options ask for and hooks "resume" and "setState:" of the
// URL-session task classes, once for the process. Uninstalling turns the
// tracker's switches off; the hooks stay and then do nothing. Any thread.
#pragma once

#include <vector>

#include "platform/runtime/runtime.h"
#include "telemetry/rurere/integrations/base_integration.h"

namespace rurere {

class RurereNetworkTrackingIntegration final : public RurereBaseIntegration {
 public:
  RurereIntegrationOption integrationOptions() const override {
    return kIntegrationOptionEnableAutoPerformanceTracing |
           kIntegrationOptionEnableNetworkTracking | kIntegrationOptionIsTracingEnabled;
  }
  bool installWithOptions(const RurereOptions& options) override;
  void uninstall() override;
  std::string integrationName() const override { return "RurereNetworkTrackingIntegration"; }

  // Hooks the task classes; classes already hooked are left alone.
  static void swizzleURLSessionTask();
};

// The task classes whose "setState:" differs from their superclass's, from
// a data task's class upwards: the classes whose hooks see every task.
class RurereNSURLSessionTaskSearch final {
 public:
  RurereNSURLSessionTaskSearch() = delete;
  static std::vector<platform::runtime::Class*> urlSessionTaskClassesToTrack();
};

}  // namespace rurere
