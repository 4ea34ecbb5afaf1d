/*
 * Holds the SDK's process-wide services and hands each out as a shared pointer. One container sits
 * in a slot with its own mutex; sharedInstance() fills the slot on demand and reset() swaps in a
 * fresh container. Inside a container, some services are made by the constructor and the others on
 * first request, under a recursive mutex, because building one service can ask the same container
 * for others. Services that depend on the start options read them at that first request, so the
 * order of start and first use matters. Setters change what later requests return; nothing here
 * updates objects already built with the old service.
 */
#include "telemetry/rurere/container/dependency_container.h"

#include <pthread.h>

#include <new>
#include <utility>

#include "platform/runtime/no_destructor.h"
#include "telemetry/rurere/container/start_options.h"
#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/device/extra_context_provider.h"
#include "telemetry/rurere/device/rurere_sysctl.h"
#include "telemetry/rurere/device/system_wrapper.h"
#include "telemetry/rurere/threads/binary_image_cache.h"
#include "telemetry/rurere/threads/debug_image_provider.h"
#include "telemetry/rurere/threads/thread_inspector.h"

namespace rurere {
namespace {

// The slot for the current container. This mutex guards only the pointer; the services inside are
// guarded by the container's own mutex_.
struct Shared {
  std::mutex mutex;
  // Null until the first sharedInstance() or reset().
  std::shared_ptr<RurereDependencyContainer> container;
};

// The NoDestructor wrapper keeps the slot alive through process exit, so a thread still running
// during static destruction can use it.
Shared& shared() {
  static platform::NoDestructor<Shared> instance;
  return instance.get();
}

// Services made before the SDK starts have no options: the crash reporter
// then has no base path, and the inspector uses the default options.
std::shared_ptr<RurereCrash> makeCrashReporter() {
  const auto options = RurereStartOptions::current();
  return std::make_shared<RurereCrash>(options ? options->cacheDirectoryPath : std::string());
}

// The inspector is built from the options as they are now; a start that comes later does not
// rebuild it.
std::shared_ptr<RurereThreadInspector> makeThreadInspector() {
  const auto options = RurereStartOptions::current();
  if (options) return std::make_shared<RurereThreadInspector>(*options);
  return std::make_shared<RurereThreadInspector>(RurereOptions());
}

}  // namespace

// Runs in the child after a fork. Only the forking thread exists there, so a mutex that another
// thread held at the fork would stay locked for good. Each mutex is therefore constructed anew in
// place, without unlocking or destroying the old one.
void RurereDependencyContainer::renewLocksInChild() {
  auto& s = shared();
  ::new (&s.mutex) std::mutex();
  // The pointer is read without the slot's lock, which works because the child has a single thread
  // at this point. Only the installed container is reached, and the services' own locks are not
  // touched.
  if (s.container) ::new (&s.container->mutex_) std::recursive_mutex();
}

namespace {
// Registered while the program loads, with the shared state made: no first
// use, and no guard of one, falls into a fork.
[[maybe_unused]] const bool containerLocksRenewedInChild =
    (shared(),
     ::pthread_atfork(nullptr, nullptr, RurereDependencyContainer::renewLocksInChild) == 0);
}  // namespace

// The services made here need no start options and no other service, so their getters just return
// the field. Setting one of them to null therefore makes its getter return null, while a lazily
// made service would be built again.
RurereDependencyContainer::RurereDependencyContainer()
    : threadWrapper_(std::make_shared<RurereThreadWrapper>()),
      random_(std::make_shared<RurereRandom>()),
      dispatchQueueWrapper_(std::make_shared<RurereDispatchQueueWrapper>()),
      debugImageProvider_(std::make_shared<RurereDebugImageProvider>()),
      dateProvider_(std::make_shared<RurereCurrentDateProvider>()),
      binaryImageCache_(std::make_shared<RurereBinaryImageCache>()) {}

RurereDependencyContainer::~RurereDependencyContainer() = default;

std::shared_ptr<RurereDependencyContainer> RurereDependencyContainer::sharedInstance() {
  auto& s = shared();
  const std::lock_guard lock(s.mutex);
  // The constructor runs under a non-recursive mutex here, so nothing it builds may call
  // sharedInstance(): that would lock the same mutex twice on one thread.
  if (!s.container) s.container = std::make_shared<RurereDependencyContainer>();
  // The caller gets its own reference, so a container obtained before a reset() stays valid for as
  // long as it is held.
  return s.container;
}

// Installs a fresh container, even when none existed, then detaches the observers of the old one.
// Services placed with setters do not carry over.
void RurereDependencyContainer::reset() {
  // Built before the lock is taken, so other threads wait only for the pointer swap.
  auto replacement = std::make_shared<RurereDependencyContainer>();
  std::shared_ptr<RurereDependencyContainer> previous;
  {
    auto& s = shared();
    const std::lock_guard lock(s.mutex);
    previous = std::exchange(s.container, std::move(replacement));
  }
  if (!previous) return;
  std::shared_ptr<RurereReachability> reachability;
  {
    const std::lock_guard lock(previous->mutex_);
    // Reads the field instead of calling reachability(), which would create the object just to
    // clear it.
    reachability = previous->reachability_;
  }
  // Called with neither lock held, so work done in there cannot block users of the container. The
  // old container is released only when the function returns, also outside the locks.
  if (reachability) reachability->removeAllObservers();
}

// The timeout counts only when the tracker is created. After getANRTracker(2.0), a call of
// getANRTracker(5.0) returns the same tracker, built with 2.0.
std::shared_ptr<RurereANRTracker> RurereDependencyContainer::getANRTracker(double timeout) {
  const std::lock_guard lock(mutex_);
  if (!anrTracker_) {
    // crashWrapper() and its siblings lock mutex_ again on this thread; with a plain mutex this
    // line would deadlock.
    anrTracker_ = std::make_shared<RurereANRTracker>(timeout, crashWrapper(),
                                                     dispatchQueueWrapper(), threadWrapper());
  }
  return anrTracker_;
}

// May return null when the manager cannot be created, so callers must check. Once created, it
// keeps the options of that moment, or default options if the SDK had not started.
std::shared_ptr<RurereFileManager> RurereDependencyContainer::fileManager() {
  const std::lock_guard lock(mutex_);
  if (!fileManager_) {
    // A failure leaves the field empty, so the next request tries again.
    std::optional<platform::Error> error;
    const auto options = RurereStartOptions::current();
    fileManager_ = RurereFileManager::initWithOptions(
        options ? *options : RurereOptions(), dispatchQueueWrapper(), dateProvider(), &error);
    if (!fileManager_) {
      RURERE_LOG_DEBUG("Could not create file manager - " +
                       (error ? error->description() : std::string("unknown error")));
    }
  }
  return fileManager_;
}
void RurereDependencyContainer::setFileManager(std::shared_ptr<RurereFileManager> fileManager) {
  const std::lock_guard lock(mutex_);
  // The old manager is dropped under the lock, so if this was its last owner its destructor runs
  // with mutex_ held. The other setters work the same way.
  fileManager_ = std::move(fileManager);
}

// Collaborators are fetched once, when the manager is built, so substitutes must be set before the
// first call. The options are null before the start, and the file manager is null if its creation
// failed.
std::shared_ptr<RurereAppStateManager> RurereDependencyContainer::appStateManager() {
  const std::lock_guard lock(mutex_);
  if (!appStateManager_)
    appStateManager_ = std::make_shared<RurereAppStateManager>(
        RurereStartOptions::current(), crashWrapper(), fileManager(), dispatchQueueWrapper(),
        notificationCenterWrapper());
  return appStateManager_;
}
void RurereDependencyContainer::setAppStateManager(
    std::shared_ptr<RurereAppStateManager> appStateManager) {
  const std::lock_guard lock(mutex_);
  appStateManager_ = std::move(appStateManager);
}

std::shared_ptr<RurereCrashWrapper> RurereDependencyContainer::crashWrapper() {
  const std::lock_guard lock(mutex_);
  // Taken from the wrapper's own shared instance, not made here, so this container is not its only
  // source.
  if (!crashWrapper_) crashWrapper_ = RurereCrashWrapper::sharedInstance();
  return crashWrapper_;
}
void RurereDependencyContainer::setCrashWrapper(std::shared_ptr<RurereCrashWrapper> crashWrapper) {
  const std::lock_guard lock(mutex_);
  crashWrapper_ = std::move(crashWrapper);
}

// A reporter first requested before the start keeps its empty base path until it is replaced or
// the container is reset.
std::shared_ptr<RurereCrash> RurereDependencyContainer::crashReporter() {
  const std::lock_guard lock(mutex_);
  if (!crashReporter_) crashReporter_ = makeCrashReporter();
  return crashReporter_;
}
void RurereDependencyContainer::setCrashReporter(std::shared_ptr<RurereCrash> crashReporter) {
  const std::lock_guard lock(mutex_);
  crashReporter_ = std::move(crashReporter);
}

std::shared_ptr<RurereThreadWrapper> RurereDependencyContainer::threadWrapper() {
  const std::lock_guard lock(mutex_);
  return threadWrapper_;
}
void RurereDependencyContainer::setThreadWrapper(
    std::shared_ptr<RurereThreadWrapper> threadWrapper) {
  const std::lock_guard lock(mutex_);
  threadWrapper_ = std::move(threadWrapper);
}

std::shared_ptr<RurereRandomProtocol> RurereDependencyContainer::random() {
  const std::lock_guard lock(mutex_);
  return random_;
}
void RurereDependencyContainer::setRandom(std::shared_ptr<RurereRandomProtocol> random) {
  const std::lock_guard lock(mutex_);
  random_ = std::move(random);
}

std::shared_ptr<RurereDispatchQueueWrapper> RurereDependencyContainer::dispatchQueueWrapper() {
  const std::lock_guard lock(mutex_);
  return dispatchQueueWrapper_;
}
void RurereDependencyContainer::setDispatchQueueWrapper(
    std::shared_ptr<RurereDispatchQueueWrapper> dispatchQueueWrapper) {
  const std::lock_guard lock(mutex_);
  dispatchQueueWrapper_ = std::move(dispatchQueueWrapper);
}

std::shared_ptr<RurereNSNotificationCenterWrapper>
RurereDependencyContainer::notificationCenterWrapper() {
  const std::lock_guard lock(mutex_);
  if (!notificationCenterWrapper_)
    notificationCenterWrapper_ = std::make_shared<RurereNSNotificationCenterWrapper>();
  return notificationCenterWrapper_;
}
void RurereDependencyContainer::setNotificationCenterWrapper(
    std::shared_ptr<RurereNSNotificationCenterWrapper> notificationCenterWrapper) {
  const std::lock_guard lock(mutex_);
  notificationCenterWrapper_ = std::move(notificationCenterWrapper);
}

std::shared_ptr<RurereDebugImageProvider> RurereDependencyContainer::debugImageProvider() {
  const std::lock_guard lock(mutex_);
  return debugImageProvider_;
}
void RurereDependencyContainer::setDebugImageProvider(
    std::shared_ptr<RurereDebugImageProvider> debugImageProvider) {
  const std::lock_guard lock(mutex_);
  debugImageProvider_ = std::move(debugImageProvider);
}

// Returns the tracker without creating it: null until getANRTracker() or setAnrTracker() has
// supplied one.
std::shared_ptr<RurereANRTracker> RurereDependencyContainer::anrTracker() {
  const std::lock_guard lock(mutex_);
  return anrTracker_;
}
void RurereDependencyContainer::setAnrTracker(std::shared_ptr<RurereANRTracker> anrTracker) {
  const std::lock_guard lock(mutex_);
  anrTracker_ = std::move(anrTracker);
}

std::shared_ptr<RurereNSProcessInfoWrapper> RurereDependencyContainer::processInfoWrapper() {
  const std::lock_guard lock(mutex_);
  if (!processInfoWrapper_) processInfoWrapper_ = std::make_shared<RurereNSProcessInfoWrapper>();
  return processInfoWrapper_;
}
void RurereDependencyContainer::setProcessInfoWrapper(
    std::shared_ptr<RurereNSProcessInfoWrapper> processInfoWrapper) {
  const std::lock_guard lock(mutex_);
  processInfoWrapper_ = std::move(processInfoWrapper);
}

// The processor count is read once, through processInfoWrapper(), so a substitute process info
// must be set before the first call.
std::shared_ptr<RurereSystemWrapper> RurereDependencyContainer::systemWrapper() {
  const std::lock_guard lock(mutex_);
  if (!systemWrapper_)
    systemWrapper_ = std::make_shared<RurereSystemWrapper>(
        static_cast<float>(processInfoWrapper()->processorCount()), "/proc");
  return systemWrapper_;
}
void RurereDependencyContainer::setSystemWrapper(
    std::shared_ptr<RurereSystemWrapper> systemWrapper) {
  const std::lock_guard lock(mutex_);
  systemWrapper_ = std::move(systemWrapper);
}

std::shared_ptr<RurereDispatchFactory> RurereDependencyContainer::dispatchFactory() {
  const std::lock_guard lock(mutex_);
  if (!dispatchFactory_) dispatchFactory_ = std::make_shared<RurereDispatchFactory>();
  return dispatchFactory_;
}
void RurereDependencyContainer::setDispatchFactory(
    std::shared_ptr<RurereDispatchFactory> dispatchFactory) {
  const std::lock_guard lock(mutex_);
  dispatchFactory_ = std::move(dispatchFactory);
}

std::shared_ptr<RurereNSTimerFactory> RurereDependencyContainer::timerFactory() {
  const std::lock_guard lock(mutex_);
  if (!timerFactory_) timerFactory_ = std::make_shared<RurereNSTimerFactory>();
  return timerFactory_;
}
void RurereDependencyContainer::setTimerFactory(
    std::shared_ptr<RurereNSTimerFactory> timerFactory) {
  const std::lock_guard lock(mutex_);
  timerFactory_ = std::move(timerFactory);
}

std::shared_ptr<RurereCurrentDateProvider> RurereDependencyContainer::dateProvider() {
  const std::lock_guard lock(mutex_);
  return dateProvider_;
}
void RurereDependencyContainer::setDateProvider(
    std::shared_ptr<RurereCurrentDateProvider> dateProvider) {
  const std::lock_guard lock(mutex_);
  dateProvider_ = std::move(dateProvider);
}

std::shared_ptr<RurereBinaryImageCache> RurereDependencyContainer::binaryImageCache() {
  const std::lock_guard lock(mutex_);
  return binaryImageCache_;
}
void RurereDependencyContainer::setBinaryImageCache(
    std::shared_ptr<RurereBinaryImageCache> binaryImageCache) {
  const std::lock_guard lock(mutex_);
  binaryImageCache_ = std::move(binaryImageCache);
}

// Building this can also create the crash wrapper and the process info wrapper, which then stay in
// the container for later requests.
std::shared_ptr<RurereExtraContextProvider> RurereDependencyContainer::extraContextProvider() {
  const std::lock_guard lock(mutex_);
  if (!extraContextProvider_)
    extraContextProvider_ =
        std::make_shared<RurereExtraContextProvider>(crashWrapper(), processInfoWrapper());
  return extraContextProvider_;
}
void RurereDependencyContainer::setExtraContextProvider(
    std::shared_ptr<RurereExtraContextProvider> extraContextProvider) {
  const std::lock_guard lock(mutex_);
  extraContextProvider_ = std::move(extraContextProvider);
}

std::shared_ptr<RurereSysctl> RurereDependencyContainer::sysctlWrapper() {
  const std::lock_guard lock(mutex_);
  if (!sysctlWrapper_) sysctlWrapper_ = std::make_shared<RurereSysctl>();
  return sysctlWrapper_;
}
void RurereDependencyContainer::setSysctlWrapper(std::shared_ptr<RurereSysctl> sysctlWrapper) {
  const std::lock_guard lock(mutex_);
  sysctlWrapper_ = std::move(sysctlWrapper);
}

std::shared_ptr<RurereThreadInspector> RurereDependencyContainer::threadInspector() {
  const std::lock_guard lock(mutex_);
  // The inspector is kept after this, so one made with default options before the start stays
  // until it is replaced; setting null makes the next request build it from the current options.
  if (!threadInspector_) threadInspector_ = makeThreadInspector();
  return threadInspector_;
}
void RurereDependencyContainer::setThreadInspector(
    std::shared_ptr<RurereThreadInspector> threadInspector) {
  const std::lock_guard lock(mutex_);
  threadInspector_ = std::move(threadInspector);
}

std::shared_ptr<RurereReachability> RurereDependencyContainer::reachability() {
  const std::lock_guard lock(mutex_);
  if (!reachability_) reachability_ = std::make_shared<RurereReachability>();
  return reachability_;
}
// Swaps the pointer only. Observers are removed in reset(), and only from the object held at that
// time.
void RurereDependencyContainer::setReachability(std::shared_ptr<RurereReachability> reachability) {
  const std::lock_guard lock(mutex_);
  reachability_ = std::move(reachability);
}

std::shared_ptr<RurereMXManager> RurereDependencyContainer::metricKitManager() {
  const std::lock_guard lock(mutex_);
  if (!metricKitManager_) metricKitManager_ = std::make_shared<RurereMXManager>(true);
  return metricKitManager_;
}
void RurereDependencyContainer::setMetricKitManager(
    std::shared_ptr<RurereMXManager> metricKitManager) {
  const std::lock_guard lock(mutex_);
  metricKitManager_ = std::move(metricKitManager);
}

}  // namespace rurere
