// RurereClient turns what the hub captures into envelopes for the transport:
// it builds events from messages and errors, prepares each one through one
// fixed pipeline (sampling, release data, SDK record, scope, environment,
// user, global event processors, beforeSend), and hands it to the transport
// adapter; discarded events are counted for client reports.
//
// The client owns its transport adapter; the options are shared and must not
// change after start. Any thread may capture; close() turns it off for good.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "telemetry/rurere/core/event.h"
#include "telemetry/rurere/core/options.h"
#include "telemetry/rurere/core/random.h"
#include "telemetry/rurere/core/rurere_id.h"
#include "telemetry/rurere/metrics/metrics_client.h"
#include "telemetry/rurere/transport/data_category.h"
#include "telemetry/rurere/transport/envelope.h"
#include "telemetry/rurere/transport/http_transport.h"
#include "telemetry/rurere/transport/user_feedback.h"

namespace rurere {

class RurereFileManager;
class RurereReplayEvent;
class RurereReplayRecording;
class RurereThreadInspector;
class RurereScope;
class RurereSession;

// The process-wide list of event-processor blocks every prepared event passes
// through. Thread-safe.
class RurereGlobalEventProcessor final {
 public:
  using Processor = std::function<std::shared_ptr<RurereEvent>(std::shared_ptr<RurereEvent>)>;
  static RurereGlobalEventProcessor& shared();
  void addEventProcessor(Processor processor);
  void removeAllProcessors();
  std::vector<Processor> processors() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Processor> processors_;
};

// An exception object handed to the SDK: its name, reason and user info.
struct RurereCapturedException {
  std::string name;
  std::optional<std::string> reason;
  platform::ValueDictionary userInfo;
};

class RurereClient final : public RurereEnvelopeCapturing,
                           public std::enable_shared_from_this<RurereClient> {
 public:
  using SessionBlock = std::function<std::shared_ptr<RurereSession>()>;

  // Opens the disk store and the transports; nullptr (after logging "Cannot
  // init filesystem.") when the store cannot be made.
  static std::shared_ptr<RurereClient> initWithOptions(std::shared_ptr<RurereOptions> options);
  // The designated form: every collaborator given. The file manager may be
  // null (nothing is stored then).
  RurereClient(std::shared_ptr<RurereOptions> options,
               std::shared_ptr<RurereTransportAdapter> transportAdapter,
               std::shared_ptr<RurereFileManager> fileManager, bool deleteOldEnvelopeItems,
               std::shared_ptr<RurereRandomProtocol> random);

  RurereId captureMessage(const std::string& message, const std::shared_ptr<RurereScope>& scope);
  RurereId captureError(const platform::Error& error, const std::shared_ptr<RurereScope>& scope);
  // Counts the error in the running session (through the block) only when
  // the event survives preparation, and sends event and session together.
  RurereId captureError(const platform::Error& error, const std::shared_ptr<RurereScope>& scope,
                        const SessionBlock& incrementSessionErrors);
  RurereId captureException(const RurereCapturedException& exception,
                            const std::shared_ptr<RurereScope>& scope);
  RurereId captureException(const RurereCapturedException& exception,
                            const std::shared_ptr<RurereScope>& scope,
                            const SessionBlock& incrementSessionErrors);
  RurereId captureEvent(const std::shared_ptr<RurereEvent>& event,
                        const std::shared_ptr<RurereScope>& scope,
                        const RurereEnvelope::Items& additionalEnvelopeItems = {});
  RurereId captureCrashEvent(const std::shared_ptr<RurereEvent>& event,
                             const std::shared_ptr<RurereScope>& scope);
  RurereId captureCrashEvent(const std::shared_ptr<RurereEvent>& event,
                             const std::shared_ptr<RurereSession>& session,
                             const std::shared_ptr<RurereScope>& scope);
  void captureSession(const std::shared_ptr<RurereSession>& session);
  // Prepares the replay event and sends it with its recording and video in
  // one envelope; nothing when preparation drops or replaces it.
  void captureReplayEvent(const std::shared_ptr<RurereReplayEvent>& replayEvent,
                          const RurereReplayRecording& replayRecording,
                          const std::filesystem::path& video,
                          const std::shared_ptr<RurereScope>& scope);
  void captureEnvelope(const std::shared_ptr<RurereEnvelope>& envelope) override;
  void captureUserFeedback(const RurereUserFeedback& feedback);
  void storeEnvelope(const RurereEnvelope& envelope);
  void recordLostEvent(RurereDataCategory category, RurereDiscardReason reason);
  // Flushes the transports, then waits for the store's pending disk syncs,
  // all within `timeout` seconds.
  void flush(double timeout);
  // Turns capturing off and flushes for at most the options' shutdown time
  // interval (or the given time).
  void close();
  void close(double flushTimeout);

  // The pipeline; nullptr when the event is dropped (counted as lost where a
  // sample rate, processor or beforeSend dropped it).
  std::shared_ptr<RurereEvent> prepareEvent(const std::shared_ptr<RurereEvent>& event,
                                            const std::shared_ptr<RurereScope>& scope,
                                            bool alwaysAttachStacktrace, bool isCrashEvent = false);
  bool isDisabled() const;

  const std::shared_ptr<RurereOptions>& options() const { return options_; }
  const std::shared_ptr<RurereFileManager>& fileManager() const { return fileManager_; }
  const std::shared_ptr<RurereTransportAdapter>& transportAdapter() const {
    return transportAdapter_;
  }

  // The event of an error: level error, one exception per error of the chain
  // of underlying errors, innermost first.
  static std::shared_ptr<RurereEvent> buildErrorEvent(const platform::Error& error);
  // Level error, one exception of the name with the reason as value, and the
  // user info under the "user info" context.
  static std::shared_ptr<RurereEvent> buildExceptionEvent(const RurereCapturedException& exception);

 private:
  RurereId sendEvent(const std::shared_ptr<RurereEvent>& event,
                     const std::shared_ptr<RurereScope>& scope, bool alwaysAttachStacktrace,
                     bool isCrashEvent, const RurereEnvelope::Items& additionalEnvelopeItems);
  RurereId captureWithSession(const std::shared_ptr<RurereEvent>& event,
                              const std::shared_ptr<RurereScope>& scope,
                              const SessionBlock& incrementSessionErrors);
  RurereId sendEvent(const std::shared_ptr<RurereEvent>& prepared,
                     const std::shared_ptr<RurereSession>& session,
                     const std::shared_ptr<RurereScope>& scope);
  std::shared_ptr<const RurereTraceContext> traceContext(const RurereEvent& event,
                                                         const std::shared_ptr<RurereScope>& scope);
  bool isSampled(const std::optional<double>& rate);
  void setSdk(RurereEvent& event) const;
  void recordLost(const RurereEvent& event, RurereDiscardReason reason);
  void attachThreadsAndImages(RurereEvent& event, bool alwaysAttachStacktrace, bool isCrashEvent);
  static void applyExtraDeviceContext(RurereEvent& event, bool isCrashEvent);
  static void logDisabledMessage();

  std::atomic<bool> isEnabled_{true};
  const std::shared_ptr<RurereOptions> options_;
  const std::shared_ptr<RurereTransportAdapter> transportAdapter_;
  const std::shared_ptr<RurereFileManager> fileManager_;
  const std::shared_ptr<RurereRandomProtocol> random_;
  const std::shared_ptr<RurereThreadInspector> threadInspector_;
};

}  // namespace rurere
