// RurereBaseIntegration: the base of every automatic integration. It decides
// from the options whether the integration may install at all: each option
// bit the integration asks for through integrationOptions() names an option
// (or a state) that must hold, and the first that does not is logged with
// its reason at level debug. Subclasses call installWithOptions() of this
// class first and install nothing when it answers false.
//
// Stateless apart from what subclasses add; the check may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "telemetry/rurere/core/options.h"
#include "telemetry/rurere/integrations/integration_protocol.h"

namespace rurere {

// The requirements an integration states; bits combine with |.
using RurereIntegrationOption = std::uint64_t;
inline constexpr RurereIntegrationOption kIntegrationOptionNone = 0;
inline constexpr RurereIntegrationOption kIntegrationOptionEnableAutoSessionTracking = 0x1;
inline constexpr RurereIntegrationOption kIntegrationOptionEnableWatchdogTerminationTracking = 0x2;
inline constexpr RurereIntegrationOption kIntegrationOptionEnableAutoPerformanceTracing = 0x4;
inline constexpr RurereIntegrationOption kIntegrationOptionEnableUIViewControllerTracing = 0x8;
inline constexpr RurereIntegrationOption kIntegrationOptionAttachScreenshot = 0x10;
inline constexpr RurereIntegrationOption kIntegrationOptionEnableUserInteractionTracing = 0x20;
inline constexpr RurereIntegrationOption kIntegrationOptionEnableAppHangTracking = 0x40;
inline constexpr RurereIntegrationOption kIntegrationOptionEnableNetworkTracking = 0x80;
inline constexpr RurereIntegrationOption kIntegrationOptionEnableFileIOTracing = 0x100;
inline constexpr RurereIntegrationOption kIntegrationOptionEnableNetworkBreadcrumbs = 0x200;
inline constexpr RurereIntegrationOption kIntegrationOptionEnableCoreDataTracing = 0x400;
inline constexpr RurereIntegrationOption kIntegrationOptionEnableSwizzling = 0x800;
inline constexpr RurereIntegrationOption kIntegrationOptionEnableAutoBreadcrumbTracking = 0x1000;
inline constexpr RurereIntegrationOption kIntegrationOptionIsTracingEnabled = 0x2000;
inline constexpr RurereIntegrationOption kIntegrationOptionDebuggerNotAttached = 0x4000;
inline constexpr RurereIntegrationOption kIntegrationOptionAttachViewHierarchy = 0x8000;
inline constexpr RurereIntegrationOption kIntegrationOptionEnableCrashHandler = 0x10000;
inline constexpr RurereIntegrationOption kIntegrationOptionEnableMetricKit = 0x20000;

class RurereBaseIntegration : public RurereIntegrationProtocol {
 public:
  // shouldBeEnabledWithOptions().
  bool installWithOptions(const RurereOptions& options) override;
  void uninstall() override {}

  // The options the integration requires; none in the base.
  virtual RurereIntegrationOption integrationOptions() const { return kIntegrationOptionNone; }
  // The integration's class name, without namespaces.
  virtual std::string integrationName() const;

  // The option check; logs the reason of the first failed requirement.
  bool shouldBeEnabledWithOptions(const RurereOptions& options) const;
  // Logs "because <option name> is disabled" as the reason.
  void logWithOptionName(std::string_view optionName) const;
  // Logs "Not going to enable <integrationName> <reason>." at level debug.
  void logWithReason(std::string_view reason) const;
};

}  // namespace rurere
