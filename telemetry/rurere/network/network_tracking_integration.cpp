/*
 * Registers the network tracking integration with the SDK's registry during static initialisation
 * and, on install, turns on switches of the shared tracker before hooking the task classes. Each
 * hook hands its call to the tracker first and then to the original method. The tracker's switches
 * are the only state that install and uninstall change here besides the hooks, so uninstalling
 * needs no unhooking.
 */
#include "telemetry/rurere/network/network_tracking_integration.h"

#include <functional>
#include <memory>

#include "platform/urlsession/url_session_task.h"
#include "telemetry/rurere/integrations/swizzle.h"
#include "telemetry/rurere/network/network_tracker.h"
#include "telemetry/rurere/sdk/integration_registry.h"

namespace rurere {
namespace {

using platform::URLSessionTask;
using platform::runtime::Implementation;
using platform::runtime::Object;

// Keys of the hook records: one per selector, for the whole process.
constexpr char kResumeKey = 0;
// The value does not matter: the address of each constant identifies its hook, so the two must
// remain separate objects.
constexpr char kSetStateKey = 0;

const bool registered = [] {
  RurereIntegrationRegistry::shared().registerClass("RurereNetworkTrackingIntegration", [] {
    return std::make_shared<RurereNetworkTrackingIntegration>();
  });
  return true;
}();

}  // namespace

bool RurereNetworkTrackingIntegration::installWithOptions(const RurereOptions& options) {
  if (!options.enableSwizzling) {
    logWithOptionName("enableSwizzling");
    return false;
  }
  auto& tracker = RurereNetworkTracker::sharedInstance();
  if (shouldBeEnabledWithOptions(options)) tracker.enableNetworkTracking();
  if (options.enableNetworkBreadcrumbs) tracker.enableNetworkBreadcrumbs();
  if (options.enableCaptureFailedRequests) tracker.enableCaptureFailedRequests();
  if (options.enableGraphQLOperationTracking) tracker.enableGraphQLOperationTracking();
  // This asks the tracker, not the options, so a switch left on by an earlier install counts too.
  // GraphQL tracking alone is not enough to install the hooks.
  if (!tracker.isNetworkTrackingEnabled() && !tracker.isNetworkBreadcrumbEnabled() &&
      !tracker.isCaptureFailedRequestsEnabled()) {
    return false;
  }
  swizzleURLSessionTask();
  return true;
}

void RurereNetworkTrackingIntegration::uninstall() {
  RurereNetworkTracker::sharedInstance().disable();
}

void RurereNetworkTrackingIntegration::swizzleURLSessionTask() {
  for (platform::runtime::Class* cls :
       RurereNSURLSessionTaskSearch::urlSessionTaskClassesToTrack()) {
    RurereSwizzle::swizzleInstanceMethod(
        "resume", *cls,
        [](const std::shared_ptr<const RurereSwizzleInfo>& info) {
          return Implementation::make<void>(std::function<void(Object&)>([info](Object& receiver) {
            RurereNetworkTracker::sharedInstance().urlSessionTaskResume(
                static_cast<URLSessionTask&>(receiver));
            // The original runs last because headers must be on the request before the task starts
            // sending it.
            info->callOriginal<void>(receiver);
          }));
        },
        RurereSwizzleMode::OncePerClassAndSuperclasses, &kResumeKey);
    RurereSwizzle::swizzleInstanceMethod(
        "setState:", *cls,
        [](const std::shared_ptr<const RurereSwizzleInfo>& info) {
          return Implementation::make<void, int>(
              std::function<void(Object&, int)>([info](Object& receiver, int state) {
                RurereNetworkTracker::sharedInstance().urlSessionTaskSetState(
                    static_cast<URLSessionTask&>(receiver),
                    static_cast<platform::URLSessionTaskState>(state));
                // Without this call the task would never take on its new state; it runs after the
                // tracker has compared the old state with the new one.
                info->callOriginal<void, int>(receiver, state);
              }));
        },
        RurereSwizzleMode::OncePerClassAndSuperclasses, &kSetStateKey);
  }
}

std::vector<platform::runtime::Class*>
RurereNSURLSessionTaskSearch::urlSessionTaskClassesToTrack() {
  // The registry knows the classes without making a task: walk from the data
  // task's class up while "setState:" is reachable.
  std::vector<platform::runtime::Class*> classes;
  for (platform::runtime::Class* cls = &URLSessionTask::dataTaskClass();
       cls && cls->implementation("setState:"); cls = cls->superclass()) {
    const auto own = cls->implementation("setState:");
    const auto inherited =
        cls->superclass() ? cls->superclass()->implementation("setState:") : std::nullopt;
    // A class that merely inherits the method is left out. If a data task class D inherits it from
    // B, and B's superclass lacks it, D compares equal and is skipped, B has nothing to compare
    // with and is kept, and the walk ends.
    if (!inherited || !(*own == *inherited)) classes.push_back(cls);
  }
  return classes;
}

}  // namespace rurere
