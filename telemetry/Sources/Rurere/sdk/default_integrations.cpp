/*
 * Registers factories for three integrations under their class names and supplies the adapters two
 * of them need. The adapters hold no state: they forward events and breadcrumbs to the static
 * RurereSDK functions, so an integration needs no hub of its own. Nothing is constructed until a
 * factory is called.
 */
#include "telemetry/Sources/Rurere/sdk/default_integrations.h"

#include <memory>

#include "telemetry/Sources/Rurere/integrations/anr_tracking_integration.h"
#include "telemetry/Sources/Rurere/integrations/auto_breadcrumb_tracking_integration.h"
#include "telemetry/Sources/Rurere/integrations/breadcrumb_tracker.h"
#include "telemetry/Sources/Rurere/integrations/event_capture.h"
#include "telemetry/Sources/Rurere/sdk/integration_registry.h"
#include "telemetry/Sources/Rurere/sdk/sdk.h"

namespace rurere {

namespace {

// Hands integration events to whatever hub is current at that moment.
class SdkEventCapture final : public RurereEventCapture {
 public:
  void captureEvent(const std::shared_ptr<RurereEvent>& event) override {
    RurereSDK::captureEvent(event);
  }
};

class SdkBreadcrumbSink final : public RurereBreadcrumbDelegate {
 public:
  void addBreadcrumb(const std::shared_ptr<RurereBreadcrumb>& breadcrumb) override {
    RurereSDK::addBreadcrumb(breadcrumb);
  }
};

// A name that is already registered keeps its factory. This lets a caller put its own class under
// one of these names beforehand, and makes repeated registration harmless.
void registerIfMissing(const std::string& name, RurereIntegrationRegistry::Factory factory) {
  auto& registry = RurereIntegrationRegistry::shared();
  if (!registry.hasClass(name)) registry.registerClass(name, std::move(factory));
}

}  // namespace

void register_default_integrations() {
  // Each call of the factory makes a new integration with its own adapter.
  registerIfMissing("RurereANRTrackingIntegration", [] {
    return std::make_shared<RurereANRTrackingIntegration>(std::make_shared<SdkEventCapture>());
  });
  registerIfMissing("RurereAutoBreadcrumbTrackingIntegration", [] {
    return std::make_shared<RurereAutoBreadcrumbTrackingIntegration>(
        std::make_shared<SdkBreadcrumbSink>());
  });
  registerIfMissing("RurereSwiftAsyncIntegration",
                    [] { return std::make_shared<RurereSwiftAsyncIntegration>(); });
}

}  // namespace rurere
