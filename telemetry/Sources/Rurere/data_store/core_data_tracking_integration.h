// RurereCoreDataTrackingIntegration: the option check of data-store
// tracking (auto performance tracing, data-store tracing, swizzling and
// tracing must all be on). The platform has no managed-object context to
// hook yet, so a passing check installs nothing further; the span texts
// such tracking would use live in predicate_descriptor.h.
#pragma once

#include "telemetry/Sources/Rurere/integrations/base_integration.h"

namespace rurere {

class RurereCoreDataTrackingIntegration final : public RurereBaseIntegration {
 public:
  RurereIntegrationOption integrationOptions() const override {
    return kIntegrationOptionEnableAutoPerformanceTracing |
           kIntegrationOptionEnableCoreDataTracing | kIntegrationOptionEnableSwizzling |
           kIntegrationOptionIsTracingEnabled;
  }
};

}  // namespace rurere
