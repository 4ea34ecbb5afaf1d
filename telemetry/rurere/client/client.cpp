/*
 * Turns messages, errors, exceptions, crashes, sessions, replays and feedback into what the
 * transports send. Event captures funnel into prepareEvent, which drops or completes the event:
 * sampling, release and SDK data, threads, scope, processors, then the beforeSend hook. A null
 * result ends the capture with the empty ID; otherwise a trace context is chosen and the transport
 * adapter gets the event, with a session if there is one. Sessions and replays go out as envelopes
 * instead. Closing clears the enabled flag that the capture paths check, then flushes.
 */
#include "telemetry/rurere/client/client.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/runtime/no_destructor.h"
#include "platform/system/bundle.h"
#include "platform/system/languages.h"
#include "platform/system/locale_names.h"
#include "telemetry/rurere/container/dependency_container.h"
#include "telemetry/rurere/core/exception.h"
#include "telemetry/rurere/core/installation.h"
#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/core/mechanism.h"
#include "telemetry/rurere/core/message.h"
#include "telemetry/rurere/core/replay_event.h"
#include "telemetry/rurere/core/sanitize.h"
#include "telemetry/rurere/core/sdk_info.h"
#include "telemetry/rurere/core/user.h"
#include "telemetry/rurere/device/extra_context_provider.h"
#include "telemetry/rurere/device/rurere_locale.h"
#include "telemetry/rurere/hub/hub.h"
#include "telemetry/rurere/performance/tracer.h"
#include "telemetry/rurere/performance/transaction.h"
#include "telemetry/rurere/scope/scope.h"
#include "telemetry/rurere/sdk/sdk.h"
#include "telemetry/rurere/session/rurere_session.h"
#include "telemetry/rurere/store/file_manager.h"
#include "telemetry/rurere/threads/debug_image_provider.h"
#include "telemetry/rurere/threads/thread_inspector.h"
#include "telemetry/rurere/transport/replay_recording.h"

namespace rurere {

namespace {

bool isTransaction(const RurereEvent& event) {
  return event.type == "transaction";
}
bool isReplay(const RurereEvent& event) {
  return event.type == "replay_video";
}

// A crash event whose only exception is a watchdog termination.
bool isWatchdogTermination(const RurereEvent& event, bool isCrashEvent) {
  if (!isCrashEvent || !event.exceptions || event.exceptions->size() != 1) return false;
  const auto& mechanism = event.exceptions->front()->mechanism;
  return mechanism && mechanism->type == "watchdog_termination";
}

// Changes one entry of a non-empty event context through the block.
void modifyContext(RurereEvent& event, const std::string& key,
                   const std::function<void(platform::ValueDictionary&)>& block) {
  // An event without context stays without one, so nothing applied through here can create a
  // context on its own.
  if (!event.context || event.context->empty()) return;
  auto context = *event.context;
  platform::ValueDictionary entry;
  // A missing entry, or one that isn't a dictionary, starts out empty, so the key exists
  // afterwards even if the block only erases.
  if (const auto* existing = context.find(key); existing && existing->dictionaryValue()) {
    entry = *existing->dictionaryValue();
  }
  block(entry);
  context[key] = std::move(entry);
  event.context = std::move(context);
}

// The sanitized user info under "user info" of a fresh event's context.
void setUserInfo(const platform::ValueDictionary& userInfo, RurereEvent& event) {
  if (userInfo.empty()) return;
  // Replaces the whole context, which is why this is only for events that were just built.
  event.context =
      platform::ValueDictionary{{"user info", platform::Value(sanitize_dictionary(userInfo))}};
}

platform::ValueDictionary userInfoOf(const platform::Error& error) {
  const auto info = error.userInfo();
  return info.dictionaryValue() ? *info.dictionaryValue() : platform::ValueDictionary{};
}

// The local time zone's name: TZ when it names a zone, else the zone that
// /etc/localtime links to; "UTC" when neither tells.
std::string localTimeZoneName() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    std::string name(tz);
    // POSIX allows a leading colon in TZ, so ":Europe/Paris" gives "Europe/Paris". A lone colon
    // leaves nothing and falls through to the link.
    if (name.front() == ':') name.erase(0, 1);
    if (!name.empty()) return name;
  }
  std::error_code error;
  const auto target = std::filesystem::read_symlink("/etc/localtime", error).string();
  if (const auto at = target.find("zoneinfo/"); !error && at != std::string::npos) {
    // Skips the 9 characters of "zoneinfo/": "/usr/share/zoneinfo/Asia/Tokyo" gives "Asia/Tokyo".
    return target.substr(at + 9);
  }
  return "UTC";
}

// The user's locale, clock format, calendar and time zone under "culture".
void applyCultureContext(RurereEvent& event) {
  modifyContext(event, "culture", [](platform::ValueDictionary& culture) {
    const auto locale = platform::system::currentLocaleIdentifier();
    culture["calendar"] = platform::system::localeCalendarName(locale);
    culture["display_name"] = platform::system::localeDisplayName(locale);
    culture["locale"] = locale;
    culture["is_24_hour_format"] = RurereLocale::timeIs24HourFormat();
    culture["timezone"] = localTimeZoneName();
  });
}

}  // namespace

RurereGlobalEventProcessor& RurereGlobalEventProcessor::shared() {
  // Never destroyed: events are still captured on other threads while the
  // program exits.
  static platform::NoDestructor<RurereGlobalEventProcessor> instance;
  return instance.get();
}

void RurereGlobalEventProcessor::addEventProcessor(Processor processor) {
  const std::lock_guard lock(mutex_);
  processors_.push_back(std::move(processor));
}

void RurereGlobalEventProcessor::removeAllProcessors() {
  const std::lock_guard lock(mutex_);
  processors_.clear();
}

// Returns a copy, so the caller runs the processors without holding the mutex. A processor can
// then add or remove processors without a deadlock, and the change shows from the next copy on.
std::vector<RurereGlobalEventProcessor::Processor> RurereGlobalEventProcessor::processors() const {
  const std::lock_guard lock(mutex_);
  return processors_;
}

// Without a working file manager there is no client, and the caller gets null. The transports and
// the adapter take the options first; the move into the client has to be the last use.
std::shared_ptr<RurereClient> RurereClient::initWithOptions(
    std::shared_ptr<RurereOptions> options) {
  const auto container = RurereDependencyContainer::sharedInstance();
  std::optional<platform::Error> error;
  auto fileManager = RurereFileManager::initWithOptions(
      *options, std::make_shared<RurereDispatchQueueWrapper>(), container->dateProvider(), &error);
  if (!fileManager || error) {
    RURERE_LOG_ERROR("Cannot init filesystem.");
    return nullptr;
  }
  auto transports =
      RurereTransportFactory::initTransports(options, fileManager, container->dateProvider());
  auto adapter = std::make_shared<RurereTransportAdapter>(std::move(transports), options);
  return std::make_shared<RurereClient>(std::move(options), std::move(adapter),
                                        std::move(fileManager), true, container->random());
}

// options must not be null, as it is dereferenced here. A null random source falls back to a new
// RurereRandom, and the file manager may be null: the cleanup here, storeEnvelope and flush each
// check for it.
RurereClient::RurereClient(std::shared_ptr<RurereOptions> options,
                           std::shared_ptr<RurereTransportAdapter> transportAdapter,
                           std::shared_ptr<RurereFileManager> fileManager,
                           bool deleteOldEnvelopeItems,
                           std::shared_ptr<RurereRandomProtocol> random)
    : options_(std::move(options)),
      transportAdapter_(std::move(transportAdapter)),
      fileManager_(std::move(fileManager)),
      random_(random ? std::move(random) : std::make_shared<RurereRandom>()),
      threadInspector_(std::make_shared<RurereThreadInspector>(*options_)) {
  if (deleteOldEnvelopeItems && fileManager_) fileManager_->deleteOldEnvelopeItems();
}

// Messages go out at info level and get threads only if the options ask for stack traces.
RurereId RurereClient::captureMessage(const std::string& message,
                                      const std::shared_ptr<RurereScope>& scope) {
  auto event = std::make_shared<RurereEvent>(RurereEventLevel::info);
  event->message = std::make_shared<RurereMessage>(message);
  return sendEvent(event, scope, false, false, {});
}

// Makes one exception for the error and one for each underlying error, walking the chain inward
// and then adding them in reverse. For an error A caused by B the list is B, A, so the outermost
// error comes last.
std::shared_ptr<RurereEvent> RurereClient::buildErrorEvent(const platform::Error& error) {
  auto event = std::make_shared<RurereEvent>(error);
  std::vector<platform::Error> chain{error};
  // The cap of 64 errors ends the walk even if the chain loops back on itself.
  for (auto next = error.underlyingError(); next && chain.size() < 64;
       next = next->underlyingError()) {
    chain.push_back(*next);
  }
  std::vector<std::shared_ptr<RurereException>> exceptions;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const auto code = it->code().value_or(0);
    const auto userInfo = userInfoOf(*it);
    // Code 5 gives "Code: 5", or "Disk full (Code: 5)" when the user info holds that debug text.
    std::string value = "Code: " + std::to_string(code);
    if (const auto* debug = userInfo.find(std::string_view("NSDebugDescription"));
        debug && debug->isString()) {
      value = *debug->string() + " (Code: " + std::to_string(code) + ")";
    }
    auto exception = std::make_shared<RurereException>(value, it->domain().value_or(""));
    auto mechanism = std::make_shared<RurereMechanism>("NSError");
    mechanism->meta = std::make_shared<RurereMechanismMeta>();
    mechanism->meta->error = std::make_shared<RurereNSError>(it->domain().value_or(""), code);
    mechanism->desc = it->description();
    mechanism->data = sanitize_dictionary(userInfo);
    exception->mechanism = std::move(mechanism);
    exceptions.push_back(std::move(exception));
  }
  event->exceptions = std::move(exceptions);
  // Only the outermost error's user info goes into the context; inner errors have theirs in their
  // mechanism data.
  setUserInfo(userInfoOf(error), *event);
  return event;
}

std::shared_ptr<RurereEvent> RurereClient::buildExceptionEvent(
    const RurereCapturedException& exception) {
  auto event = std::make_shared<RurereEvent>(RurereEventLevel::error);
  event->exceptions = std::vector<std::shared_ptr<RurereException>>{
      std::make_shared<RurereException>(exception.reason, exception.name)};
  setUserInfo(exception.userInfo, *event);
  return event;
}

RurereId RurereClient::captureException(const RurereCapturedException& exception,
                                        const std::shared_ptr<RurereScope>& scope) {
  return sendEvent(buildExceptionEvent(exception), scope, true, false, {});
}

RurereId RurereClient::captureException(const RurereCapturedException& exception,
                                        const std::shared_ptr<RurereScope>& scope,
                                        const SessionBlock& incrementSessionErrors) {
  return captureWithSession(buildExceptionEvent(exception), scope, incrementSessionErrors);
}

// Prepares the event before asking for the session, so that an event dropped by sampling, a
// processor or beforeSend doesn't count as a session error. Without a block the session is null
// and the event is sent alone.
RurereId RurereClient::captureWithSession(const std::shared_ptr<RurereEvent>& event,
                                          const std::shared_ptr<RurereScope>& scope,
                                          const SessionBlock& incrementSessionErrors) {
  const auto prepared = prepareEvent(event, scope, true, false);
  if (!prepared) return RurereId::empty();
  const auto session = incrementSessionErrors ? incrementSessionErrors() : nullptr;
  return sendEvent(prepared, session, scope);
}

RurereId RurereClient::captureError(const platform::Error& error,
                                    const std::shared_ptr<RurereScope>& scope) {
  return sendEvent(buildErrorEvent(error), scope, true, false, {});
}

RurereId RurereClient::captureError(const platform::Error& error,
                                    const std::shared_ptr<RurereScope>& scope,
                                    const SessionBlock& incrementSessionErrors) {
  return captureWithSession(buildErrorEvent(error), scope, incrementSessionErrors);
}

RurereId RurereClient::captureEvent(const std::shared_ptr<RurereEvent>& event,
                                    const std::shared_ptr<RurereScope>& scope,
                                    const RurereEnvelope::Items& additionalEnvelopeItems) {
  return sendEvent(event, scope, false, false, additionalEnvelopeItems);
}

// The crash flag makes prepareEvent leave out the current threads and current device values.
RurereId RurereClient::captureCrashEvent(const std::shared_ptr<RurereEvent>& event,
                                         const std::shared_ptr<RurereScope>& scope) {
  return sendEvent(event, scope, false, true, {});
}

// A dropped event takes its session with it: nothing is sent.
RurereId RurereClient::captureCrashEvent(const std::shared_ptr<RurereEvent>& event,
                                         const std::shared_ptr<RurereSession>& session,
                                         const std::shared_ptr<RurereScope>& scope) {
  const auto prepared = prepareEvent(event, scope, false, true);
  if (!prepared) return RurereId::empty();
  return sendEvent(prepared, session, scope);
}

// The common path for captures without a session. The trace context and the returned ID come from
// the prepared event, since a processor may have put another object in place of the one passed in.
RurereId RurereClient::sendEvent(const std::shared_ptr<RurereEvent>& event,
                                 const std::shared_ptr<RurereScope>& scope,
                                 bool alwaysAttachStacktrace, bool isCrashEvent,
                                 const RurereEnvelope::Items& additionalEnvelopeItems) {
  const auto prepared = prepareEvent(event, scope, alwaysAttachStacktrace, isCrashEvent);
  if (!prepared) return RurereId::empty();
  const auto trace = traceContext(*prepared, scope);
  const auto attachments = scope ? scope->attachments() : std::vector<RurereAttachment>{};
  transportAdapter_->sendEvent(*prepared, trace, attachments, additionalEnvelopeItems);
  return prepared->eventId;
}

// Expects an event that prepareEvent has returned; a raw one would skip sampling and the hooks.
// The session is sent only with a non-empty release name, while the event goes out either way.
RurereId RurereClient::sendEvent(const std::shared_ptr<RurereEvent>& prepared,
                                 const std::shared_ptr<RurereSession>& session,
                                 const std::shared_ptr<RurereScope>& scope) {
  const auto attachments = scope ? scope->attachments() : std::vector<RurereAttachment>{};
  const auto trace = traceContext(*prepared, scope);
  if (session && session->releaseName() && !session->releaseName()->empty()) {
    transportAdapter_->sendEvent(*prepared, *session, trace, attachments);
  } else {
    RURERE_LOG_DEBUG("Session has no release name. Won't send it.");
    transportAdapter_->sendEvent(*prepared, trace, attachments);
  }
  return prepared->eventId;
}

// A transaction uses its own tracer, and another event the tracer behind the scope's span. Without
// a tracer, only an event with an error or exceptions gets a context, built from the scope's
// propagation trace ID; a plain message with no span therefore has none.
std::shared_ptr<const RurereTraceContext> RurereClient::traceContext(
    const RurereEvent& event, const std::shared_ptr<RurereScope>& scope) {
  std::shared_ptr<RurereSpan> span;
  if (const auto* transaction = dynamic_cast<const RurereTransaction*>(&event)) {
    span = transaction->trace;
  } else if (scope) {
    span = scope->span();
  }
  const auto user = scope ? scope->userObject() : nullptr;
  const auto segment = user ? user->segment() : std::nullopt;
  if (const auto tracer = RurereTracer::getTracer(span)) {
    return RurereTraceContext::initWithTracer(*tracer, scope, *options_);
  }
  const bool hasExceptions = event.exceptions && !event.exceptions->empty();
  if (!event.error && !hasExceptions) return nullptr;
  const auto traceId = scope ? scope->propagationContext().traceId : RurereId();
  return RurereTraceContext::initWithTraceId(traceId, *options_, segment);
}

// True means the event is to be dropped. With a rate of 0.25, a draw of 0.7 is dropped and 0.1 is
// kept; with no rate set, nothing is dropped.
bool RurereClient::isSampled(const std::optional<double>& rate) {
  if (!rate) return false;
  return random_->nextNumber() > *rate;
}

void RurereClient::recordLost(const RurereEvent& event, RurereDiscardReason reason) {
  recordLostEvent(
      isTransaction(event) ? RurereDataCategory::transaction : RurereDataCategory::error, reason);
}

// Leaves an event that already names its SDK alone. A list of integrations in the event's extra
// data wins over those installed now, so an event that brings its own list keeps it.
void RurereClient::setSdk(RurereEvent& event) const {
  if (event.sdk) return;
  platform::Value::Array integrations;
  bool fromExtra = false;
  if (event.extra) {
    const auto* found = event.extra->find("__rurere_sdk_integrations");
    if (found && found->isArray()) {
      integrations = *found->arrayValue();
      fromExtra = true;
    }
  }
  if (!fromExtra) {
    for (const auto& name : RurereHub::trimmedInstalledIntegrationNames()) {
      integrations.emplace_back(name);
    }
  }
  platform::Value::Array features;
  for (const auto& feature :
       RurereEnabledFeaturesBuilder::getEnabledFeaturesWithOptions(*options_)) {
    features.emplace_back(feature);
  }
  event.sdk = platform::ValueDictionary{{"name", RurereMeta::sdkName()},
                                        {"version", RurereMeta::versionString()},
                                        {"integrations", std::move(integrations)},
                                        {"features", std::move(features)}};
}

// Completes the event in place and returns the one to send, which may be another object, or null
// if it was dropped. The caller's event may be changed even when a later step drops it. Order
// matters: sampling comes early to spare work on events that won't be sent, and beforeSend sees
// the event after the scope and the processors have had their turn.
std::shared_ptr<RurereEvent> RurereClient::prepareEvent(const std::shared_ptr<RurereEvent>& event,
                                                        const std::shared_ptr<RurereScope>& scope,
                                                        bool alwaysAttachStacktrace,
                                                        bool isCrashEvent) {
  if (!event) return nullptr;
  if (isDisabled()) {
    logDisabledMessage();
    return nullptr;
  }
  const bool transaction = isTransaction(*event);
  const bool replay = isReplay(*event);
  // This rate doesn't apply to transactions and replays, but it does to crash events.
  if (!transaction && !replay && isSampled(options_->sampleRate())) {
    RURERE_LOG_DEBUG("Event got sampled, will not send the event");
    recordLostEvent(RurereDataCategory::error, RurereDiscardReason::sampleRate);
    return nullptr;
  }
  // The event's own release wins over the configured one. For dist it is the other way round: the
  // build number only fills a gap, and a configured dist replaces whatever is there.
  if (!event->releaseName && options_->releaseName) event->releaseName = options_->releaseName;
  if (!event->dist) {
    // The build number the app declared, or this build's version by default.
    auto buildNumber = platform::system::mainBundle().buildNumber;
    if (!buildNumber.empty()) event->dist = std::move(buildNumber);
  }
  if (options_->dist) event->dist = options_->dist;
  setSdk(*event);
  if (!transaction && !replay) attachThreadsAndImages(*event, alwaysAttachStacktrace, isCrashEvent);

  auto result =
      scope ? scope->applyToEvent(event, static_cast<std::int64_t>(options_->maxBreadcrumbs))
            : event;
  // Must follow applyToEvent, which may have added the scope's breadcrumbs.
  if (replay) result->breadcrumbs.reset();
  applyExtraDeviceContext(*result, isCrashEvent);
  if (!result->environment) result->environment = options_->environment;
  if (!result->user) {
    result->user = std::make_shared<RurereUser>(
        RurereInstallation::idWithCacheDirectoryPath(options_->cacheDirectoryPath));
  }
  if (options_->sendDefaultPii && !result->user->ipAddress()) {
    result->user->setIpAddress("{{auto}}");
  }

  for (const auto& processor : RurereGlobalEventProcessor::shared().processors()) {
    // Each processor gets the result of the one before it, and the first null stops the chain. The
    // loss is recorded from the original event, because result is null by then.
    result = processor(result);
    if (!result) {
      RURERE_LOG_DEBUG(
          "RurereScope callEventProcessors: An event processor decided to remove this event.");
      recordLost(*event, RurereDiscardReason::eventProcessor);
      return nullptr;
    }
  }
  // The hook has the last word on content: nothing is added here afterwards. It runs for
  // transactions and replays too.
  if (options_->beforeSend) {
    result = options_->beforeSend(result);
    if (!result) {
      recordLost(*event, RurereDiscardReason::beforeSend);
      return nullptr;
    }
  }
  // Reached only by a crash event that survived the steps above. The flag is set before the
  // callback runs, so a crash event captured from inside it doesn't call it again.
  if (isCrashEvent && options_->onCrashedLastRun && !RurereSDK::crashedLastRunCalled()) {
    RurereSDK::setCrashedLastRunCalled(true);
    options_->onCrashedLastRun(result);
  }
  return result;
}

// Threads and images the event already has are kept. Crash events are left out because the threads
// running now aren't the ones that crashed. Images are looked up for the event's threads, so the
// threads have to be filled in first.
void RurereClient::attachThreadsAndImages(RurereEvent& event, bool alwaysAttachStacktrace,
                                          bool isCrashEvent) {
  const bool wanted = alwaysAttachStacktrace || options_->attachStacktrace ||
                      (event.exceptions && !event.exceptions->empty());
  if (!wanted || isCrashEvent) return;
  if (!event.threads || event.threads->empty())
    event.threads = threadInspector_->getCurrentThreads();
  if ((!event.debugMeta || event.debugMeta->empty()) && event.threads) {
    if (const auto provider = RurereDependencyContainer::sharedInstance()->debugImageProvider()) {
      event.debugMeta = provider->getDebugImagesForThreads(*event.threads, false);
    }
  }
}

// A watchdog termination loses the readings listed below, any other crash event is left as it is,
// and the rest get fresh device and app values plus the culture entry. An event with no context
// gets nothing.
void RurereClient::applyExtraDeviceContext(RurereEvent& event, bool isCrashEvent) {
  if (isWatchdogTermination(event, isCrashEvent)) {
    modifyContext(event, "device", [](platform::ValueDictionary& device) {
      for (const char* key : {"free_memory", "orientation", "charging", "battery_level"}) {
        device.erase(key);
      }
    });
    modifyContext(event, "app", [](platform::ValueDictionary& app) { app.erase("app_memory"); });
    return;
  }
  if (isCrashEvent || !event.context || event.context->empty()) return;
  if (const auto provider = RurereDependencyContainer::sharedInstance()->extraContextProvider()) {
    const auto extra = provider->getExtraContext();
    for (const char* key : {"device", "app"}) {
      const auto* values = extra.find(key);
      if (!values || !values->dictionaryValue()) continue;
      modifyContext(event, key, [&](platform::ValueDictionary& entry) {
        // Fresh values overwrite entries of the same name; the others stay.
        for (const auto& [name, value] : *values->dictionaryValue()) entry[name] = value;
      });
    }
  }
  applyCultureContext(event);
}

void RurereClient::captureSession(const std::shared_ptr<RurereSession>& session) {
  if (!session) return;
  const auto release = session->releaseName();
  if (!release || release->empty()) {
    RURERE_LOG_DEBUG("Session has no release name. Won't send it.");
    return;
  }
  // Goes through captureEnvelope, so that its disabled check covers sessions too.
  captureEnvelope(std::make_shared<RurereEnvelope>(
      RurereEnvelopeHeader::empty(),
      RurereEnvelope::Items{RurereEnvelopeItem::initWithSession(*session)}));
}

void RurereClient::captureReplayEvent(const std::shared_ptr<RurereReplayEvent>& replayEvent,
                                      const RurereReplayRecording& replayRecording,
                                      const std::filesystem::path& video,
                                      const std::shared_ptr<RurereScope>& scope) {
  // The cast gives null both for a dropped event and when a processor or beforeSend returned an
  // object of another type, so a hook must hand back a replay event.
  const auto prepared =
      std::dynamic_pointer_cast<RurereReplayEvent>(prepareEvent(replayEvent, scope, false, false));
  if (!prepared) {
    RURERE_LOG_DEBUG(
        "The event preprocessor didn't update the replay event in place. The replay was "
        "discarded.");
    return;
  }
  const auto item = RurereEnvelopeItem::initWithReplayEvent(*prepared, replayRecording, video);
  if (!item) {
    RURERE_LOG_DEBUG(
        "The Session Replay segment will not be sent to Rurere because an Envelope Item could "
        "not be created.");
    return;
  }
  captureEnvelope(std::make_shared<RurereEnvelope>(
      RurereEnvelopeHeader::initWithId(prepared->eventId), RurereEnvelope::Items{item}));
}

// Sends the envelope as it is, without prepareEvent's sampling or hooks, so the disabled check is
// made here.
void RurereClient::captureEnvelope(const std::shared_ptr<RurereEnvelope>& envelope) {
  if (isDisabled()) {
    logDisabledMessage();
    return;
  }
  transportAdapter_->sendEnvelope(envelope);
}

void RurereClient::captureUserFeedback(const RurereUserFeedback& feedback) {
  if (isDisabled()) {
    logDisabledMessage();
    return;
  }
  // The empty ID is what a dropped capture returns, so such feedback has no event to belong to.
  if (feedback.eventId == RurereId::empty()) {
    RURERE_LOG_DEBUG("Capturing UserFeedback with an empty event id. Won't send it.");
    return;
  }
  transportAdapter_->sendUserFeedback(feedback);
}

// Writes to disk without sending and without the disabled check, so it also works after close.
void RurereClient::storeEnvelope(const RurereEnvelope& envelope) {
  if (fileManager_) fileManager_->storeEnvelope(envelope);
}

void RurereClient::recordLostEvent(RurereDataCategory category, RurereDiscardReason reason) {
  transportAdapter_->recordLostEvent(category, reason);
}

void RurereClient::flush(double timeout) {
  // Turns a negative timeout into 0 and keeps the conversion to clock ticks in range: 1e6 seconds
  // is 1e15 nanoseconds, which fits in 64 bits.
  const double bounded = std::clamp(timeout, 0.0, 1e6);
  // Fixed before the transport flush, so both waits share one budget: with 5 seconds and a flush
  // that takes 3, the sync wait has 2 left.
  const auto deadline = platform::dispatch::Clock::now() +
                        std::chrono::duration_cast<platform::dispatch::Clock::duration>(
                            std::chrono::duration<double>(bounded));
  transportAdapter_->flush(bounded);
  // What stayed on disk unsent is made durable before a close lets the
  // process end.
  if (fileManager_) fileManager_->waitForPendingSyncs(deadline);
}

void RurereClient::close() {
  close(options_->shutdownTimeInterval);
}

// Clears the flag first, so that new captures are refused while the flush deals with what was
// already accepted. flush itself doesn't check the flag.
void RurereClient::close(double flushTimeout) {
  isEnabled_ = false;
  flush(flushTimeout);
  RURERE_LOG_DEBUG("Closed the Client.");
}

// Any one of the three is enough: closed, switched off in the options, or no parsed DSN.
bool RurereClient::isDisabled() const {
  return !isEnabled_ || !options_->enabled || !options_->parsedDsn();
}

void RurereClient::logDisabledMessage() {
  RURERE_LOG_DEBUG("SDK disabled or no DSN set. Won't do anyting.");
}

}  // namespace rurere
