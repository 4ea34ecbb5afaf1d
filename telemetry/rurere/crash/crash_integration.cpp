/*
 * Starts the crash recorder once per process and keeps it supplied with the current scope. An
 * install runs in a fixed order: start the recorder, close a crashed session, send stored reports,
 * then mirror the scope and watch for locale changes. The installation and the started flag are
 * process-wide and guarded by one mutex, while options and the scope observer belong to the
 * integration object. Uninstalling clears the flag but keeps the installation, which is how a
 * later install knows that the sending was done.
 */
#include "telemetry/rurere/crash/crash_integration.h"

#include <mutex>

#include "platform/foundation/current_locale.h"
#include "platform/runtime/no_destructor.h"
#include "telemetry/rurere/container/dependency_container.h"
#include "telemetry/rurere/hub/hub.h"
#include "telemetry/rurere/scope/scope.h"
#include "telemetry/rurere/sdk/sdk.h"
#include "telemetry/rurere/sessions/session_crashed_handler.h"

namespace rurere {
namespace {

// The process's installation and whether the recorder is started; the
// installation outlives uninstalls so that reports are sent once.
struct CrashHandlerState {
  std::mutex mutex;
  // True from a start until an uninstall; while it is set, a further install leaves the recorder
  // as it is.
  bool started = false;
  std::shared_ptr<RurereCrashInstallationReporter> installation;
};

CrashHandlerState& handlerState() {
  static platform::NoDestructor<CrashHandlerState> state;  // sending may outlast the exit
  return state.get();
}

}  // namespace

RurereCrashIntegration::RurereCrashIntegration()
    : RurereCrashIntegration(RurereCrashWrapper::sharedInstance(),
                             std::make_shared<RurereDispatchQueueWrapper>()) {}

RurereCrashIntegration::RurereCrashIntegration(
    std::shared_ptr<RurereCrashWrapper> crashAdapter,
    std::shared_ptr<RurereDispatchQueueWrapper> dispatchQueueWrapper)
    : crashAdapter_(std::move(crashAdapter)),
      dispatchQueueWrapper_(std::move(dispatchQueueWrapper)) {}

bool RurereCrashIntegration::installWithOptions(const RurereOptions& options) {
  // When the base class declines, nothing has been touched yet: no options are stored and the
  // recorder is not started.
  if (!RurereBaseIntegration::installWithOptions(options)) return false;
  // Must come before startCrashHandler and configureScope, as both read options_ without checking
  // that it is set.
  options_.emplace(options);
  scopeObserver_ =
      std::make_shared<RurereCrashScopeObserver>(static_cast<std::int64_t>(options.maxBreadcrumbs));
  const auto toSend = startCrashHandler(options.cacheDirectoryPath);
  // Before session tracking starts, and before the stored reports go out:
  // the session a crashed launch left on disk ends as crashed rather than
  // being closed as abnormal, and the crash event carries it.
  RurereSessionCrashedHandler(RurereDependencyContainer::sharedInstance()->crashWrapper())
      .endCurrentSessionAsCrashedWhenCrashOrOOM();
  // A startup crash sends and flushes on this thread.
  if (toSend) toSend->sendAllReports(nullptr);
  configureScope();
  return true;
}

std::shared_ptr<RurereCrashInstallationReporter> RurereCrashIntegration::startCrashHandler(
    const std::string& cacheDirectoryPath) {
  auto& state = handlerState();
  // Held through the whole start, so two installs at once cannot each create an installation.
  const std::lock_guard lock(state.mutex);
  if (state.started) return nullptr;
  state.started = true;
  // Start after an uninstall: the first installation is reused with the new cache directory. It
  // keeps the in-app rules, adapter and queue it was created with; those of this integration are
  // not passed on. Returning null keeps the caller from sending again.
  if (state.installation) {
    state.installation->install(cacheDirectoryPath);
    return nullptr;
  }
  state.installation = std::make_shared<RurereCrashInstallationReporter>(
      RurereDependencyContainer::sharedInstance()->crashReporter(),
      RurereInAppLogic(options_->inAppIncludes(), options_->inAppExcludes()), crashAdapter_,
      dispatchQueueWrapper_);
  state.installation->install(cacheDirectoryPath);
  return state.installation;
}

void RurereCrashIntegration::sendAllRurereCrashReports() {
  std::shared_ptr<RurereCrashInstallationReporter> installation;
  {
    const std::lock_guard lock(handlerState().mutex);
    // Only the pointer is taken under the lock. Sending while holding it would make an install or
    // uninstall on another thread wait for the sending. Before the first install there is nothing
    // to send through and the call does nothing.
    installation = handlerState().installation;
  }
  if (installation) installation->sendAllReports(nullptr);
}

void RurereCrashIntegration::configureScope() {
  const auto hub = RurereSDK::currentHubIfAny();
  // Without a hub the locale observer below is not registered either.
  if (hub == nullptr) return;
  const auto observer = scopeObserver_;
  const auto releaseName = options_->releaseName;
  const auto dist = options_->dist;
  hub->configureScope([&](RurereScope& scope) {
    // Starts from the full scope, then lets the options decide release and dist: a set option
    // replaces the scope's entry, and an unset one removes it, so no value from elsewhere remains
    // under those keys.
    platform::ValueDictionary userInfo = scope.serialize();
    if (releaseName) {
      userInfo["release"] = platform::Value(*releaseName);
    } else {
      userInfo.erase("release");
    }
    if (dist) {
      userInfo["dist"] = platform::Value(*dist);
    } else {
      userInfo.erase("dist");
    }
    // The complete state is handed over first and the observer added after it, within one scope
    // callback, so the observer's updates build on a full starting point.
    RurereDependencyContainer::sharedInstance()->crashReporter()->setUserInfo(std::move(userInfo));
    scope.addObserver(observer);
  });
  if (const auto center =
          RurereDependencyContainer::sharedInstance()->notificationCenterWrapper()) {
    // Replaces an observer of an earlier install, so that one change is
    // applied once.
    center->removeObserver(this, platform::kCurrentLocaleDidChangeNotification);
    center->addObserver(this, platform::kCurrentLocaleDidChangeNotification,
                        [](const platform::Notification&) { currentLocaleDidChange(); });
  }
}

void RurereCrashIntegration::currentLocaleDidChange() {
  const auto hub = RurereSDK::currentHubIfAny();
  if (hub == nullptr) return;
  const auto locale = platform::currentLocaleIdentifier();
  hub->configureScope([&locale](RurereScope& scope) {
    // Starts from the existing "device" entries, so the dictionary written back holds them
    // together with the new locale. A missing "device", or one that is not a dictionary, starts
    // empty.
    platform::ValueDictionary device;
    const platform::ValueDictionary contexts = scope.context();
    if (const auto* existing = contexts.find(std::string_view("device"));
        existing != nullptr && existing->dictionaryValue() != nullptr) {
      device = *existing->dictionaryValue();
    }
    device["locale"] = platform::Value(locale);
    scope.setContextValue(std::move(device), "device");
  });
}

void RurereCrashIntegration::uninstall() {
  auto& state = handlerState();
  const std::lock_guard lock(state.mutex);
  if (state.installation) {
    state.installation->uninstall();
    // Lets the next install start the recorder again. The installation itself stays, which sends
    // that install down the reuse branch of startCrashHandler.
    state.started = false;
  }
  if (const auto center = RurereDependencyContainer::sharedInstance()->notificationCenterWrapper())
    center->removeObserver(this, platform::kCurrentLocaleDidChangeNotification);
}

}  // namespace rurere
