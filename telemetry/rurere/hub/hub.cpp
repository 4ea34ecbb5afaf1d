/*
 * Joins a client, a scope and the running session, and passes captured events, errors,
 * transactions and breadcrumbs on to the client. Calls first copy the client pointer under its
 * lock and work on that copy; without a client, captures answer the empty id or do nothing. Errors
 * raise the session's error count, or are held in errorsBeforeSession_ until startSession() takes
 * them over. Client, scope, session and integrations have separate locks. flush() and close()
 * empty the metrics, then the hub's queue, then the client, all against one deadline.
 */
#include "telemetry/rurere/hub/hub.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "telemetry/rurere/client/client.h"
#include "telemetry/rurere/container/dependency_container.h"
#include "telemetry/rurere/core/date_util.h"
#include "telemetry/rurere/core/dispatch_queue_wrapper.h"
#include "telemetry/rurere/core/installation.h"
#include "telemetry/rurere/core/internal_util.h"
#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/crash/crash_wrapper.h"
#include "telemetry/rurere/performance/sampling.h"
#include "telemetry/rurere/performance/transaction.h"
#include "telemetry/rurere/performance/transaction_context.h"
#include "telemetry/rurere/scope/scope.h"
#include "telemetry/rurere/sdk/sdk.h"
#include "telemetry/rurere/session/rurere_session.h"
#include "telemetry/rurere/store/file_manager.h"
#include "telemetry/rurere/transport/serialization.h"

namespace rurere {

namespace {

// False as soon as one exception's mechanism says it was not handled.
bool eventContainsOnlyHandledErrors(const platform::ValueDictionary& event) {
  const auto* exception = event.find("exception");
  const auto* values = exception ? exception->dictionaryValue() : nullptr;
  const auto* list = values ? values->find("values") : nullptr;
  // An event without an exception list has nothing unhandled in it, so it counts as handled.
  if (!list || !list->isArray()) return true;
  for (const auto& value : *list->arrayValue()) {
    const auto* entry = value.dictionaryValue();
    const auto* mechanism = entry ? entry->find("mechanism") : nullptr;
    const auto* fields = mechanism ? mechanism->dictionaryValue() : nullptr;
    const auto* handled = fields ? fields->find("handled") : nullptr;
    // Only an explicit boolean false counts; an entry without a mechanism or without the field is
    // taken as handled.
    if (handled && handled->isBool() && handled->boolValue() == false) return false;
  }
  return true;
}

// True when an event item is at level error or above; `handled` tells
// whether its errors were all handled.
bool envelopeContainsEventWithErrorOrHigher(const RurereEnvelope& envelope, bool& handled) {
  for (const auto& item : envelope.items()) {
    if (!item || item->header()->type() != "event") continue;
    const auto json = RurereSerialization::deserializeEventEnvelopeItem(item->data());
    // An event item that cannot be decoded ends the search, and items after it are not looked at.
    if (!json || !json->isDictionary()) return false;
    const auto& event = *json->dictionaryValue();
    const auto* level = event.find("level");
    std::optional<std::string_view> name;
    // The view points into `json`, so it must not be used beyond this pass of the loop.
    if (level && level->isString()) name = *level->string();
    if (static_cast<int>(level_from_name(name)) >= static_cast<int>(RurereEventLevel::error)) {
      // Written only on the way to returning true; otherwise the caller's initial value stands.
      handled = eventContainsOnlyHandledErrors(event);
      return true;
    }
  }
  return false;
}

// Options are read once, here: without a client the metrics are built disabled, and binding
// another client later does not rebuild them.
std::shared_ptr<RurereMetricsAPI> makeMetrics(const std::shared_ptr<RurereClient>& client,
                                              std::shared_ptr<RurereDispatchQueueWrapper> queue) {
  const auto container = RurereDependencyContainer::sharedInstance();
  const auto options = client ? client->options() : nullptr;
  return std::make_shared<RurereMetricsAPI>(
      options && options->enableMetrics,
      std::make_shared<RurereMetricsClient>(std::make_shared<RurereStatsdClient>(client)),
      container->dateProvider(), std::move(queue), container->random(),
      options ? RurereBeforeEmitMetric(options->beforeEmitMetric) : RurereBeforeEmitMetric());
}

}  // namespace

// Client and scope may be null; a null queue or crash wrapper is replaced by the one from the
// shared container.
RurereHub::RurereHub(std::shared_ptr<RurereClient> client, std::shared_ptr<RurereScope> scope,
                     std::shared_ptr<RurereCrashWrapper> crashWrapper,
                     std::shared_ptr<RurereDispatchQueueWrapper> dispatchQueue)
    : scope_(std::move(scope)),
      client_(std::move(client)),
      dispatchQueue_(dispatchQueue
                         ? std::move(dispatchQueue)
                         : RurereDependencyContainer::sharedInstance()->dispatchQueueWrapper()),
      crashWrapper_(crashWrapper ? std::move(crashWrapper)
                                 : RurereDependencyContainer::sharedInstance()->crashWrapper()) {
  // Built after the queue, which it runs on.
  metrics_ = makeMetrics(client_, dispatchQueue_);
  // A hub built without a scope gets its enrichment later, when scope() creates one.
  if (scope_) enrichScope(*scope_);
}

void RurereHub::enrichScope(RurereScope& scope) {
  // The container's wrapper, not the hub's own: a test may hand the hub a
  // wrapper of its own while the system facts still come from the process.
  const auto wrapper = RurereDependencyContainer::sharedInstance()->crashWrapper();
  if (!wrapper) return;
  wrapper->enrichScope([&scope](const std::string& key, platform::ValueDictionary value) {
    scope.setContextValue(std::move(value), key);
  });
}

std::shared_ptr<RurereMetricsAPI> RurereHub::metrics() {
  // The delegate is held weakly, which needs the hub's own shared_ptr: set
  // on first use rather than in the constructor.
  std::call_once(metricsDelegateOnce_, [this] { metrics_->setDelegate(weak_from_this()); });
  return metrics_;
}

MetricTags RurereHub::getDefaultTagsForMetrics() {
  const auto options = this->options();
  MetricTags tags;
  // No tags without a client or with the option off; below, a release or environment that is not
  // set leaves its tag out.
  if (!options || !options->enableDefaultTagsForMetrics) return tags;
  if (options->releaseName) tags["release"] = *options->releaseName;
  if (options->environment) tags["environment"] = *options->environment;
  return tags;
}

std::shared_ptr<LocalMetricsAggregator> RurereHub::getLocalMetricsAggregatorWithSpan(
    const std::shared_ptr<RurereSpan>& span) {
  return span ? span->getLocalMetricsAggregator() : nullptr;
}

RurereHub::~RurereHub() = default;

// Returns a shared_ptr copy, so a caller's client lives through the call even if bindClient()
// swaps it at the same time.
std::shared_ptr<RurereClient> RurereHub::getClient() const {
  const std::lock_guard lock(clientMutex_);
  return client_;
}

void RurereHub::bindClient(std::shared_ptr<RurereClient> client) {
  const std::lock_guard lock(clientMutex_);
  client_ = std::move(client);
}

std::shared_ptr<RurereScope> RurereHub::scope() {
  // Fetched before scopeMutex_ is taken, so the client and scope locks are not nested here.
  const auto client = getClient();
  const std::lock_guard lock(scopeMutex_);
  if (!scope_) {
    // Created on first use, so this never answers null. The breadcrumb limit comes from the client
    // bound at that moment; a later client does not change it.
    scope_ = client ? std::make_shared<RurereScope>(
                          static_cast<std::int64_t>(client->options()->maxBreadcrumbs))
                    : std::make_shared<RurereScope>();
    // Runs with scopeMutex_ held, so the enrichment works on the reference it is given and does
    // not go through scope().
    enrichScope(*scope_);
  }
  return scope_;
}

std::shared_ptr<RurereSpan> RurereHub::getCurrentSpan() {
  // Unlike scope(), this does not create a missing scope; it answers null.
  const std::lock_guard lock(scopeMutex_);
  return scope_ ? scope_->span() : nullptr;
}

void RurereHub::storeCurrentSession(const RurereSession& session) {
  const auto client = getClient();
  if (client && client->fileManager()) client->fileManager()->storeCurrentSession(session);
}

void RurereHub::deleteCurrentSession() {
  const auto client = getClient();
  if (client && client->fileManager()) client->fileManager()->deleteCurrentSession();
}

void RurereHub::startSession() {
  const auto scope = this->scope();
  const auto client = getClient();
  const auto options = client ? client->options() : nullptr;
  // Leaves before the running session is touched, so a failed start neither ends nor replaces it.
  if (!options || !options->releaseName) {
    RURERE_LOG_ERROR("No option or release to start a session.");
    return;
  }
  std::shared_ptr<RurereSession> previous;
  {
    const std::lock_guard lock(sessionMutex_);
    previous = session_;
    session_ = RurereSession::initWithReleaseName(
        options->releaseName,
        RurereInstallation::idWithCacheDirectoryPath(options->cacheDirectoryPath));
    // Errors counted while no session ran move into the new one: after three such errors it starts
    // with 3 and the counter returns to 0. Without automatic session tracking the counter is left
    // as it is.
    if (errorsBeforeSession_ != 0 && options->enableAutoSessionTracking) {
      session_->setErrors(errorsBeforeSession_);
      errorsBeforeSession_ = 0;
    }
    session_->setEnvironment(options->environment);
    scope->applyToSession(*session_);
    // Stored only after errors, environment and scope data are set, so the stored copy matches the
    // session captured next.
    storeCurrentSession(*session_);
    captureSession(session_);
  }
  if (previous) {
    // The old session has already left session_, so it can be ended outside the lock; its end is
    // captured after the new session's start.
    previous->endSessionExitedWithTimestamp(detail::now());
    captureSession(previous);
  }
}

void RurereHub::endSession() {
  endSessionWithTimestamp(detail::now());
}

void RurereHub::endSessionWithTimestamp(RurereDate timestamp) {
  std::shared_ptr<RurereSession> current;
  {
    const std::lock_guard lock(sessionMutex_);
    // Taking the session out under the lock lets only one of several concurrent callers end it.
    // The early error count and the stored session are cleared even when no session was running.
    current = std::exchange(session_, nullptr);
    errorsBeforeSession_ = 0;
    deleteCurrentSession();
  }
  if (!current) {
    RURERE_LOG_DEBUG("No session to end with timestamp.");
    return;
  }
  current->endSessionExitedWithTimestamp(timestamp);
  captureSession(current);
}

void RurereHub::closeCachedSessionWithTimestamp(std::optional<RurereDate> timestamp) {
  const auto client = getClient();
  const auto session =
      client && client->fileManager() ? client->fileManager()->readCurrentSession() : nullptr;
  // Also covers a missing client or file manager, so `client` is not null further down.
  if (!session) {
    RURERE_LOG_DEBUG("No cached session to close.");
    return;
  }
  RURERE_LOG_DEBUG("A cached session was found.");
  // After a crash the cached session is neither sent nor deleted here; it stays in the store.
  if (crashWrapper_ && crashWrapper_->crashedLastLaunch()) return;
  if (timestamp) {
    RURERE_LOG_DEBUG("Closing cached session as exited.");
    session->endSessionExitedWithTimestamp(*timestamp);
  } else {
    RURERE_LOG_DEBUG(
        "No timestamp to close session was provided. Closing as abnormal. Using session's start "
        "time " +
        iso8601_string_from_date(session->started()));
    // With no known end time the session's start serves as its end, and the status is abnormal
    // instead of exited.
    session->endSessionAbnormalWithTimestamp(session->started());
  }
  // Removed from the store before sending, so a second call does not find the same session again.
  deleteCurrentSession();
  client->captureSession(session);
}

std::shared_ptr<RurereSession> RurereHub::incrementSessionErrors() {
  const std::lock_guard lock(sessionMutex_);
  if (!session_) return nullptr;
  session_->incrementErrors();
  storeCurrentSession(*session_);
  // A copy, so that later errors do not change the count in the session handed out here.
  return session_->copy();
}

void RurereHub::captureSession(const std::shared_ptr<RurereSession>& session) {
  if (!session) return;
  const auto client = getClient();
  if (!client) return;
  // The session is serialized just for the log line, so that work is done only at the debug
  // diagnostic level.
  if (client->options()->diagnosticLevel == RurereEventLevel::debug) {
    const auto data = RurereSerialization::dataWithSession(*session);
    if (data) {
      RURERE_LOG_DEBUG("Capturing session with status: " + std::string(data->begin(), data->end()));
    }
  }
  client->captureSession(session);
}

std::shared_ptr<RurereSession> RurereHub::session() const {
  const std::lock_guard lock(sessionMutex_);
  // Hands out the live session, not a copy: the hub goes on changing this same object.
  return session_;
}

std::uint64_t RurereHub::errorsBeforeSession() const {
  const std::lock_guard lock(sessionMutex_);
  return errorsBeforeSession_;
}

RurereId RurereHub::captureEvent(const std::shared_ptr<RurereEvent>& event) {
  return captureEvent(event, scope());
}

RurereId RurereHub::captureEvent(const std::shared_ptr<RurereEvent>& event,
                                 const std::shared_ptr<RurereScope>& scope,
                                 const RurereEnvelope::Items& additionalEnvelopeItems) {
  const auto client = getClient();
  if (!client) return RurereId::empty();
  return client->captureEvent(event, scope, additionalEnvelopeItems);
}

RurereId RurereHub::captureMessage(const std::string& message) {
  return captureMessage(message, scope());
}

RurereId RurereHub::captureMessage(const std::string& message,
                                   const std::shared_ptr<RurereScope>& scope) {
  const auto client = getClient();
  if (!client) return RurereId::empty();
  return client->captureMessage(message, scope);
}

RurereId RurereHub::captureError(const platform::Error& error) {
  return captureError(error, scope());
}

template <typename Capture, typename CaptureCounted>
RurereId RurereHub::captureCountingErrors(Capture capture, CaptureCounted captureCounted) {
  // Picks between two ways to capture an error. Without a session the error goes into
  // errorsBeforeSession_ and `capture` runs; with one, `captureCounted` gets a block through which
  // the client raises the session's count.
  const auto client = getClient();
  if (!client) return RurereId::empty();
  bool running = false;
  {
    // The count before a session is guarded too, so concurrent errors are
    // never lost.
    const std::lock_guard lock(sessionMutex_);
    running = session_ != nullptr;
    if (!running) ++errorsBeforeSession_;
  }
  // The capture runs after the lock is released, so sessionMutex_ is not held while the client
  // works.
  if (!running) return capture(*client);
  // Held weakly so the block does not keep the hub alive. It answers null when the hub is gone or
  // the session has ended in the meantime.
  std::weak_ptr<RurereHub> weak = weak_from_this();
  return captureCounted(*client, [weak]() -> std::shared_ptr<RurereSession> {
    const auto self = weak.lock();
    return self ? self->incrementSessionErrors() : nullptr;
  });
}

RurereId RurereHub::captureError(const platform::Error& error,
                                 const std::shared_ptr<RurereScope>& scope) {
  return captureCountingErrors(
      [&](RurereClient& client) { return client.captureError(error, scope); },
      [&](RurereClient& client, const RurereClient::SessionBlock& count) {
        return client.captureError(error, scope, count);
      });
}

RurereId RurereHub::captureException(const RurereCapturedException& exception) {
  return captureException(exception, scope());
}

RurereId RurereHub::captureException(const RurereCapturedException& exception,
                                     const std::shared_ptr<RurereScope>& scope) {
  return captureCountingErrors(
      [&](RurereClient& client) { return client.captureException(exception, scope); },
      [&](RurereClient& client, const RurereClient::SessionBlock& count) {
        return client.captureException(exception, scope, count);
      });
}

void RurereHub::captureCrashEvent(const std::shared_ptr<RurereEvent>& event) {
  captureCrashEvent(event, scope());
}

void RurereHub::captureCrashEvent(const std::shared_ptr<RurereEvent>& event,
                                  const std::shared_ptr<RurereScope>& scope) {
  if (!event) return;
  event->isCrashEvent = true;
  const auto client = getClient();
  if (!client) return;
  // A crash belongs to the session stored for it, not to the one running now, so neither session_
  // nor its error count is touched.
  const auto crashed =
      client->fileManager() ? client->fileManager()->readCrashedSession() : nullptr;
  if (crashed) {
    client->captureCrashEvent(event, crashed, scope);
    // Deleted only after the event has been captured together with the session; the file manager
    // is not null here because `crashed` came from it.
    client->fileManager()->deleteCrashedSession();
  } else {
    client->captureCrashEvent(event, scope);
  }
}

void RurereHub::captureTransaction(const std::shared_ptr<RurereTransaction>& transaction,
                                   const std::shared_ptr<RurereScope>& scope,
                                   const RurereEnvelope::Items& additionalEnvelopeItems) {
  if (!transaction) return;
  const auto client = getClient();
  if (!client) return;
  // A transaction without a trace counts as unsampled: it is reported as lost to the sample rate
  // and is not sent.
  if (!transaction->trace || transaction->trace->sampled() != RurereSampleDecision::yes) {
    client->recordLostEvent(RurereDataCategory::transaction, RurereDiscardReason::sampleRate);
    return;
  }
  // Queued work does not prolong the hub's life; if the hub is gone when the block runs, the
  // transaction is dropped. The scope is shared rather than copied, so changes made to it before
  // then show in the event.
  std::weak_ptr<RurereHub> weak = weak_from_this();
  dispatchQueue_->dispatchAsyncWithBlock([weak, transaction, scope, additionalEnvelopeItems] {
    if (const auto self = weak.lock()) {
      self->captureEvent(transaction, scope, additionalEnvelopeItems);
    }
  });
}

void RurereHub::captureTransaction(
    const std::shared_ptr<RurereTransaction>& transaction,
    const std::vector<std::shared_ptr<const RurereEnvelopeItem>>& additionalEnvelopeItems) {
  captureTransaction(transaction, scope(), additionalEnvelopeItems);
}

void RurereHub::clearScopeSpanIfCurrent(const std::shared_ptr<RurereSpan>& span) {
  const auto scope = this->scope();
  // A span bound since then is left in place.
  if (scope->span() == span) scope->setSpan(nullptr);
}

std::shared_ptr<const RurereOptions> RurereHub::options() const {
  const auto client = getClient();
  return client ? client->options() : nullptr;
}

std::optional<std::string> RurereHub::scopeUserSegment() const {
  std::shared_ptr<RurereScope> scope;
  {
    // Only the pointer is copied under the lock; the user is read after the lock is released. A
    // missing scope is not created for this.
    const std::lock_guard lock(scopeMutex_);
    scope = scope_;
  }
  const auto user = scope ? scope->userObject() : nullptr;
  return user ? user->segment() : std::nullopt;
}

std::optional<std::string> RurereHub::scopeReplayId() const {
  const std::lock_guard lock(scopeMutex_);
  return scope_ ? scope_->replayId() : std::nullopt;
}

void RurereHub::captureReplayEvent(const std::shared_ptr<RurereReplayEvent>& replayEvent,
                                   const RurereReplayRecording& replayRecording,
                                   const std::filesystem::path& video) {
  if (const auto client = getClient()) {
    client->captureReplayEvent(replayEvent, replayRecording, video, scope());
  }
}

void RurereHub::captureUserFeedback(const RurereUserFeedback& feedback) {
  if (const auto client = getClient()) client->captureUserFeedback(feedback);
}

void RurereHub::captureEnvelope(const std::shared_ptr<RurereEnvelope>& envelope) {
  const auto client = getClient();
  if (!client || !envelope) return;
  client->captureEnvelope(updateSessionState(envelope));
}

std::shared_ptr<RurereEnvelope> RurereHub::updateSessionState(
    const std::shared_ptr<RurereEnvelope>& envelope) {
  bool handled = true;
  // Envelopes without an event at error level or above pass through as the same object, and the
  // session is not touched.
  if (!envelopeContainsEventWithErrorOrHigher(*envelope, handled)) return envelope;
  std::shared_ptr<RurereSession> taken;
  {
    // incrementSessionErrors() and startSession() take sessionMutex_ again on this thread, so it
    // has to be a recursive mutex. Holding it throughout keeps other threads from changing the
    // session between the copy and the restart.
    const std::lock_guard lock(sessionMutex_);
    if (handled) {
      taken = incrementSessionErrors();
    } else if (session_) {
      taken = session_->copy();
    }
    // Without a running session there is nothing to attach, and the envelope goes out unchanged.
    if (!taken) return envelope;
    if (!handled) {
      taken->endSessionCrashedWithTimestamp(detail::now());
      // Cleared before startSession(), which would otherwise treat the crashed session as the
      // previous one and also send it as exited.
      session_ = nullptr;
      startSession();
    }
  }
  // Works on a copy of the items and builds a new envelope with the same header, leaving the
  // caller's envelope as it was.
  auto items = envelope->items();
  items.push_back(RurereEnvelopeItem::initWithSession(*taken));
  return std::make_shared<RurereEnvelope>(envelope->header(), std::move(items));
}

void RurereHub::addBreadcrumb(std::shared_ptr<RurereBreadcrumb> crumb) {
  const auto client = getClient();
  // A limit of 0 turns breadcrumbs off, so the callback below is not even asked.
  if (!client || client->options()->maxBreadcrumbs == 0) return;
  // The callback may change the breadcrumb, answer another one, or answer null to discard it.
  if (client->options()->beforeBreadcrumb) crumb = client->options()->beforeBreadcrumb(crumb);
  if (!crumb) {
    RURERE_LOG_DEBUG("Discarded Breadcrumb in `beforeBreadcrumb`");
    return;
  }
  scope()->addBreadcrumb(std::move(crumb));
}

void RurereHub::configureScope(const std::function<void(RurereScope&)>& block) {
  // Without a client the block is not run at all, and no scope is created for it.
  if (!getClient() || !block) return;
  block(*scope());
}

void RurereHub::setUser(std::shared_ptr<RurereUser> user) {
  scope()->setUser(std::move(user));
}

std::shared_ptr<RurereTracer> RurereHub::startTransactionWithName(const std::string& name,
                                                                  const std::string& operation,
                                                                  bool bindToScope) {
  return startTransactionWithContext(
      RurereTransactionContext(name, RurereTransactionNameSource::custom, operation, "manual"),
      bindToScope);
}

std::shared_ptr<RurereTracer> RurereHub::startTransactionWithContext(
    const RurereTransactionContext& context, bool bindToScope,
    const platform::ValueDictionary& customSamplingContext,
    RurereTracerConfiguration configuration) {
  const auto samplingContext = std::make_shared<RurereSamplingContext>(
      std::make_shared<const RurereTransactionContext>(context), customSamplingContext);
  const auto options = this->options();
  const auto random = RurereDependencyContainer::sharedInstance()->random();
  // Without a client there are no options to sample by, so the decision is no and carries no rate.
  const auto decision = options ? sample_trace_decision(samplingContext, *options, *random)
                                : RurereSamplerDecision(RurereSampleDecision::no, std::nullopt);
  // The decision goes into a copy; the caller's context keeps its own sampling state.
  RurereTransactionContext sampled(context, decision.decision());
  sampled.setSampleRate(decision.sampleRate());
  if (options) {
    // Takes the trace decision as input, so it has to follow it.
    configuration.profilesSamplerDecision = std::make_shared<const RurereSamplerDecision>(
        sample_profile_decision(samplingContext, decision, *options, *random));
  }
  auto tracer = RurereTracer::make(sampled, weak_from_this(), std::move(configuration));
  // Replaces whatever span the scope held. From here getCurrentSpan() answers this tracer until
  // another span is set or the scope is cleared of it.
  if (bindToScope) scope()->setSpan(tracer);
  return tracer;
}

bool RurereHub::isIntegrationInstalled(const std::type_info& type) const {
  const std::lock_guard lock(integrationsMutex_);
  for (const auto& integration : installedIntegrations_) {
    if (!integration) continue;
    const auto& installed = *integration;
    // Compares the exact dynamic type through the reference, so an integration derived from `type`
    // does not match.
    if (typeid(installed) == type) return true;
  }
  return false;
}

bool RurereHub::hasIntegration(const std::string& name) const {
  const std::lock_guard lock(integrationsMutex_);
  return installedIntegrationNames_.count(name) != 0;
}

void RurereHub::addInstalledIntegration(std::shared_ptr<RurereIntegrationProtocol> integration,
                                        const std::string& name) {
  const std::lock_guard lock(integrationsMutex_);
  // Adding the same integration twice gives two entries in the list but one in the set of names.
  installedIntegrations_.push_back(std::move(integration));
  installedIntegrationNames_.insert(name);
}

std::vector<std::shared_ptr<RurereIntegrationProtocol>> RurereHub::installedIntegrations() const {
  const std::lock_guard lock(integrationsMutex_);
  return installedIntegrations_;
}

std::set<std::string> RurereHub::installedIntegrationNames() const {
  const std::lock_guard lock(integrationsMutex_);
  return installedIntegrationNames_;
}

void RurereHub::removeAllIntegrations() {
  // Loops over a copy without holding the lock, so an integration may call the hub's integration
  // methods from its uninstall().
  for (const auto& integration : installedIntegrations()) {
    if (integration) integration->uninstall();
  }
  const std::lock_guard lock(integrationsMutex_);
  installedIntegrations_.clear();
  installedIntegrationNames_.clear();
}

std::vector<std::string> RurereHub::trimmedInstalledIntegrationNames() {
  // Reads the SDK's current hub rather than this one, and gives an empty list when there is none.
  const auto hub = RurereSDK::currentHubIfAny();
  std::vector<std::string> result;
  if (!hub) return result;
  const auto strip = [](std::string text, const std::string& part) {
    // Removes every occurrence, so "RurereFileIOTrackingIntegration" ends up as "FileIOTracking".
    // `part` must not be empty, or the loop would not end.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part)) {
      text.erase(at, part.size());
    }
    return text;
  };
  for (const auto& name : hub->installedIntegrationNames()) {
    result.push_back(strip(strip(name, "Rurere"), "Integration"));
  }
  return result;
}

namespace {

platform::dispatch::Clock::time_point deadlineAfter(double seconds) {
  // Negative timeouts become 0, and very large ones are cut to 1e6 seconds so that the conversion
  // to clock ticks cannot overflow.
  const double bounded = std::clamp(seconds, 0.0, 1e6);
  return platform::dispatch::Clock::now() +
         std::chrono::duration_cast<platform::dispatch::Clock::duration>(
             std::chrono::duration<double>(bounded));
}

double secondsUntil(platform::dispatch::Clock::time_point deadline) {
  const auto left = deadline - platform::dispatch::Clock::now();
  // A deadline already passed gives 0 instead of a negative time.
  return std::max(0.0, std::chrono::duration<double>(left).count());
}

}  // namespace

void RurereHub::flush(double timeout) {
  // One deadline is shared by all steps: with a timeout of 2 seconds, if 0.5 go by before the
  // client's turn, the client gets about 1.5.
  const auto deadline = deadlineAfter(timeout);
  // Comes first because the metrics run on the hub's queue, which is waited for next; the client
  // is last since the queued transactions end up there.
  metrics_->flush();
  if (!dispatchQueue_->waitForQueuedWork(deadline)) {
    RURERE_LOG_DEBUG("Flush timed out waiting for the hub's queue.");
  }
  if (const auto client = getClient()) client->flush(secondsUntil(deadline));
}

void RurereHub::close() {
  // Fetched once, so the time limit and the close at the end belong to the same client. Without a
  // client the deadline is now, and the queue gets no extra time.
  const auto client = getClient();
  const auto deadline = deadlineAfter(client ? client->options()->shutdownTimeInterval : 0.0);
  metrics_->close();
  if (!dispatchQueue_->waitForQueuedWork(deadline)) {
    RURERE_LOG_DEBUG("Close timed out waiting for the hub's queue.");
  }
  if (client) client->close(secondsUntil(deadline));
  RURERE_LOG_DEBUG("Closed the Hub.");
}

}  // namespace rurere
