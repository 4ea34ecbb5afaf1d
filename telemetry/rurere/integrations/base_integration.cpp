/*
 * Answers whether an integration may install by comparing the bits it asks for with the options
 * and the debugger state. The tests run in a fixed order and stop at the first failure, so one
 * refusal logs one reason. Most bits map to a bool option through two tables; those that need a
 * call or a second condition are tested by hand between and after them. The log line takes the
 * integration's name from its run-time type.
 */
#include "telemetry/rurere/integrations/base_integration.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "telemetry/rurere/container/dependency_container.h"
#include "telemetry/rurere/core/log.h"

namespace rurere {

bool RurereBaseIntegration::installWithOptions(const RurereOptions& options) {
  return shouldBeEnabledWithOptions(options);
}

std::string RurereBaseIntegration::integrationName() const {
  // The object is polymorphic, so typeid gives the most derived class and a subclass gets its own
  // name without overriding this method.
  const char* mangled = typeid(*this).name();
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter. When it fails
  // it returns null, and the mangled name is used instead.
  const std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  // Nested names keep only their last component, as a class name has none.
  const auto colon = name.rfind("::");
  // For "rurere::RurereSwiftAsyncIntegration" rfind gives 6, so 8 characters go and
  // "RurereSwiftAsyncIntegration" remains.
  if (colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

bool RurereBaseIntegration::shouldBeEnabledWithOptions(const RurereOptions& options) const {
  const RurereIntegrationOption wanted = integrationOptions();
  // A bit the integration did not ask for skips its test, whatever the option's value.
  const auto requires_ = [wanted](RurereIntegrationOption bit) { return (wanted & bit) != 0; };

  struct Requirement {
    RurereIntegrationOption bit;
    // A pointer to member, so that one loop can read a different bool of the options for each row.
    bool RurereOptions::*option;
    const char* name;
  };
  // The order in which the requirements are tested, up to the app-hang pair.
  static constexpr Requirement kLeading[] = {
      {kIntegrationOptionEnableAutoSessionTracking, &RurereOptions::enableAutoSessionTracking,
       "enableAutoSessionTracking"},
      {kIntegrationOptionEnableWatchdogTerminationTracking,
       &RurereOptions::enableWatchdogTerminationTracking, "enableWatchdogTerminationTracking"},
      {kIntegrationOptionEnableAutoPerformanceTracing, &RurereOptions::enableAutoPerformanceTracing,
       "enableAutoPerformanceTracing"},
  };
  static constexpr Requirement kTrailing[] = {
      {kIntegrationOptionEnableNetworkTracking, &RurereOptions::enableNetworkTracking,
       "enableNetworkTracking"},
      {kIntegrationOptionEnableFileIOTracing, &RurereOptions::enableFileIOTracing,
       "enableFileIOTracing"},
      {kIntegrationOptionEnableNetworkBreadcrumbs, &RurereOptions::enableNetworkBreadcrumbs,
       "enableNetworkBreadcrumbs"},
      {kIntegrationOptionEnableCoreDataTracing, &RurereOptions::enableCoreDataTracing,
       "enableCoreDataTracing"},
      {kIntegrationOptionEnableSwizzling, &RurereOptions::enableSwizzling, "enableSwizzling"},
      {kIntegrationOptionEnableAutoBreadcrumbTracking, &RurereOptions::enableAutoBreadcrumbTracking,
       "enableAutoBreadcrumbTracking"},
  };

  for (const auto& requirement : kLeading) {
    if (requires_(requirement.bit) && !(options.*requirement.option)) {
      logWithOptionName(requirement.name);
      return false;
    }
  }
  if (requires_(kIntegrationOptionEnableAppHangTracking)) {
    if (!options.enableAppHangTracking) {
      logWithOptionName("enableAppHangTracking");
      return false;
    }
    // Tested only for integrations that ask for app-hang tracking; a time-out of 0 does not hold
    // back the others.
    if (options.appHangTimeoutInterval == 0) {
      logWithReason("because appHangTimeoutInterval is 0");
      return false;
    }
  }
  for (const auto& requirement : kTrailing) {
    if (requires_(requirement.bit) && !(options.*requirement.option)) {
      logWithOptionName(requirement.name);
      return false;
    }
  }
  // Tracing is answered by a method of the options, not by a bool member, so it cannot be a table
  // row.
  if (requires_(kIntegrationOptionIsTracingEnabled) && !options.isTracingEnabled()) {
    logWithOptionName("isTracingEnabled");
    return false;
  }
  // The bit is tested first, so the container and its crash wrapper are reached only for
  // integrations that care about a debugger.
  if (requires_(kIntegrationOptionDebuggerNotAttached) &&
      RurereDependencyContainer::sharedInstance()->crashWrapper()->isBeingTraced()) {
    logWithReason("because the debugger is attached");
    return false;
  }
  if (requires_(kIntegrationOptionEnableCrashHandler) && !options.enableCrashHandler) {
    logWithOptionName("enableCrashHandler");
    return false;
  }
  // The diagnostics source exists on every supported system, so the option
  // is always tested.
  if (requires_(kIntegrationOptionEnableMetricKit) && !options.enableMetricKit()) {
    logWithOptionName("enableMetricKit");
    return false;
  }
  // An integration that keeps the base's kIntegrationOptionNone gets here with no test applied and
  // may always install.
  return true;
}

void RurereBaseIntegration::logWithOptionName(std::string_view optionName) const {
  std::string reason = "because ";
  reason += optionName;
  reason += " is disabled";
  logWithReason(reason);
}

void RurereBaseIntegration::logWithReason(std::string_view reason) const {
  // With a time-out of 0 this gives "Not going to enable RurereANRTrackingIntegration because
  // appHangTimeoutInterval is 0."
  RURERE_LOG_DEBUG("Not going to enable " + integrationName() + " " + std::string(reason) + ".");
}

}  // namespace rurere
