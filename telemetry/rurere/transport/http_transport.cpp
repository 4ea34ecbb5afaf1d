/*
 * Stores incoming envelopes on disk and drains that store one request at a time, with an adapter
 * that fans events out to several transports and a factory that wires the collaborators together.
 * An accepted envelope is filtered, given a report of earlier losses, written to the store, and
 * later read back for sending. isSending_ acts as the gate of the drain: whoever sets it must
 * reach finishedSending or deleteEnvelopeAndSendNext, or nothing more is sent. A flush joins the
 * same drain and waits on dispatchGroup_ until finishedSending releases it. Loss counts live under
 * their own mutex, apart from the sending state.
 */
#include "telemetry/rurere/transport/http_transport.h"

#include <chrono>
#include <cstdint>

#include "platform/urlsession/configuration.h"
#include "platform/urlsession/url_session.h"
#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/transport/serialization.h"
#include "telemetry/rurere/transport/spotlight_transport.h"

namespace rurere {

// Takes over the collaborators and fills in a date provider when none was given. Nothing else is
// defaulted. Registration as delegate or observer is left to make(), since no shared_ptr owns the
// object yet and weak_from_this() would be empty here.
RurereHttpTransport::RurereHttpTransport(Key, Collaborators collaborators)
    : c_(std::move(collaborators)) {
  if (!c_.dateProvider) c_.dateProvider = std::make_shared<RurereCurrentDateProvider>();
}

std::shared_ptr<RurereHttpTransport> RurereHttpTransport::make(Collaborators collaborators) {
  auto transport = std::make_shared<RurereHttpTransport>(Key{}, std::move(collaborators));
  // Both delegates are set before the first send, so that items the limiter or the store discards
  // during it are counted.
  transport->c_.envelopeRateLimit->setDelegate(transport);
  transport->c_.fileManager->setDelegate(transport);
  transport->sendAllCachedEnvelopes();
  if (transport->c_.reachability) transport->c_.reachability->addObserver(transport);
  return transport;
}

RurereHttpTransport::~RurereHttpTransport() {
  // The observer is removed by raw pointer, because a shared_ptr to this object can no longer be
  // obtained during destruction.
  if (c_.reachability) c_.reachability->removeObserver(this);
}

void RurereHttpTransport::sendEnvelope(const std::shared_ptr<RurereEnvelope>& envelope) {
  const auto limited = c_.envelopeRateLimit->removeRateLimitedItems(envelope);
  if (!limited) return;
  // An envelope with nothing left is neither stored nor given a client report; the pending counts
  // wait for the next envelope that keeps an item.
  if (limited->items().empty()) {
    RURERE_LOG_DEBUG("RateLimit is active for all envelope items.");
    return;
  }
  const auto withReport = addClientReportTo(limited);
  std::weak_ptr<RurereHttpTransport> weakSelf = weak_from_this();
  // The block holds the envelope strongly but the transport weakly, so queued work does not
  // prolong the transport's life. Storing must come before sending, because sendAllCachedEnvelopes
  // takes its work from the store alone.
  c_.dispatchQueueWrapper->dispatchAsyncWithBlock([weakSelf, withReport] {
    const auto self = weakSelf.lock();
    if (!self) return;
    self->c_.fileManager->storeEnvelope(*withReport);
    self->sendAllCachedEnvelopes();
  });
}

void RurereHttpTransport::recordLostEvent(RurereDataCategory category, RurereDiscardReason reason) {
  if (!c_.options->sendClientReports) return;
  const std::lock_guard lock(discardedMutex_);
  countLostLocked(category, reason, 1);
}

// Keeps one entry per category and reason, replacing it with a new event that holds the sum. The
// room left is tested before adding, since unsigned addition would wrap: with held at UINT64_MAX -
// 2 and quantity 5, held exceeds UINT64_MAX - 5 and the sum stays at UINT64_MAX. With held 3 and
// quantity 2 it becomes 5.
void RurereHttpTransport::countLostLocked(RurereDataCategory category, RurereDiscardReason reason,
                                          std::uint64_t quantity) {
  const auto key = data_category_name(category) + ":" + discard_reason_name(reason);
  const auto it = discardedEvents_.find(key);
  const std::uint64_t held = it == discardedEvents_.end() ? 0 : it->second.quantity();
  // A count read back from disk is not trusted to leave room for the sum.
  const std::uint64_t sum = held > UINT64_MAX - quantity ? UINT64_MAX : held + quantity;
  discardedEvents_.insert_or_assign(key, RurereDiscardedEvent(reason, category, sum));
}

// Drains the loss counts into one extra item at the end of a new envelope. The envelope passed in
// keeps its own item list, which matters because the adapter hands the same object to each
// transport. With reports switched off or nothing counted, the same envelope comes back.
std::shared_ptr<RurereEnvelope> RurereHttpTransport::addClientReportTo(
    const std::shared_ptr<RurereEnvelope>& envelope) {
  if (!c_.options->sendClientReports) return envelope;
  std::vector<RurereDiscardedEvent> events;
  {
    // Copying and clearing happen under one lock, so a loss recorded by another thread lands
    // either in this report or in the next, never in both and never in neither.
    const std::lock_guard lock(discardedMutex_);
    if (discardedEvents_.empty()) return envelope;
    for (const auto& [key, event] : discardedEvents_) events.push_back(event);
    discardedEvents_.clear();
  }
  const RurereClientReport report(std::move(events));
  auto items = envelope->items();
  items.push_back(RurereEnvelopeItem::initWithClientReport(report));
  return std::make_shared<RurereEnvelope>(envelope->header(), std::move(items));
}

void RurereHttpTransport::envelopeItemDropped(RurereDataCategory category) {
  recordLostEvent(category, RurereDiscardReason::rateLimitBackoff);
}

void RurereHttpTransport::envelopeItemDeleted(RurereDataCategory category) {
  recordLostEvent(category, RurereDiscardReason::cacheOverflow);
}

void RurereHttpTransport::clientReportDeleted(
    const std::vector<RurereDiscardedEvent>& discardedEvents) {
  if (!c_.options->sendClientReports) return;
  // The lock is taken once for the whole list, and countLostLocked is called directly:
  // recordLostEvent would lock the same non-recursive mutex again, and it adds just one per call.
  const std::lock_guard lock(discardedMutex_);
  for (const auto& event : discardedEvents) {
    countLostLocked(event.category(), event.reason(), event.quantity());
  }
}

void RurereHttpTransport::connectivityChanged(bool connected, const std::string&) {
  if (connected) {
    RURERE_LOG_DEBUG("Internet connection is back.");
    sendAllCachedEnvelopes();
  } else {
    RURERE_LOG_DEBUG("Lost internet connection.");
  }
}

// Performs one step of the drain. Envelopes that cannot be decoded or have no items left after
// filtering are deleted, so that they do not stay the oldest and block those behind them. Paths
// that keep the file clear its in-flight mark instead, making it available to a later attempt.
void RurereHttpTransport::sendAllCachedEnvelopes() {
  RURERE_LOG_DEBUG("sendAllCachedEnvelopes start.");
  {
    // The test and the setting of isSending_ share one lock, so two threads cannot both start a
    // send. A caller turned away because a send is running loses nothing, since that send goes on
    // to the next stored envelope.
    const std::lock_guard lock(mutex_);
    if (isSending_ || !c_.requestManager->isReady()) {
      RURERE_LOG_DEBUG("Already sending.");
      return;
    }
    isSending_ = true;
  }
  const auto file = c_.fileManager->takeOldestEnvelopeForSending();
  if (!file) {
    RURERE_LOG_DEBUG("No envelopes left to send.");
    // An empty store ends the drain, and this is where a waiting flush is normally released.
    finishedSending();
    return;
  }
  const auto envelope = RurereSerialization::envelopeWithData(file->contents());
  if (!envelope) {
    deleteEnvelopeAndSendNext(file->path());
    return;
  }
  // Limits are applied a second time because they may have changed while the envelope lay in the
  // store, for instance through the answer to the previous request.
  const auto limited = c_.envelopeRateLimit->removeRateLimitedItems(envelope);
  if (!limited || limited->items().empty()) {
    deleteEnvelopeAndSendNext(file->path());
    return;
  }
  const auto dsn = c_.options->parsedDsn();
  if (!dsn) {
    // Nowhere to send to; the envelope stays for a configured run.
    c_.fileManager->setEnvelopeInFlight(file->path(), false);
    finishedSending();
    return;
  }
  // The sending time is set just before the request is built, so it reflects this attempt and not
  // the time of capture or storage.
  limited->header()->sentAt = c_.dateProvider->date();
  std::optional<platform::Error> error;
  auto request = c_.requestBuilder->createEnvelopeRequest(*limited, *dsn, &error);
  // A request that cannot be built is treated as a final loss: the items are counted and the file
  // goes, then the drain moves on.
  if (error) {
    recordLostEventFor(limited->items());
    deleteEnvelopeAndSendNext(file->path());
    return;
  }
  sendStoredEnvelope(limited, file->path(), std::move(request));
}

// Hands the request over and leaves isSending_ set until the completion runs. The completion keeps
// the envelope and its path alive by value, because both are needed after the caller has returned.
void RurereHttpTransport::sendStoredEnvelope(const std::shared_ptr<RurereEnvelope>& envelope,
                                             const std::string& envelopePath,
                                             platform::URLRequest request) {
  std::weak_ptr<RurereHttpTransport> weakSelf = weak_from_this();
  c_.requestManager->addRequest(
      std::move(request),
      [weakSelf, envelope, envelopePath](std::shared_ptr<const platform::HTTPURLResponse> response,
                                         std::optional<platform::Error> error) {
        const auto self = weakSelf.lock();
        if (!self) {
          RURERE_LOG_DEBUG("WeakSelf is nil. Not doing anything.");
          return;
        }
        // An error that comes with a 429 response is not counted here.
        if (error && (!response || response->statusCode() != 429)) {
          self->recordLostEventFor(envelope->items());
        }
        if (response) {
          // The limits are updated before the next send is scheduled, so the next envelope is
          // already filtered by what this response said.
          self->c_.rateLimits->update(*response);
          self->deleteEnvelopeAndSendNext(envelopePath);
        } else {
          RURERE_LOG_DEBUG("No internet connection.");
          // Without a response the drain stops here. Going straight on would pick the same oldest
          // envelope again and repeat the request in a loop while offline.
          self->c_.fileManager->setEnvelopeInFlight(envelopePath, false);
          self->finishedSending();
        }
      });
}

void RurereHttpTransport::recordLostEventFor(const RurereEnvelope::Items& items) {
  for (const auto& item : items) {
    // A client report carries counts of losses and is not itself counted as a lost item.
    if (item->header()->type() == "client_report") continue;
    recordLostEvent(data_category_for_item_type(item->header()->type()),
                    RurereDiscardReason::networkError);
  }
}

// Ends one step and schedules the next. isFlushing_ is left alone, so a flush keeps waiting across
// the delay until a later step calls finishedSending.
void RurereHttpTransport::deleteEnvelopeAndSendNext(const std::string& envelopePath) {
  RURERE_LOG_DEBUG("Deleting envelope and sending next.");
  // The file is removed before its in-flight mark is cleared; in the other order the store could
  // offer it for sending once more.
  c_.fileManager->removeFileAtPath(envelopePath);
  c_.fileManager->setEnvelopeInFlight(envelopePath, false);
  {
    const std::lock_guard lock(mutex_);
    // Must be cleared before the follow-up runs, which would otherwise be turned away at the gate.
    // A new envelope may start the next send during the delay; the follow-up then finds the flag
    // set and returns.
    isSending_ = false;
  }
  std::weak_ptr<RurereHttpTransport> weakSelf = weak_from_this();
  c_.dispatchQueueWrapper->dispatchAfter(c_.cachedEnvelopeSendDelay, [weakSelf] {
    if (const auto self = weakSelf.lock()) self->sendAllCachedEnvelopes();
  });
}

void RurereHttpTransport::finishedSending() {
  RURERE_LOG_DEBUG("Finished sending.");
  const std::lock_guard lock(mutex_);
  isSending_ = false;
  // The group is left only while isFlushing_ is set, and the flag is cleared under the same lock.
  // This pairs each enter in flush with a single leave, whether the drain or the timed-out flush
  // gets there first.
  if (isFlushing_) {
    RURERE_LOG_DEBUG("Stop flushing.");
    isFlushing_ = false;
    dispatchGroup_.leave();
  }
}

// Starts a drain and waits for it to end. Success means that the queued work ran and the drain
// finished in time, not that the store is empty: a drain stopped by a missing connection also
// releases the wait.
RurereFlushResult RurereHttpTransport::flush(double timeout) {
  // One deadline covers both waits below. With a timeout of 2 seconds, a queue wait of 0.5 leaves
  // 1.5 for the group. A negative timeout counts as zero.
  const auto deadline =
      platform::dispatch::Clock::now() +
      std::chrono::nanoseconds(static_cast<std::int64_t>(std::max(0.0, timeout) * 1e9));
  {
    const std::lock_guard lock(mutex_);
    if (isFlushing_) {
      RURERE_LOG_DEBUG("Already flushing.");
      return RurereFlushResult::alreadyFlushing;
    }
    RURERE_LOG_DEBUG("Start flushing.");
    isFlushing_ = true;
    dispatchGroup_.enter();
  }
  std::weak_ptr<RurereHttpTransport> weakSelf = weak_from_this();
  c_.dispatchQueueWrapper->dispatchAsyncWithBlock([weakSelf] {
    if (const auto self = weakSelf.lock()) self->sendAllCachedEnvelopes();
  });
  // Envelopes handed in before the flush may still wait on the transport
  // queue to be stored. A send that started before the flush can end first
  // and release the wait below; without this the flush (and a close) would
  // return with them not yet on disk, and the store's limit not yet applied.
  const bool stored = c_.dispatchQueueWrapper->waitForQueuedWork(deadline);
  // mutex_ is not held during the wait, because finishedSending needs it to leave the group. The
  // remaining time is clamped at zero in case the queue wait used it all.
  const bool finished =
      dispatchGroup_.waitFor(std::max(platform::dispatch::Clock::duration::zero(),
                                      deadline - platform::dispatch::Clock::now())) &&
      stored;
  {
    const std::lock_guard lock(mutex_);
    // A flush that timed out leaves the group itself, so that the group is
    // balanced and a later flush can finish.
    if (isFlushing_) {
      isFlushing_ = false;
      dispatchGroup_.leave();
    }
  }
  if (!finished) {
    RURERE_LOG_DEBUG("Flushing timed out.");
    return RurereFlushResult::timedOut;
  }
  RURERE_LOG_DEBUG("Finished flushing.");
  return RurereFlushResult::success;
}

// MARK: adapter

RurereTransportAdapter::RurereTransportAdapter(
    std::vector<std::shared_ptr<RurereTransport>> transports,
    std::shared_ptr<const RurereOptions> options)
    : transports_(std::move(transports)), options_(std::move(options)) {}

// Puts the event first, then the attachments in their given order. An attachment for which no item
// is made, given the configured maximum size, is left out without holding back the event.
RurereEnvelope::Items RurereTransportAdapter::buildEnvelopeItems(
    const RurereEvent& event, const std::vector<RurereAttachment>& attachments) {
  RurereEnvelope::Items items;
  items.push_back(RurereEnvelopeItem::initWithEvent(event));
  for (const auto& attachment : attachments) {
    if (auto item =
            RurereEnvelopeItem::initWithAttachment(attachment, options_->maxAttachmentSize)) {
      items.push_back(std::move(item));
    }
  }
  return items;
}

void RurereTransportAdapter::sendEvent(const RurereEvent& event,
                                       std::shared_ptr<const RurereTraceContext> traceContext,
                                       const std::vector<RurereAttachment>& attachments,
                                       const RurereEnvelope::Items& additionalEnvelopeItems) {
  auto items = buildEnvelopeItems(event, attachments);
  items.insert(items.end(), additionalEnvelopeItems.begin(), additionalEnvelopeItems.end());
  sendEnvelope(std::make_shared<RurereEnvelope>(
      RurereEnvelopeHeader::initWithId(event.eventId, std::move(traceContext)), std::move(items)));
}

void RurereTransportAdapter::sendEvent(const RurereEvent& event, const RurereSession& session,
                                       std::shared_ptr<const RurereTraceContext> traceContext,
                                       const std::vector<RurereAttachment>& attachments) {
  auto items = buildEnvelopeItems(event, attachments);
  items.push_back(RurereEnvelopeItem::initWithSession(session));
  sendEnvelope(std::make_shared<RurereEnvelope>(
      RurereEnvelopeHeader::initWithId(event.eventId, std::move(traceContext)), std::move(items)));
}

void RurereTransportAdapter::sendUserFeedback(const RurereUserFeedback& feedback) {
  sendEnvelope(
      std::make_shared<RurereEnvelope>(RurereEnvelopeHeader::initWithId(feedback.eventId),
                                       RurereEnvelopeItem::initWithUserFeedback(feedback)));
}

void RurereTransportAdapter::sendEnvelope(const std::shared_ptr<RurereEnvelope>& envelope) {
  for (const auto& transport : transports_) transport->sendEnvelope(envelope);
}

void RurereTransportAdapter::recordLostEvent(RurereDataCategory category,
                                             RurereDiscardReason reason) {
  for (const auto& transport : transports_) transport->recordLostEvent(category, reason);
}

// The waits add up, since transports are flushed one after another: two transports and a timeout
// of 5 can block for about 10 seconds. The individual results are discarded.
void RurereTransportAdapter::flush(double timeout) {
  for (const auto& transport : transports_) transport->flush(timeout);
}

// MARK: factory

std::vector<std::shared_ptr<RurereTransport>> RurereTransportFactory::initTransports(
    const std::shared_ptr<const RurereOptions>& options,
    const std::shared_ptr<RurereFileManager>& fileManager,
    const std::shared_ptr<const RurereCurrentDateProvider>& currentDateProvider,
    const std::shared_ptr<RurereReachability>& reachability) {
  // A session supplied in the options takes precedence. Otherwise an ephemeral one is made, with
  // the delegate from the options if it is still alive.
  auto session = options->urlSession;
  if (!session) {
    session = platform::URLSession::make(platform::URLSessionConfiguration::ephemeral(),
                                         options->urlSessionDelegate().lock());
  }
  // This one object goes both to the transport, which updates it from responses, and to the
  // envelope filter, which reads it. With separate instances, limits announced by the service
  // would not reach the filter.
  auto rateLimits = std::make_shared<RurereDefaultRateLimits>(
      RurereRetryAfterHeaderParser(RurereHttpDateParser{}, currentDateProvider),
      RurereRateLimitParser(currentDateProvider), currentDateProvider);
  RurereHttpTransport::Collaborators collaborators;
  collaborators.options = options;
  collaborators.cachedEnvelopeSendDelay = 0.1;
  collaborators.fileManager = fileManager;
  collaborators.requestManager = std::make_shared<RurereQueueableRequestManager>(session);
  collaborators.requestBuilder = std::make_shared<RurereNSURLRequestBuilder>();
  collaborators.rateLimits = rateLimits;
  collaborators.envelopeRateLimit = std::make_shared<RurereEnvelopeRateLimit>(rateLimits);
  // The queue has to be serial: blocks then run in the order they were queued, so the send that
  // flush queues comes after the storing of envelopes handed in earlier.
  collaborators.dispatchQueueWrapper = std::make_shared<RurereDispatchQueueWrapper>(
      "rurere-http-transport", platform::dispatch::QueueKind::serial);
  collaborators.dateProvider = currentDateProvider;
  collaborators.reachability = reachability;
  // The local debugging mirror shares the request queue and builder.
  std::shared_ptr<RurereTransport> mirror;
  // The mirror is built before the collaborators are moved into make() below, as it copies three
  // of their pointers.
  if (options->enableSpotlight()) {
    mirror = std::make_shared<RurereSpotlightTransport>(options, collaborators.requestManager,
                                                        collaborators.requestBuilder,
                                                        collaborators.dispatchQueueWrapper);
  }
  std::vector<std::shared_ptr<RurereTransport>> transports{
      RurereHttpTransport::make(std::move(collaborators))};
  if (mirror) transports.push_back(std::move(mirror));
  return transports;
}

}  // namespace rurere
