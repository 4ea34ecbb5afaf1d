/*
 * Implements the SDK's static entry over one process-wide state that holds the current hub, the
 * start options, the start time and a few flags. Start stores the options, builds client, scope
 * and hub, makes that hub current and then hands the installation of integrations to the main
 * thread; close takes this down again. Capture and scope calls go to the current hub, and a call
 * made without one gets an empty hub with no client. Lookups that should not create a hub use
 * currentHubIfAny. Pointers are copied out under their lock, so the hub's own work runs outside
 * it.
 */
#include "telemetry/rurere/sdk/sdk.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "platform/dispatch/worker_hooks.h"
#include "platform/runtime/no_destructor.h"
#include "telemetry/rurere/client/client.h"
#include "telemetry/rurere/container/dependency_container.h"
#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/core/sdk_info.h"
#include "telemetry/rurere/core/thread_wrapper.h"
#include "telemetry/rurere/crash/crash_wrapper.h"
#include "telemetry/rurere/hub/hub.h"
#include "telemetry/rurere/performance/profiling/launch_profiling.h"
#include "telemetry/rurere/performance/profiling/profiler.h"
#include "telemetry/rurere/performance/tracer_profiling.h"
#include "telemetry/rurere/scope/scope.h"
#include "telemetry/rurere/sdk/default_integrations.h"
#include "telemetry/rurere/sdk/integration_registry.h"
#include "telemetry/rurere/store/file_manager.h"
#include "telemetry/rurere/threads/binary_image_cache.h"
#include "telemetry/rurere_crash/recording/tools/thread_suspension.h"

namespace rurere {

namespace {

// Hub, options and timestamp have a mutex each, and each accessor takes just one, so there is no
// lock order to keep. The fields are not updated together: during a start the new options are
// already visible while the previous hub is still current.
struct SdkState {
  std::mutex hubMutex;
  std::shared_ptr<RurereHub> currentHub;
  std::mutex optionsMutex;
  std::shared_ptr<RurereOptions> startOptions;
  std::mutex timestampMutex;
  std::optional<RurereDate> startTimestamp;
  std::atomic<std::uint64_t> startInvocations{0};
  std::atomic<bool> crashedLastRunCalled{false};
  std::atomic<bool> detectedStartUpCrash{false};
};

// Never destroyed: worker and transfer threads still capture, send and
// resume requests while the program exits, and must not meet a destroyed
// hub or options.
SdkState& state() {
  static platform::NoDestructor<SdkState> instance;
  return instance.get();
}

}  // namespace

// An empty function leaves the defaults in place. The callback runs on the caller's thread, before
// any part of the start.
void RurereSDK::startWithConfigureOptions(const std::function<void(RurereOptions&)>& configure) {
  auto options = std::make_shared<RurereOptions>();
  if (configure) configure(*options);
  startWithOptions(std::move(options));
}

// A null pointer is ignored: it changes no state and does not count as a start. The steps depend
// on their order, since the client needs the options, the hub needs client and scope, and the
// integrations need the hub to be current.
void RurereSDK::startWithOptions(std::shared_ptr<RurereOptions> options) {
  if (!options) return;
  setStartOptions(options);
  // Comes before the first log line, so that the debug switch and level of these options already
  // govern the messages of this start.
  RurereLog::configure(options->debug, options->diagnosticLevel);
  RURERE_LOG_DEBUG("Starting SDK...");
  // Before anything parks a thread: the host's choice of the signal.
  rurerecrashmc_name_suspension_signal(options->threadSuspensionSignal);
  // There is no shared application object on this platform: uncaught
  // exceptions reach the crash recorder through its own monitors.
  state().startInvocations.fetch_add(1);
  setStartTimestamp(RurereDependencyContainer::sharedInstance()->dateProvider()->date());

  const auto client = RurereClient::initWithOptions(options);
  // What the last run left is moved aside before the integrations are installed, so that it stays
  // apart from what this run records.
  if (client && client->fileManager()) {
    client->fileManager()->moveAppStateToPreviousAppState();
    client->fileManager()->moveBreadcrumbsToPreviousBreadcrumbs();
  }
  auto scope = std::make_shared<RurereScope>(static_cast<std::int64_t>(options->maxBreadcrumbs));
  // The callback may return the scope it was given or another one. A null return keeps the scope
  // made above, with the changes the callback made to it. A scope of the callback's own brings its
  // own breadcrumb capacity, because that is fixed at construction and maxBreadcrumbs is not
  // applied again.
  if (options->initialScope) {
    if (auto configured = options->initialScope(scope)) scope = std::move(configured);
  }
  const auto hub = std::make_shared<RurereHub>(client, scope);
  // From here on, captures from other threads reach the new client, although the integrations are
  // installed only once the main-thread block below has run.
  setCurrentHub(hub);
  // Profiles dropped for lack of samples count against this client; a later
  // start replaces the link, so a closed client is never asked.
  set_tracer_profiling(std::make_shared<RurereTracerProfilingImpl>(
      [weakClient = std::weak_ptr<RurereClient>(client)] {
        if (const auto c = weakClient.lock()) {
          c->recordLostEvent(RurereDataCategory::profile, RurereDiscardReason::eventProcessor);
        }
      }));
  RURERE_LOG_DEBUG("SDK initialized! Version: " + RurereMeta::versionString());
  RURERE_LOG_DEBUG("Dispatching init work required to run on main thread.");
  RurereThreadWrapper::onMainThread([options, hub] {
    RURERE_LOG_DEBUG("SDK main thread init started...");
    RurereCrashWrapper::sharedInstance()->startBinaryImageCache();
    RurereDependencyContainer::sharedInstance()->binaryImageCache()->start();
    // Takes the hub that is current when the block runs, not the captured one. If close() has come
    // in between, it finds no hub and installs nothing.
    installIntegrations();
    // Ends a launch profile and decides about the next launch off the main
    // thread: the decision writes a file.
    const auto container = RurereDependencyContainer::sharedInstance();
    // The random source is fetched here, so the queued block does not go through the container,
    // which close() may have reset by then. The captured pointers keep options and hub alive until
    // it has run.
    container->dispatchQueueWrapper()->dispatchAsyncWithBlock(
        [options, hub, random = container->random()] {
          manage_launch_profile_on_sdk_start(*options, hub, *random);
        });
  });
}

// Goes through the names in the order of the options. A name without a factory, or one already on
// the hub, is logged and skipped, so a second run on the same hub adds no duplicates. With the
// list A, X, A, where just A is registered and accepts the options, the first A is installed, X is
// reported as not found and the second A as already installed.
void RurereSDK::installIntegrations() {
  const auto hub = currentHubIfAny();
  const auto client = hub ? hub->getClient() : nullptr;
  if (!client) return;
  // Must come before the loop, which reports a name without a factory as not found. Factories the
  // app registered earlier under these names stay in place.
  register_default_integrations();
  for (const auto& name : client->options()->integrations()) {
    if (!RurereIntegrationRegistry::shared().hasClass(name)) {
      RURERE_LOG_ERROR("[RurereHub doInstallIntegrations] couldn't find \"" + name +
                       "\" -> skipping.");
      continue;
    }
    if (hub->hasIntegration(name)) {
      RURERE_LOG_ERROR("[RurereHub doInstallIntegrations] already installed \"" + name +
                       "\" -> skipping.");
      continue;
    }
    auto integration = RurereIntegrationRegistry::shared().make(name);
    // make can still return null after hasClass said yes, if the name was unregistered in between
    // or its factory is empty or returns null. An integration that returns false from
    // installWithOptions is not recorded on the hub and is let go at the end of this pass.
    if (integration && integration->installWithOptions(*client->options())) {
      RURERE_LOG_DEBUG("Integration installed: " + name);
      hub->addInstalledIntegration(std::move(integration), name);
    }
  }
}

// Takes the SDK down in the reverse sense of start. The start options, the start count and the
// crash flags are kept, and a call without a hub skips the hub steps but still does the rest.
void RurereSDK::close() {
  RURERE_LOG_DEBUG("Starting to close SDK.");
  setStartTimestamp(std::nullopt);
  if (const auto hub = currentHubIfAny()) {
    // The integrations go first, while the hub still has its client. The client is unbound last,
    // so that code still holding this hub no longer reaches it.
    hub->removeAllIntegrations();
    RURERE_LOG_DEBUG("Uninstalled all integrations.");
    hub->close();
    hub->bindClient(nullptr);
  }
  // A capture after this line gets a new empty hub from currentHub(), and isEnabled() returns
  // false.
  setCurrentHub(nullptr);
  set_tracer_profiling(nullptr);
  // Nothing of the SDK runs after close: a profiler still sampling stops
  // (its data stays readable), and the queues' threads left idle end.
  if (RurereContinuousProfiler::isCurrentlyProfiling()) RurereContinuousProfiler::stop();
  // The legacy profiler may be absent or already finished, so only a running one is given a stop
  // reason.
  if (const auto legacy = RurereLegacyProfiler::current(); legacy && legacy->isRunning()) {
    legacy->stopForReason(RurereProfilerTruncationReason::normal);
  }
  RurereCrashWrapper::sharedInstance()->stopBinaryImageCache();
  RurereDependencyContainer::sharedInstance()->binaryImageCache()->stop();
  // Follows the last use of the container above: its binary image cache has to be stopped through
  // it before it is reset.
  RurereDependencyContainer::reset();
  platform::dispatch::releaseIdleThreads();
  RURERE_LOG_DEBUG("SDK closed!");
}

void RurereSDK::flush(double timeout) {
  currentHub()->flush(timeout);
}

// Enabled means that the current hub has a client. An empty hub, made by a capture before start,
// does not count.
bool RurereSDK::isEnabled() {
  const auto hub = currentHubIfAny();
  return hub && hub->getClient() != nullptr;
}

// The hub is fetched once and used for both the scope and the capture. With two lookups, a start
// or close in between could pair the scope of one hub with the client of another. The error,
// exception and message forms do the same.
RurereId RurereSDK::captureEvent(const std::shared_ptr<RurereEvent>& event) {
  const auto hub = currentHub();
  return hub->captureEvent(event, hub->scope());
}

RurereId RurereSDK::captureEvent(const std::shared_ptr<RurereEvent>& event,
                                 const std::shared_ptr<RurereScope>& scope) {
  return currentHub()->captureEvent(event, scope);
}

RurereId RurereSDK::captureEvent(const std::shared_ptr<RurereEvent>& event,
                                 const std::function<void(RurereScope&)>& scopeBlock) {
  const auto hub = currentHub();
  // The block changes a copy made for this call, so a tag it sets reaches this event but not the
  // next one, and the scope's observers are not told. The breadcrumb and attachment elements are
  // shared with the original, so changing such an element in place would show there too.
  const auto copy = RurereScope::initWithScope(*hub->scope());
  if (scopeBlock) scopeBlock(*copy);
  return hub->captureEvent(event, copy);
}

RurereId RurereSDK::captureError(const platform::Error& error) {
  const auto hub = currentHub();
  return hub->captureError(error, hub->scope());
}

RurereId RurereSDK::captureError(const platform::Error& error,
                                 const std::shared_ptr<RurereScope>& scope) {
  return currentHub()->captureError(error, scope);
}

RurereId RurereSDK::captureException(const RurereCapturedException& exception) {
  const auto hub = currentHub();
  return hub->captureException(exception, hub->scope());
}

RurereId RurereSDK::captureException(const RurereCapturedException& exception,
                                     const std::shared_ptr<RurereScope>& scope) {
  return currentHub()->captureException(exception, scope);
}

RurereId RurereSDK::captureMessage(const std::string& message) {
  const auto hub = currentHub();
  return hub->captureMessage(message, hub->scope());
}

RurereId RurereSDK::captureMessage(const std::string& message,
                                   const std::shared_ptr<RurereScope>& scope) {
  return currentHub()->captureMessage(message, scope);
}

RurereId RurereSDK::captureMessage(const std::string& message,
                                   const std::function<void(RurereScope&)>& scopeBlock) {
  const auto hub = currentHub();
  // As with events, the block works on a copy, and what it sets ends with this message.
  const auto copy = RurereScope::initWithScope(*hub->scope());
  if (scopeBlock) scopeBlock(*copy);
  return hub->captureMessage(message, copy);
}

void RurereSDK::captureCrashEvent(const std::shared_ptr<RurereEvent>& event) {
  currentHub()->captureCrashEvent(event);
}

std::shared_ptr<RurereTracer> RurereSDK::startTransactionWithName(const std::string& name,
                                                                  const std::string& operation,
                                                                  bool bindToScope) {
  return currentHub()->startTransactionWithName(name, operation, bindToScope);
}

void RurereSDK::captureEnvelope(const std::shared_ptr<RurereEnvelope>& envelope) {
  currentHub()->captureEnvelope(envelope);
}

// Goes to the client directly, past the hub. Without a client the envelope is dropped without a
// log line.
void RurereSDK::storeEnvelope(const RurereEnvelope& envelope) {
  if (const auto client = currentHub()->getClient()) client->storeEnvelope(envelope);
}

void RurereSDK::captureUserFeedback(const RurereUserFeedback& feedback) {
  currentHub()->captureUserFeedback(feedback);
}

void RurereSDK::addBreadcrumb(std::shared_ptr<RurereBreadcrumb> crumb) {
  currentHub()->addBreadcrumb(std::move(crumb));
}

void RurereSDK::configureScope(const std::function<void(RurereScope&)>& block) {
  currentHub()->configureScope(block);
}

void RurereSDK::setUser(std::shared_ptr<RurereUser> user) {
  currentHub()->setUser(std::move(user));
}
void RurereSDK::startSession() {
  currentHub()->startSession();
}
void RurereSDK::endSession() {
  currentHub()->endSession();
}
void RurereSDK::reportFullyDisplayed() {
  currentHub()->reportFullyDisplayed();
}

bool RurereSDK::crashedLastRun() {
  return RurereCrashWrapper::sharedInstance()->crashedLastLaunch();
}

// File I/O tracking asks for this at its tracked calls, so it creates no hub: without one the
// answer is nullptr.
std::shared_ptr<RurereSpan> RurereSDK::span() {
  const auto hub = currentHubIfAny();
  return hub ? hub->getCurrentSpan() : nullptr;
}

std::shared_ptr<RurereMetricsAPI> RurereSDK::metrics() {
  const auto hub = currentHubIfAny();
  return hub ? hub->metrics() : nullptr;
}

namespace {

// The launch profile covers the app from the moment the SDK is loaded,
// before the app's own code runs. This unit holds the SDK's entry, so every
// program that uses the SDK links it and runs this. Without a launch-profile
// configuration (the SDK writes one only when the last start asked for it)
// this only looks for the file.
__attribute__((constructor)) void startLaunchProfileAtLoad() {
  start_launch_profile();
}

// False before start, after close and on an empty hub, since the switch is read from the bound
// client's options. Both profiler calls below then log a warning and do nothing.
bool continuousProfilingEnabled() {
  const auto hub = RurereSDK::currentHubIfAny();
  const auto client = hub ? hub->getClient() : nullptr;
  const auto options = client ? client->options() : nullptr;
  return options && options->enableContinuousProfiling;
}

}  // namespace

void RurereSDK::startProfiler() {
  if (!continuousProfilingEnabled()) {
    RURERE_LOG_WARNING(
        "You must set RurereOptions.enableContinuousProfiling to true before starting a "
        "continuous profiler.");
    return;
  }
  RurereContinuousProfiler::start();
}

// After close() this only warns, because there is no client to ask; close() has by then stopped a
// running continuous profiler itself.
void RurereSDK::stopProfiler() {
  if (!continuousProfilingEnabled()) {
    RURERE_LOG_WARNING(
        "You must set RurereOptions.enableContinuousProfiling to true before using continuous "
        "profiling API.");
    return;
  }
  RurereContinuousProfiler::stop();
}

// Never returns null, which the forwarding calls above rely on. The empty hub is created under the
// lock, so threads that arrive together share one, and it stays current until a start or close
// replaces it.
std::shared_ptr<RurereHub> RurereSDK::currentHub() {
  auto& s = state();
  const std::lock_guard lock(s.hubMutex);
  if (!s.currentHub) s.currentHub = std::make_shared<RurereHub>(nullptr, nullptr);
  return s.currentHub;
}

std::shared_ptr<RurereHub> RurereSDK::currentHubIfAny() {
  auto& s = state();
  const std::lock_guard lock(s.hubMutex);
  return s.currentHub;
}

void RurereSDK::setCurrentHub(std::shared_ptr<RurereHub> hub) {
  auto& s = state();
  const std::lock_guard lock(s.hubMutex);
  s.currentHub = std::move(hub);
}

// The options of the last start, which remain after close(), or null before the first one. The
// pointer is shared, not a copy, so a change made through it is seen by other holders of the same
// object.
std::shared_ptr<RurereOptions> RurereSDK::options() {
  auto& s = state();
  const std::lock_guard lock(s.optionsMutex);
  return s.startOptions;
}

void RurereSDK::setStartOptions(std::shared_ptr<RurereOptions> options) {
  auto& s = state();
  const std::lock_guard lock(s.optionsMutex);
  s.startOptions = std::move(options);
}

std::uint64_t RurereSDK::startInvocations() {
  return state().startInvocations.load();
}
void RurereSDK::setStartInvocations(std::uint64_t value) {
  state().startInvocations = value;
}

// Holds no value before the first start and after close().
std::optional<RurereDate> RurereSDK::startTimestamp() {
  auto& s = state();
  const std::lock_guard lock(s.timestampMutex);
  return s.startTimestamp;
}

void RurereSDK::setStartTimestamp(std::optional<RurereDate> value) {
  auto& s = state();
  const std::lock_guard lock(s.timestampMutex);
  s.startTimestamp = value;
}

// Neither start nor close touches this flag or the start-up crash flag, so both keep their values
// across a restart within the same process.
bool RurereSDK::crashedLastRunCalled() {
  return state().crashedLastRunCalled.load();
}
void RurereSDK::setCrashedLastRunCalled(bool value) {
  state().crashedLastRunCalled = value;
}
bool RurereSDK::detectedStartUpCrash() {
  return state().detectedStartUpCrash.load();
}
void RurereSDK::setDetectedStartUpCrash(bool value) {
  state().detectedStartUpCrash = value;
}

}  // namespace rurere
