// The road from a captured envelope to the ingestion service.
//
// RurereTransport is what the SDK's client sends through. RurereHttpTransport
// drops rate-limited items, appends a client report of lost data, writes each
// envelope to the on-disk store first, and then sends the stored envelopes
// one at a time, oldest first, on its serial queue "rurere-http-transport",
// deleting each once the service has answered (any status). A request that
// gets no answer leaves its envelope for a later attempt (a new envelope,
// connectivity coming back, or a flush). Every lost item is counted by
// category and reason for the next client report.
//
// Thread-safe: any thread may call the public members. The transport is held
// by shared_ptr; request completions, delayed follow-ups and the reachability
// watcher hold it weakly. Made only through make().
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/dispatch.h"
#include "telemetry/rurere/core/current_date_provider.h"
#include "telemetry/rurere/core/dispatch_queue_wrapper.h"
#include "telemetry/rurere/core/options.h"
#include "telemetry/rurere/store/file_manager.h"
#include "telemetry/rurere/transport/client_report.h"
#include "telemetry/rurere/transport/envelope.h"
#include "telemetry/rurere/transport/rate_limits.h"
#include "telemetry/rurere/transport/reachability.h"
#include "telemetry/rurere/transport/request_manager.h"
#include "telemetry/rurere/transport/url_request_builder.h"

namespace rurere {

enum class RurereFlushResult : int { success = 0, timedOut = 1, alreadyFlushing = 2 };

class RurereTransport {
 public:
  virtual ~RurereTransport() = default;
  virtual void sendEnvelope(const std::shared_ptr<RurereEnvelope>& envelope) = 0;
  virtual void recordLostEvent(RurereDataCategory category, RurereDiscardReason reason) = 0;
  // Blocks the caller for at most `timeout` seconds.
  virtual RurereFlushResult flush(double timeout) = 0;
};

class RurereHttpTransport final : public RurereTransport,
                                  public RurereEnvelopeRateLimitDelegate,
                                  public RurereFileManagerDelegate,
                                  public RurereReachabilityObserver,
                                  public std::enable_shared_from_this<RurereHttpTransport> {
 public:
  struct Collaborators {
    std::shared_ptr<const RurereOptions> options;
    double cachedEnvelopeSendDelay = 0.1;
    std::shared_ptr<RurereFileManager> fileManager;
    std::shared_ptr<RurereRequestManager> requestManager;
    std::shared_ptr<RurereNSURLRequestBuilder> requestBuilder;
    std::shared_ptr<RurereRateLimits> rateLimits;
    std::shared_ptr<RurereEnvelopeRateLimit> envelopeRateLimit;
    std::shared_ptr<RurereDispatchQueueWrapper> dispatchQueueWrapper;
    std::shared_ptr<const RurereCurrentDateProvider> dateProvider;
    // Optional: connectivity coming back resumes sending.
    std::shared_ptr<RurereReachability> reachability;
  };

  // Becomes the delegate of the rate limiter and the store, starts sending
  // what earlier runs left (on the calling thread) and observes reachability.
  static std::shared_ptr<RurereHttpTransport> make(Collaborators collaborators);
  ~RurereHttpTransport() override;
  RurereHttpTransport(const RurereHttpTransport&) = delete;
  RurereHttpTransport& operator=(const RurereHttpTransport&) = delete;

  void sendEnvelope(const std::shared_ptr<RurereEnvelope>& envelope) override;
  void recordLostEvent(RurereDataCategory category, RurereDiscardReason reason) override;
  RurereFlushResult flush(double timeout) override;

  void envelopeItemDropped(RurereDataCategory category) override;
  void envelopeItemDeleted(RurereDataCategory category) override;
  // Adds the counts of a client report the store's limit deleted back to
  // the counts the next client report carries.
  void clientReportDeleted(const std::vector<RurereDiscardedEvent>& discardedEvents) override;
  void connectivityChanged(bool connected, const std::string& typeDescription) override;

  // Takes the oldest stored envelope and sends it, unless one is in flight.
  void sendAllCachedEnvelopes();

  struct Key {
    explicit Key() = default;
  };
  RurereHttpTransport(Key, Collaborators collaborators);

 private:
  void sendStoredEnvelope(const std::shared_ptr<RurereEnvelope>& envelope,
                          const std::string& envelopePath, platform::URLRequest request);
  void deleteEnvelopeAndSendNext(const std::string& envelopePath);
  void finishedSending();
  void recordLostEventFor(const RurereEnvelope::Items& items);
  // Adds `quantity` lost items of the category for the reason to the next
  // client report (at most UINT64_MAX). discardedMutex_ must be held.
  void countLostLocked(RurereDataCategory category, RurereDiscardReason reason,
                       std::uint64_t quantity);
  std::shared_ptr<RurereEnvelope> addClientReportTo(
      const std::shared_ptr<RurereEnvelope>& envelope);

  Collaborators c_;
  std::mutex mutex_;  // guards isSending_, isFlushing_; never held while calling out
  bool isSending_ = false;
  bool isFlushing_ = false;
  platform::dispatch::Group dispatchGroup_;
  std::mutex discardedMutex_;
  std::map<std::string, RurereDiscardedEvent> discardedEvents_;
};

// Hands events, sessions and feedback as envelopes to each transport in turn.
class RurereTransportAdapter final {
 public:
  RurereTransportAdapter(std::vector<std::shared_ptr<RurereTransport>> transports,
                         std::shared_ptr<const RurereOptions> options);

  void sendEvent(const RurereEvent& event, std::shared_ptr<const RurereTraceContext> traceContext,
                 const std::vector<RurereAttachment>& attachments,
                 const RurereEnvelope::Items& additionalEnvelopeItems = {});
  void sendEvent(const RurereEvent& event, const RurereSession& session,
                 std::shared_ptr<const RurereTraceContext> traceContext,
                 const std::vector<RurereAttachment>& attachments);
  void sendUserFeedback(const RurereUserFeedback& feedback);
  void sendEnvelope(const std::shared_ptr<RurereEnvelope>& envelope);
  void recordLostEvent(RurereDataCategory category, RurereDiscardReason reason);
  // Flushes each transport in turn with the same time-out.
  void flush(double timeout);
  RurereEnvelope::Items buildEnvelopeItems(const RurereEvent& event,
                                           const std::vector<RurereAttachment>& attachments);

 private:
  std::vector<std::shared_ptr<RurereTransport>> transports_;
  std::shared_ptr<const RurereOptions> options_;
};

// Builds the transports and their collaborators.
class RurereTransportFactory final {
 public:
  RurereTransportFactory() = delete;
  static std::vector<std::shared_ptr<RurereTransport>> initTransports(
      const std::shared_ptr<const RurereOptions>& options,
      const std::shared_ptr<RurereFileManager>& fileManager,
      const std::shared_ptr<const RurereCurrentDateProvider>& currentDateProvider,
      const std::shared_ptr<RurereReachability>& reachability = nullptr);
};

}  // namespace rurere
