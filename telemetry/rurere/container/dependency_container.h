// RurereDependencyContainer: the SDK's process-wide registry of shared
// services. Components ask the shared container for a service instead of
// making their own, so that one instance of each exists and any of them can
// be replaced through its setter (hybrid SDKs, tests). Cheap services are
// made with the container; the others on first request, from the options
// the SDK was started with at that moment (RurereStartOptions), and kept
// until the container is reset.
//
// Thread-safe: every getter and setter takes the container's one recursive
// mutex (services made under it may ask the container for others). A child
// of fork() finds the shared container's mutex free: the parent's thread
// that held it through a service's making does not exist there, and the
// child makes that service anew when it asks for it. The
// shared container is held by shared_ptr: reset() replaces it, and whoever
// still holds the old one keeps it and its services alive.
#pragma once

#include <memory>
#include <mutex>

#include "telemetry/rurere/container/neighbour_services.h"
#include "telemetry/rurere/core/current_date_provider.h"
#include "telemetry/rurere/core/dispatch_queue_wrapper.h"
#include "telemetry/rurere/core/notification_center_wrapper.h"
#include "telemetry/rurere/core/process_info_wrapper.h"
#include "telemetry/rurere/core/random.h"
#include "telemetry/rurere/core/thread_wrapper.h"
#include "telemetry/rurere/core/timer_factory.h"
#include "telemetry/rurere/crash/crash_wrapper.h"
#include "telemetry/rurere/store/file_manager.h"

namespace rurere {

class RurereBinaryImageCache;
class RurereDebugImageProvider;
class RurereExtraContextProvider;
class RurereSystemWrapper;
class RurereSysctl;
class RurereThreadInspector;

class RurereDependencyContainer final {
 public:
  RurereDependencyContainer();
  ~RurereDependencyContainer();
  RurereDependencyContainer(const RurereDependencyContainer&) = delete;
  RurereDependencyContainer& operator=(const RurereDependencyContainer&) = delete;

  // The current shared container (never null).
  static std::shared_ptr<RurereDependencyContainer> sharedInstance();
  // Removes the reachability observers of the current container (without
  // making a reachability that was never made) and replaces it with a new one.
  static void reset();

  std::shared_ptr<RurereFileManager> fileManager();
  void setFileManager(std::shared_ptr<RurereFileManager> fileManager);
  std::shared_ptr<RurereAppStateManager> appStateManager();
  void setAppStateManager(std::shared_ptr<RurereAppStateManager> appStateManager);
  std::shared_ptr<RurereCrashWrapper> crashWrapper();
  void setCrashWrapper(std::shared_ptr<RurereCrashWrapper> crashWrapper);
  std::shared_ptr<RurereCrash> crashReporter();
  void setCrashReporter(std::shared_ptr<RurereCrash> crashReporter);
  std::shared_ptr<RurereThreadWrapper> threadWrapper();
  void setThreadWrapper(std::shared_ptr<RurereThreadWrapper> threadWrapper);
  std::shared_ptr<RurereRandomProtocol> random();
  void setRandom(std::shared_ptr<RurereRandomProtocol> random);
  std::shared_ptr<RurereDispatchQueueWrapper> dispatchQueueWrapper();
  void setDispatchQueueWrapper(std::shared_ptr<RurereDispatchQueueWrapper> dispatchQueueWrapper);
  std::shared_ptr<RurereNSNotificationCenterWrapper> notificationCenterWrapper();
  void setNotificationCenterWrapper(
      std::shared_ptr<RurereNSNotificationCenterWrapper> notificationCenterWrapper);
  std::shared_ptr<RurereDebugImageProvider> debugImageProvider();
  void setDebugImageProvider(std::shared_ptr<RurereDebugImageProvider> debugImageProvider);
  std::shared_ptr<RurereANRTracker> anrTracker();
  void setAnrTracker(std::shared_ptr<RurereANRTracker> anrTracker);
  std::shared_ptr<RurereNSProcessInfoWrapper> processInfoWrapper();
  void setProcessInfoWrapper(std::shared_ptr<RurereNSProcessInfoWrapper> processInfoWrapper);
  std::shared_ptr<RurereSystemWrapper> systemWrapper();
  void setSystemWrapper(std::shared_ptr<RurereSystemWrapper> systemWrapper);
  std::shared_ptr<RurereDispatchFactory> dispatchFactory();
  void setDispatchFactory(std::shared_ptr<RurereDispatchFactory> dispatchFactory);
  std::shared_ptr<RurereNSTimerFactory> timerFactory();
  void setTimerFactory(std::shared_ptr<RurereNSTimerFactory> timerFactory);
  std::shared_ptr<RurereCurrentDateProvider> dateProvider();
  void setDateProvider(std::shared_ptr<RurereCurrentDateProvider> dateProvider);
  std::shared_ptr<RurereBinaryImageCache> binaryImageCache();
  void setBinaryImageCache(std::shared_ptr<RurereBinaryImageCache> binaryImageCache);
  std::shared_ptr<RurereExtraContextProvider> extraContextProvider();
  void setExtraContextProvider(std::shared_ptr<RurereExtraContextProvider> extraContextProvider);
  std::shared_ptr<RurereSysctl> sysctlWrapper();
  void setSysctlWrapper(std::shared_ptr<RurereSysctl> sysctlWrapper);
  std::shared_ptr<RurereThreadInspector> threadInspector();
  void setThreadInspector(std::shared_ptr<RurereThreadInspector> threadInspector);
  std::shared_ptr<RurereReachability> reachability();
  void setReachability(std::shared_ptr<RurereReachability> reachability);
  std::shared_ptr<RurereMXManager> metricKitManager();
  void setMetricKitManager(std::shared_ptr<RurereMXManager> metricKitManager);

  // The app-hang tracker, made at the first call with that time-out; later
  // calls return it whatever time-out they pass. anrTracker() never makes it.
  std::shared_ptr<RurereANRTracker> getANRTracker(double timeout);

  // The fork handler's: in a child of fork(), the locks of the shared
  // container, which another thread of the parent may have held at the
  // fork, made anew.
  static void renewLocksInChild();

 private:
  mutable std::recursive_mutex mutex_;
  std::shared_ptr<RurereFileManager> fileManager_;
  std::shared_ptr<RurereAppStateManager> appStateManager_;
  std::shared_ptr<RurereCrashWrapper> crashWrapper_;
  std::shared_ptr<RurereCrash> crashReporter_;
  std::shared_ptr<RurereThreadWrapper> threadWrapper_;
  std::shared_ptr<RurereRandomProtocol> random_;
  std::shared_ptr<RurereDispatchQueueWrapper> dispatchQueueWrapper_;
  std::shared_ptr<RurereNSNotificationCenterWrapper> notificationCenterWrapper_;
  std::shared_ptr<RurereDebugImageProvider> debugImageProvider_;
  std::shared_ptr<RurereANRTracker> anrTracker_;
  std::shared_ptr<RurereNSProcessInfoWrapper> processInfoWrapper_;
  std::shared_ptr<RurereSystemWrapper> systemWrapper_;
  std::shared_ptr<RurereDispatchFactory> dispatchFactory_;
  std::shared_ptr<RurereNSTimerFactory> timerFactory_;
  std::shared_ptr<RurereCurrentDateProvider> dateProvider_;
  std::shared_ptr<RurereBinaryImageCache> binaryImageCache_;
  std::shared_ptr<RurereExtraContextProvider> extraContextProvider_;
  std::shared_ptr<RurereSysctl> sysctlWrapper_;
  std::shared_ptr<RurereThreadInspector> threadInspector_;
  std::shared_ptr<RurereReachability> reachability_;
  std::shared_ptr<RurereMXManager> metricKitManager_;
};

}  // namespace rurere
