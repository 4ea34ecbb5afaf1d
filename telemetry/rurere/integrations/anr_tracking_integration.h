// RurereANRTrackingIntegration: when app-hang tracking is on (with a time-out
// above 0) and no debugger is attached, listens to the process's app-hang
// tracker and turns each detected hang into an error event with the stack
// traces of all threads, handed to the capture it was made with.
//
// Must be owned by a shared_ptr (the tracker holds it weakly). Install and
// uninstall from one thread; anrDetected runs on the watchdog thread.
// Releasing the integration also uninstalls it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "telemetry/rurere/core/options.h"
#include "telemetry/rurere/integrations/anr_tracker.h"
#include "telemetry/rurere/integrations/base_integration.h"
#include "telemetry/rurere/integrations/event_capture.h"

namespace rurere {

class RurereEvent;
class RurereThread;
class RurereThreadInspector;

class RurereANRTrackingIntegration final
    : public RurereBaseIntegration,
      public RurereANRTrackerDelegate,
      public std::enable_shared_from_this<RurereANRTrackingIntegration> {
 public:
  // Events go to `capture`; stack traces come from `threadInspector`, or
  // from the dependency container's when none is given.
  explicit RurereANRTrackingIntegration(
      std::shared_ptr<RurereEventCapture> capture,
      std::shared_ptr<RurereThreadInspector> threadInspector = nullptr);
  ~RurereANRTrackingIntegration() override;

  RurereIntegrationOption integrationOptions() const override {
    return kIntegrationOptionEnableAppHangTracking | kIntegrationOptionDebuggerNotAttached;
  }
  bool installWithOptions(const RurereOptions& options) override;
  void uninstall() override;

  void anrDetected() override;
  void anrStopped() override {}

  std::shared_ptr<RurereANRTracker> tracker() const;

  // The event for a hang of the given time-out over these threads (the first
  // is the one reported as current); nullptr for no threads.
  static std::shared_ptr<RurereEvent> makeAppHangEvent(
      double appHangTimeoutInterval, std::vector<std::shared_ptr<RurereThread>> threads);

 private:
  std::shared_ptr<RurereEventCapture> capture_;
  std::shared_ptr<RurereThreadInspector> threadInspector_;
  mutable std::mutex mutex_;
  std::shared_ptr<RurereANRTracker> tracker_;
  std::optional<RurereOptions> options_;
  std::weak_ptr<RurereANRTrackerDelegate> self_;
};

}  // namespace rurere
