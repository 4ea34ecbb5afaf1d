// RurereSessionTracker: starts and ends release-health sessions with the
// app's activity. It listens for activation (also the hybrid-SDK activation
// notification), resignation and termination; on resignation it stores the
// time the app left the foreground, and on the next activation either lets
// the running session go on (back within the tracking interval) or ends it
// at that time and starts a new one. At start it closes a session an earlier
// run left open.
//
// Sessions go through the current hub; the stored time through the hub's
// client's file manager. Notifications may arrive on any thread; repeated
// activations count once. Destroying the tracker stops it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "telemetry/rurere/core/current_date_provider.h"
#include "telemetry/rurere/core/notification_center_wrapper.h"
#include "telemetry/rurere/core/options.h"

namespace rurere {

class RurereFileManager;

class RurereSessionTracker final {
 public:
  inline static const std::string kHybridSdkDidBecomeActive = "RurereHybridSdkDidBecomeActive";

  RurereSessionTracker(std::shared_ptr<const RurereOptions> options,
                       std::shared_ptr<RurereNSNotificationCenterWrapper> notificationCenter);
  ~RurereSessionTracker();
  RurereSessionTracker(const RurereSessionTracker&) = delete;
  RurereSessionTracker& operator=(const RurereSessionTracker&) = delete;

  void start();
  void stop();

  void didBecomeActive();
  void willResignActive();
  void willTerminate();
  // Closes the session an earlier run left on disk, with the stored
  // last-in-foreground time (exited) or without one (abnormal).
  void endCachedSession();

  std::optional<RurereDate> lastInForeground() const;

 private:
  std::shared_ptr<RurereFileManager> fileManager() const;
  void setLastInForeground(std::optional<RurereDate> date);

  const std::shared_ptr<const RurereOptions> options_;
  const std::shared_ptr<RurereNSNotificationCenterWrapper> notificationCenter_;
  std::mutex activeMutex_;
  bool wasDidBecomeActiveCalled_ = false;
  mutable std::mutex lastInForegroundMutex_;
  std::optional<RurereDate> lastInForeground_;
};

}  // namespace rurere
