// RurereMetricKitIntegration: turns OS diagnostics (crashes, CPU and
// disk-write exceptions, hangs), each with its call-stack tree, into error
// events with a synthetic exception, threads, stack traces and debug images,
// and hands them to the event capture it was made with.
//
// A tree with one call stack per thread becomes one event with a thread per
// call stack; otherwise every root-to-leaf path of each call stack that the
// walk reaches becomes an event of its own. The delegate operations may be
// called from any thread; events are captured on the caller's thread.
//
// Installed, it receives the diagnostics of the dependency container's
// RurereMXManager, which spools them below the options' caches folder;
// uninstall (or destruction) stops that source and waits for a delivery in
// progress. Install and uninstall from one thread, never from a delivery.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/rurere/core/current_date_provider.h"
#include "telemetry/rurere/core/event_level.h"
#include "telemetry/rurere/diagnostics/mx_call_stack_tree.h"
#include "telemetry/rurere/diagnostics/mx_manager.h"
#include "telemetry/rurere/integrations/base_integration.h"

namespace rurere {

class RurereDebugMeta;
class RurereEvent;
class RurereEventCapture;
class RurereInAppLogic;
class RurereStacktrace;
class RurereThread;

// A measured value with the unit it came with, e.g. {2.5, "s"}.
struct RurereMXMeasurement {
  double value = 0;
  std::string unit;
  // The value in the C locale followed by a space and the unit: "2.5 s".
  std::string formatted() const;
};

struct RurereMXExceptionParams {
  bool handled = true;
  RurereEventLevel level = RurereEventLevel::warning;
  std::string exceptionValue;
  std::string exceptionType;
  std::string exceptionMechanism;
  RurereDate timeStampBegin;
};

class RurereMetricKitIntegration final : public RurereBaseIntegration {
 public:
  explicit RurereMetricKitIntegration(std::shared_ptr<RurereEventCapture> capture);
  ~RurereMetricKitIntegration() override;
  RurereMetricKitIntegration(const RurereMetricKitIntegration&) = delete;
  RurereMetricKitIntegration& operator=(const RurereMetricKitIntegration&) = delete;

  bool installWithOptions(const RurereOptions& options) override;
  void uninstall() override;
  RurereIntegrationOption integrationOptions() const override {
    return kIntegrationOptionEnableMetricKit;
  }

  // The delegate operations. The end time is accepted and not used.
  void didReceiveCrashDiagnostic(const std::string& exceptionType, const std::string& exceptionCode,
                                 const std::string& signal,
                                 const RurereMXCallStackTree& callStackTree,
                                 RurereDate timeStampBegin, RurereDate timeStampEnd);
  void didReceiveDiskWriteExceptionDiagnostic(const RurereMXMeasurement& totalWritesCaused,
                                              const RurereMXCallStackTree& callStackTree,
                                              RurereDate timeStampBegin, RurereDate timeStampEnd);
  void didReceiveCpuExceptionDiagnostic(const RurereMXMeasurement& totalCPUTime,
                                        const RurereMXMeasurement& totalSampledTime,
                                        const RurereMXCallStackTree& callStackTree,
                                        RurereDate timeStampBegin, RurereDate timeStampEnd);
  void didReceiveHangDiagnostic(const RurereMXMeasurement& hangDuration,
                                const RurereMXCallStackTree& callStackTree,
                                RurereDate timeStampBegin, RurereDate timeStampEnd);

  void captureMXEvent(const RurereMXCallStackTree& callStackTree,
                      const RurereMXExceptionParams& params);
  void buildAndCaptureMXEventFor(const std::vector<RurereMXFrame>& rootFrames,
                                 const RurereMXExceptionParams& params);
  void captureEventNotPerThread(const std::vector<const RurereMXFrame*>& frames,
                                const RurereMXExceptionParams& params);
  static std::shared_ptr<RurereEvent> createEvent(const RurereMXExceptionParams& params);
  std::vector<std::shared_ptr<RurereThread>> convertToRurereThreads(
      const RurereMXCallStackTree& callStackTree) const;
  std::shared_ptr<RurereStacktrace> convertMXFramesToRurereStacktrace(
      const std::vector<const RurereMXFrame*>& frames) const;
  static std::vector<std::shared_ptr<RurereDebugMeta>> extractDebugMetaFromMXCallStacks(
      const std::vector<RurereMXCallStack>& callStacks);
  static std::vector<std::shared_ptr<RurereDebugMeta>> extractDebugMetaFromMXFrames(
      const std::vector<const RurereMXFrame*>& frames);

 private:
  std::shared_ptr<const RurereInAppLogic> inAppLogic() const;
  void capture(const std::shared_ptr<RurereEvent>& event) const;

  void stopReceiving();

  std::shared_ptr<RurereEventCapture> capture_;
  // Forwards the manager's callbacks here; lives as long as this object.
  std::shared_ptr<RurereMXManagerDelegate> managerDelegate_;
  std::shared_ptr<RurereMXManager> metricKitManager_;
  mutable std::mutex mutex_;
  std::shared_ptr<const RurereInAppLogic> inAppLogic_;
};

}  // namespace rurere
