// RurereHub binds one client to one scope and owns the release-health
// session of the running app: the front door for every capture call,
// breadcrumbs, transactions and the list of installed integrations.
//
// Any thread may call the hub. The session and its pre-session error count
// change under one re-entrant lock (updating the session from an envelope
// starts a new session while holding it); the integration collections have
// their own lock, and uninstall runs outside it. The hub owns its scope and
// session; the client is shared with the SDK entry. Hubs are always held by
// shared_ptr (tracers keep them weakly).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "platform/foundation/error.h"
#include "telemetry/rurere/core/breadcrumb.h"
#include "telemetry/rurere/core/event.h"
#include "telemetry/rurere/core/rurere_id.h"
#include "telemetry/rurere/integrations/integration_protocol.h"
#include "telemetry/rurere/metrics/metrics_api.h"
#include "telemetry/rurere/performance/tracer.h"
#include "telemetry/rurere/performance/tracer_hub.h"
#include "telemetry/rurere/transport/envelope.h"
#include "telemetry/rurere/transport/user_feedback.h"

namespace rurere {

class RurereClient;
class RurereReplayEvent;
class RurereReplayRecording;
struct RurereCapturedException;
class RurereCrashWrapper;
class RurereDispatchQueueWrapper;
class RurereScope;
class RurereSession;
class RurereTransactionContext;
class RurereUser;

class RurereHub final : public RurereTracerHub,
                        public RurereMetricsAPIDelegate,
                        public std::enable_shared_from_this<RurereHub> {
 public:
  // Either may be null. The crash wrapper and queue default to the dependency
  // container's.
  RurereHub(std::shared_ptr<RurereClient> client, std::shared_ptr<RurereScope> scope,
            std::shared_ptr<RurereCrashWrapper> crashWrapper = nullptr,
            std::shared_ptr<RurereDispatchQueueWrapper> dispatchQueue = nullptr);
  ~RurereHub() override;

  // Session life cycle.
  void startSession();
  void endSession();
  void endSessionWithTimestamp(RurereDate timestamp);
  void closeCachedSessionWithTimestamp(std::optional<RurereDate> timestamp);
  // A copy of the running session after counting one error; nullptr when
  // none runs.
  std::shared_ptr<RurereSession> incrementSessionErrors();
  void captureSession(const std::shared_ptr<RurereSession>& session);
  std::shared_ptr<RurereSession> session() const;
  std::uint64_t errorsBeforeSession() const;

  RurereId captureEvent(const std::shared_ptr<RurereEvent>& event);
  RurereId captureEvent(const std::shared_ptr<RurereEvent>& event,
                        const std::shared_ptr<RurereScope>& scope,
                        const RurereEnvelope::Items& additionalEnvelopeItems = {});
  RurereId captureMessage(const std::string& message);
  RurereId captureMessage(const std::string& message, const std::shared_ptr<RurereScope>& scope);
  RurereId captureError(const platform::Error& error);
  RurereId captureError(const platform::Error& error, const std::shared_ptr<RurereScope>& scope);
  RurereId captureException(const RurereCapturedException& exception);
  RurereId captureException(const RurereCapturedException& exception,
                            const std::shared_ptr<RurereScope>& scope);
  void captureCrashEvent(const std::shared_ptr<RurereEvent>& event);
  void captureCrashEvent(const std::shared_ptr<RurereEvent>& event,
                         const std::shared_ptr<RurereScope>& scope);
  void captureTransaction(const std::shared_ptr<RurereTransaction>& transaction,
                          const std::shared_ptr<RurereScope>& scope,
                          const RurereEnvelope::Items& additionalEnvelopeItems = {});
  void captureReplayEvent(const std::shared_ptr<RurereReplayEvent>& replayEvent,
                          const RurereReplayRecording& replayRecording,
                          const std::filesystem::path& video);
  void captureUserFeedback(const RurereUserFeedback& feedback);
  void captureEnvelope(const std::shared_ptr<RurereEnvelope>& envelope);
  void addBreadcrumb(std::shared_ptr<RurereBreadcrumb> crumb);

  std::shared_ptr<RurereClient> getClient() const;
  void bindClient(std::shared_ptr<RurereClient> client);
  // Made on first use.
  std::shared_ptr<RurereScope> scope();
  void configureScope(const std::function<void(RurereScope&)>& block);
  void setUser(std::shared_ptr<RurereUser> user);

  std::shared_ptr<RurereTracer> startTransactionWithName(const std::string& name,
                                                         const std::string& operation,
                                                         bool bindToScope = false);
  std::shared_ptr<RurereTracer> startTransactionWithContext(
      const RurereTransactionContext& context, bool bindToScope = false,
      const platform::ValueDictionary& customSamplingContext = {},
      RurereTracerConfiguration configuration = RurereTracerConfiguration::defaultConfiguration());

  // Integrations, matched by dynamic type.
  bool isIntegrationInstalled(const std::type_info& type) const;
  bool hasIntegration(const std::string& name) const;
  void addInstalledIntegration(std::shared_ptr<RurereIntegrationProtocol> integration,
                               const std::string& name);
  std::vector<std::shared_ptr<RurereIntegrationProtocol>> installedIntegrations() const;
  std::set<std::string> installedIntegrationNames() const;
  void removeAllIntegrations();
  // The current hub's names without "Rurere" and "Integration".
  static std::vector<std::string> trimmedInstalledIntegrationNames();

  // Both first let the hub's queue run what it holds (a transaction
  // finished just before is captured there), then flush the client; the
  // whole takes at most `timeout` seconds (close: the options' shutdown time
  // interval). Called on the hub's queue, they do not wait for it.
  void flush(double timeout);
  void close();
  void reportFullyDisplayed() {}
  // The metrics front end; the hub is its delegate.
  std::shared_ptr<RurereMetricsAPI> metrics();

  // RurereMetricsAPIDelegate
  MetricTags getDefaultTagsForMetrics() override;
  std::shared_ptr<RurereSpan> getCurrentSpan() override;
  std::shared_ptr<LocalMetricsAggregator> getLocalMetricsAggregatorWithSpan(
      const std::shared_ptr<RurereSpan>& span) override;

  // RurereTracerHub
  void captureTransaction(const std::shared_ptr<RurereTransaction>& transaction,
                          const std::vector<std::shared_ptr<const RurereEnvelopeItem>>&
                              additionalEnvelopeItems) override;
  void clearScopeSpanIfCurrent(const std::shared_ptr<RurereSpan>& span) override;
  std::shared_ptr<const RurereOptions> options() const override;
  std::optional<std::string> scopeUserSegment() const override;
  std::optional<std::string> scopeReplayId() const override;

  // The envelope with a session update appended when it carries an error
  // event; an unhandled error ends the session as crashed and starts anew.
  std::shared_ptr<RurereEnvelope> updateSessionState(
      const std::shared_ptr<RurereEnvelope>& envelope);

 private:
  // The process's "os", "device" and "app" contexts into a scope the hub
  // was given or made.
  static void enrichScope(RurereScope& scope);
  // Counts the error in the running session, or before any session.
  template <typename Capture, typename CaptureCounted>
  RurereId captureCountingErrors(Capture capture, CaptureCounted captureCounted);
  void storeCurrentSession(const RurereSession& session);
  void deleteCurrentSession();

  mutable std::recursive_mutex sessionMutex_;
  mutable std::mutex integrationsMutex_;
  mutable std::mutex scopeMutex_;
  mutable std::mutex clientMutex_;
  std::shared_ptr<RurereScope> scope_;
  std::shared_ptr<RurereClient> client_;
  std::shared_ptr<RurereMetricsAPI> metrics_;  // set once in the constructor
  std::once_flag metricsDelegateOnce_;
  std::shared_ptr<RurereDispatchQueueWrapper> dispatchQueue_;
  std::shared_ptr<RurereCrashWrapper> crashWrapper_;
  std::set<std::string> installedIntegrationNames_;
  std::uint64_t errorsBeforeSession_ = 0;
  std::shared_ptr<RurereSession> session_;
  std::vector<std::shared_ptr<RurereIntegrationProtocol>> installedIntegrations_;
};

}  // namespace rurere
