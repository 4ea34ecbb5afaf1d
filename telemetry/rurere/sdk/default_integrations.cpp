/*
 * Registers a factory under each built-in integration's class name, so that the SDK can later make
 * the integrations its options list by name. Registration builds no integration: a factory runs
 * when the registry is asked to make its name. Two stateless adapters and a pair of callbacks join
 * the integrations to the SDK's static entry. That entry looks up the current hub at each call, so
 * the adapters follow a hub that is replaced or closed.
 */
#include "telemetry/rurere/sdk/default_integrations.h"

#include <memory>

#include "telemetry/rurere/client/client.h"
#include "telemetry/rurere/crash/crash_integration.h"
#include "telemetry/rurere/data_store/core_data_tracking_integration.h"
#include "telemetry/rurere/diagnostics/metric_kit_integration.h"
#include "telemetry/rurere/file_io/file_io_tracking_integration.h"
#include "telemetry/rurere/hub/hub.h"
#include "telemetry/rurere/integrations/anr_tracking_integration.h"
#include "telemetry/rurere/integrations/auto_breadcrumb_tracking_integration.h"
#include "telemetry/rurere/integrations/breadcrumb_tracker.h"
#include "telemetry/rurere/integrations/event_capture.h"
#include "telemetry/rurere/network/network_tracking_integration.h"
#include "telemetry/rurere/sdk/integration_registry.h"
#include "telemetry/rurere/sdk/sdk.h"
#include "telemetry/rurere/sessions/auto_session_tracking_integration.h"
#include "telemetry/rurere/store/file_manager.h"

namespace rurere {

namespace {

// Hands integration events to whatever hub is current at that moment.
class SdkEventCapture final : public RurereEventCapture {
 public:
  void captureEvent(const std::shared_ptr<RurereEvent>& event) override {
    RurereSDK::captureEvent(event);
  }
};

// Holds no hub, so one instance stays usable across a close and a new start. With no hub current,
// the SDK entry makes an empty one to take the breadcrumb.
class SdkBreadcrumbSink final : public RurereBreadcrumbDelegate {
 public:
  void addBreadcrumb(const std::shared_ptr<RurereBreadcrumb>& breadcrumb) override {
    RurereSDK::addBreadcrumb(breadcrumb);
  }
};

// What file I/O tracking reads at each tracked call: the span bound to the
// current hub's scope, and the SDK's own folder (never tracked).
RurereNSDataTrackerEnvironment fileIOEnvironment() {
  RurereNSDataTrackerEnvironment environment;
  environment.scopeSpan = []() -> std::shared_ptr<RurereSpan> { return RurereSDK::span(); };
  // Each link may be absent: there is no hub before start or after close, and an empty hub has no
  // client. The lookup is repeated at each call, so the path is that of the client bound at that
  // moment, not the one bound when the integration was made.
  environment.rurerePath = []() -> std::optional<std::string> {
    const auto hub = RurereSDK::currentHubIfAny();
    const auto client = hub ? hub->getClient() : nullptr;
    const auto fileManager = client ? client->fileManager() : nullptr;
    if (!fileManager) return std::nullopt;
    return fileManager->rurerePath();
  };
  return environment;
}

// registerClass would replace an existing factory, so the check is what lets an earlier
// registration stand and makes a repeated call change nothing.
void registerIfMissing(const std::string& name, RurereIntegrationRegistry::Factory factory) {
  auto& registry = RurereIntegrationRegistry::shared();
  if (!registry.hasClass(name)) registry.registerClass(name, std::move(factory));
}

}  // namespace

void register_default_integrations() {
  registerIfMissing("RurereANRTrackingIntegration", [] {
    // The adapter is made inside the factory, so each integration made gets its own.
    return std::make_shared<RurereANRTrackingIntegration>(std::make_shared<SdkEventCapture>());
  });
  registerIfMissing("RurereAutoBreadcrumbTrackingIntegration", [] {
    return std::make_shared<RurereAutoBreadcrumbTrackingIntegration>(
        std::make_shared<SdkBreadcrumbSink>());
  });
  registerIfMissing("RurereSwiftAsyncIntegration",
                    [] { return std::make_shared<RurereSwiftAsyncIntegration>(); });
  registerIfMissing("RurereCrashIntegration",
                    [] { return std::make_shared<RurereCrashIntegration>(); });
  registerIfMissing("RurereFileIOTrackingIntegration", [] {
    return std::make_shared<RurereFileIOTrackingIntegration>(fileIOEnvironment());
  });
  registerIfMissing("RurereCoreDataTrackingIntegration",
                    [] { return std::make_shared<RurereCoreDataTrackingIntegration>(); });
  registerIfMissing("RurereMetricKitIntegration", [] {
    return std::make_shared<RurereMetricKitIntegration>(std::make_shared<SdkEventCapture>());
  });
  // Their own files register them too, but only when something links
  // those files in; naming the classes here does.
  registerIfMissing("RurereNetworkTrackingIntegration",
                    [] { return std::make_shared<RurereNetworkTrackingIntegration>(); });
  registerIfMissing("RurereAutoSessionTrackingIntegration",
                    [] { return std::make_shared<RurereAutoSessionTrackingIntegration>(); });
}

}  // namespace rurere
