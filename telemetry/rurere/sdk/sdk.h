// RurereSDK: the reporting SDK's public entry, class operations only. It
// holds the process-wide current hub and the start options; every capture of
// the app and of the integrations goes through it to the current hub.
//
// Any thread may call it; the app starts it once at launch. The current hub,
// the start options and the app-start measurement each have their own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "telemetry/rurere/core/breadcrumb.h"
#include "telemetry/rurere/core/date_util.h"
#include "telemetry/rurere/core/event.h"
#include "telemetry/rurere/core/options.h"
#include "telemetry/rurere/core/rurere_id.h"
#include "telemetry/rurere/transport/envelope.h"
#include "telemetry/rurere/transport/user_feedback.h"

namespace rurere {

struct RurereCapturedException;
class RurereHub;
class RurereMetricsAPI;
class RurereScope;
class RurereSpan;
class RurereTracer;
class RurereUser;

class RurereSDK final {
 public:
  RurereSDK() = delete;

  static void startWithConfigureOptions(const std::function<void(RurereOptions&)>& configure);
  static void startWithOptions(std::shared_ptr<RurereOptions> options);
  static void close();
  static void flush(double timeout);
  static bool isEnabled();

  static RurereId captureEvent(const std::shared_ptr<RurereEvent>& event);
  static RurereId captureEvent(const std::shared_ptr<RurereEvent>& event,
                               const std::shared_ptr<RurereScope>& scope);
  static RurereId captureEvent(const std::shared_ptr<RurereEvent>& event,
                               const std::function<void(RurereScope&)>& scopeBlock);
  static RurereId captureError(const platform::Error& error);
  static RurereId captureError(const platform::Error& error,
                               const std::shared_ptr<RurereScope>& scope);
  static RurereId captureException(const RurereCapturedException& exception);
  static RurereId captureException(const RurereCapturedException& exception,
                                   const std::shared_ptr<RurereScope>& scope);
  static RurereId captureMessage(const std::string& message);
  static RurereId captureMessage(const std::string& message,
                                 const std::shared_ptr<RurereScope>& scope);
  static RurereId captureMessage(const std::string& message,
                                 const std::function<void(RurereScope&)>& scopeBlock);
  static void captureCrashEvent(const std::shared_ptr<RurereEvent>& event);
  static std::shared_ptr<RurereTracer> startTransactionWithName(const std::string& name,
                                                                const std::string& operation,
                                                                bool bindToScope = false);
  static void captureEnvelope(const std::shared_ptr<RurereEnvelope>& envelope);
  static void storeEnvelope(const RurereEnvelope& envelope);
  static void captureUserFeedback(const RurereUserFeedback& feedback);
  static void addBreadcrumb(std::shared_ptr<RurereBreadcrumb> crumb);
  static void configureScope(const std::function<void(RurereScope&)>& block);
  static void setUser(std::shared_ptr<RurereUser> user);
  static void startSession();
  static void endSession();
  static void reportFullyDisplayed();
  static bool crashedLastRun();
  // The current hub's scope's span; none before start (no hub is made).
  static std::shared_ptr<RurereSpan> span();
  // The current hub's metrics front end; none before start.
  static std::shared_ptr<RurereMetricsAPI> metrics();
  // Start and stop the process's continuous profiler, only when the current
  // hub's options have enableContinuousProfiling; otherwise (and before
  // start) a warning and nothing else. Its data is never sent.
  static void startProfiler();
  static void stopProfiler();

  // State shared with the other SDK components.
  // Makes and keeps an empty hub (no client, no scope) when none is set.
  static std::shared_ptr<RurereHub> currentHub();
  // The current hub without making one.
  static std::shared_ptr<RurereHub> currentHubIfAny();
  static void setCurrentHub(std::shared_ptr<RurereHub> hub);
  static std::shared_ptr<RurereOptions> options();
  static void setStartOptions(std::shared_ptr<RurereOptions> options);
  static std::uint64_t startInvocations();
  static void setStartInvocations(std::uint64_t value);
  static std::optional<RurereDate> startTimestamp();
  static void setStartTimestamp(std::optional<RurereDate> value);
  static bool crashedLastRunCalled();
  static void setCrashedLastRunCalled(bool value);
  static bool detectedStartUpCrash();
  static void setDetectedStartUpCrash(bool value);

  // Makes each integration the client's options name, skipping unknown and
  // already installed ones.
  static void installIntegrations();
};

}  // namespace rurere
