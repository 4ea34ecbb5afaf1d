/*
 * Sends stored crash reports as events, and keeps the recorder's copy of the scope up to date.
 * filterReports picks the thread, and sendReports does the work on either path: convert, copy the
 * hub's scope, capture, then call the completion once for the whole batch. The installation
 * reporter only holds the collaborators a sink needs and wraps the caller's completion with
 * logging. The scope observer shares no state with the sink; its value setters reduce their
 * argument to an optional Value and pass it through sync, where no value means null for the
 * recorder.
 */
#include "telemetry/rurere/crash/crash_report_sink.h"

#include <future>

#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/core/user.h"
#include "telemetry/rurere/crash/crash_report_converter.h"
#include "telemetry/rurere/hub/hub.h"
#include "telemetry/rurere/scope/scope.h"
#include "telemetry/rurere/sdk/sdk.h"
#include "telemetry/rurere_crash/recording/tools/json_codec.h"
#include "telemetry/rurere_crash/recording/tools/scope_sync.h"

namespace rurere {
namespace {

using platform::Value;

// Upper bound, inclusive, on the time from crash-state start to the crash for filterReports to
// send on the calling thread.
constexpr double kStartupCrashDuration = 2.0;
constexpr double kStartupCrashFlushTimeout = 5.0;

// Passes the JSON of a value, or null when there is none, to a setter; a
// value that cannot be encoded leaves the recorder's copy as it was.
void sync(const std::optional<Value>& value, void (*setter)(const char*)) {
  if (!value) {
    setter(nullptr);
    return;
  }
  // The text lives only until the end of this statement, so a setter has to copy what it keeps
  // before it returns.
  if (const auto json = RurereCrashScopeObserver::toJSONEncodedCString(*value))
    setter(json->c_str());
}

// Treats an empty dictionary like a missing one, so sync hands the recorder null instead of the
// text of an empty object.
std::optional<Value> nonEmpty(const std::optional<platform::ValueDictionary>& dictionary) {
  if (!dictionary || dictionary->empty()) return std::nullopt;
  return Value(*dictionary);
}

}  // namespace

RurereCrashReportSink::RurereCrashReportSink(
    RurereInAppLogic inAppLogic, std::shared_ptr<RurereCrashWrapper> crashWrapper,
    std::shared_ptr<RurereDispatchQueueWrapper> dispatchQueue)
    : inAppLogic_(std::move(inAppLogic)),
      crashWrapper_(std::move(crashWrapper)),
      dispatchQueue_(std::move(dispatchQueue)) {}

void RurereCrashReportSink::filterReports(RurereCrashReports reports,
                                          RurereCrashReportFilterCompletion onCompletion) {
  const double duration = crashWrapper_->durationFromCrashStateInitToLastCrash();
  // Zero is excluded because the wrapper also returns 0 when there is no crash state. So 0 goes to
  // the queue, 1.5 and 2.0 are sent here, and 2.1 goes to the queue.
  if (duration > 0 && duration <= kStartupCrashDuration) {
    RURERE_LOG_WARNING("Startup crash: detected.");
    RurereSDK::setDetectedStartUpCrash(true);
    // The completion runs inside this call, before the flush below, so it must not assume that the
    // events have left the process.
    sendReports(reports, onCompletion);
    RurereSDK::flush(kStartupCrashFlushTimeout);
    RURERE_LOG_DEBUG("Startup crash: Finished flushing.");
    return;
  }
  // The closure owns the reports and the completion, because both parameters are gone by the time
  // the queue runs it.
  dispatchQueue_->dispatchAsyncWithBlock(
      [self = shared_from_this(), reports = std::move(reports),
       onCompletion = std::move(onCompletion)] { self->sendReports(reports, onCompletion); });
}

void RurereCrashReportSink::sendReports(const RurereCrashReports& reports,
                                        const RurereCrashReportFilterCompletion& onCompletion) {
  RurereCrashReports sent;
  for (const Value& report : reports) {
    RurereCrashReportConverter converter(report, inAppLogic_);
    // Looked up again for each report, so a client bound or removed during the batch affects the
    // reports that follow. A report without a client is skipped and stays out of the completion's
    // list.
    const auto hub = RurereSDK::currentHub();
    if (hub == nullptr || hub->getClient() == nullptr) {
      RURERE_LOG_ERROR(
          "Crash reports were found but no [RurereSDK.currentHub getClient] is set. Cannot send "
          "crash reports to Rurere. This is probably a misconfiguration, make sure you set the "
          "client with [RurereSDK.currentHub bindClient] before calling "
          "startCrashHandlerWithError:.");
      continue;
    }
    const auto event = converter.convertReportToEvent();
    if (event == nullptr) continue;
    // Counts the report once it has become an event, without waiting for the capture. Of three
    // reports with one that cannot be converted, the completion receives two.
    sent.push_back(report);
    // The attachments go with this event only, not into the hub's scope.
    const auto scope = RurereScope::initWithScope(*hub->scope());
    // A missing list, a value that is not an array and entries that are not strings are passed
    // over silently; the event is captured either way.
    if (const Value* attachments = report.find("attachments")) {
      if (const auto* paths = attachments->arrayValue()) {
        for (const Value& path : *paths) {
          if (const std::string* text = path.string()) scope->addCrashReportAttachmentInPath(*text);
        }
      }
    }
    hub->captureCrashEvent(event, scope);
  }
  if (onCompletion) onCompletion(std::move(sent), true, std::nullopt);
}

RurereCrashInstallationReporter::RurereCrashInstallationReporter(
    std::shared_ptr<RurereCrash> crashReporter, RurereInAppLogic inAppLogic,
    std::shared_ptr<RurereCrashWrapper> crashWrapper,
    std::shared_ptr<RurereDispatchQueueWrapper> dispatchQueue)
    : RurereCrashInstallation(std::move(crashReporter), {}),
      inAppLogic_(std::move(inAppLogic)),
      crashWrapper_(std::move(crashWrapper)),
      dispatchQueue_(std::move(dispatchQueue)) {}

std::shared_ptr<RurereCrashReportFilter> RurereCrashInstallationReporter::sink() {
  // The sink must be created through a shared pointer, since filterReports calls shared_from_this
  // on it.
  return std::make_shared<RurereCrashReportSink>(inAppLogic_, crashWrapper_, dispatchQueue_);
}

void RurereCrashInstallationReporter::sendAllReports(RurereCrashReportFilterCompletion completion) {
  sendAllReportsWithCompletion(
      [completion = std::move(completion)](RurereCrashReports reports, bool completed,
                                           std::optional<platform::Error> error) {
        if (error) RURERE_LOG_ERROR(error->localizedDescription());
        RURERE_LOG_DEBUG("Sent " + std::to_string(reports.size()) + " crash report(s)");
        // Comes last because it moves the reports whose count the log line above reads. A
        // completed send can still carry an error, which is passed on.
        if (completed && completion) completion(std::move(reports), true, std::move(error));
      });
}

RurereCrashScopeObserver::RurereCrashScopeObserver(std::int64_t maxBreadcrumbs) {
  // Done in the constructor so that the limit reaches the recorder before addSerializedBreadcrumb
  // can be called on this observer.
  scope_sync_init_breadcrumbs(maxBreadcrumbs);
}

std::optional<std::string> RurereCrashScopeObserver::toJSONEncodedCString(const Value& value) {
  std::optional<platform::Error> error;
  // Sorted keys make equal dictionaries yield the same text, whatever order they were filled in.
  auto json = RurereCrashJSONCodec::encode(value, RurereCrashJSONEncodeOptionSorted, &error);
  if (!json) {
    RURERE_LOG_ERROR("Could not serialize " +
                     (error ? error->localizedDescription() : std::string()));
  }
  return json;
}

void RurereCrashScopeObserver::setUser(const std::shared_ptr<RurereUser>& user) {
  sync(user ? std::optional(Value(user->serialize())) : std::nullopt, scope_sync_set_user);
}

void RurereCrashScopeObserver::setTags(
    const std::optional<std::map<std::string, std::string>>& tags) {
  std::optional<Value> value;
  // Tags arrive as a plain string map, so each text is wrapped in a Value before encoding. No
  // tags, or an empty map, leaves value unset and sync passes null.
  if (tags && !tags->empty()) {
    platform::ValueDictionary dictionary;
    for (const auto& [key, text] : *tags) dictionary[key] = Value(text);
    value = Value(std::move(dictionary));
  }
  sync(value, scope_sync_set_tags);
}

void RurereCrashScopeObserver::setExtras(const std::optional<platform::ValueDictionary>& extras) {
  sync(nonEmpty(extras), scope_sync_set_extras);
}

void RurereCrashScopeObserver::setContext(const std::optional<platform::ValueDictionary>& context) {
  sync(nonEmpty(context), scope_sync_set_context);
}

void RurereCrashScopeObserver::setDist(const std::optional<std::string>& dist) {
  // Only a missing dist becomes null; an empty string still counts as a value, unlike the empty
  // dictionaries above.
  sync(dist ? std::optional(Value(*dist)) : std::nullopt, scope_sync_set_dist);
}

void RurereCrashScopeObserver::setEnvironment(const std::optional<std::string>& environment) {
  sync(environment ? std::optional(Value(*environment)) : std::nullopt, scope_sync_set_environment);
}

void RurereCrashScopeObserver::setFingerprint(
    const std::optional<std::vector<std::string>>& fingerprint) {
  std::optional<Value> value;
  if (fingerprint && !fingerprint->empty()) {
    Value::Array items(fingerprint->begin(), fingerprint->end());
    value = Value(std::move(items));
  }
  sync(value, scope_sync_set_fingerprint);
}

void RurereCrashScopeObserver::setLevel(RurereEventLevel level) {
  // The level none stands for no level and is sent as null, not as a name.
  sync(level == RurereEventLevel::none ? std::nullopt : std::optional(Value(level_name(level))),
       scope_sync_set_level);
}

void RurereCrashScopeObserver::addSerializedBreadcrumb(const platform::ValueDictionary& crumb) {
  // Bypasses sync because a breadcrumb is appended, not replaced, so there is no null case. One
  // that cannot be encoded is logged by the encoder and dropped.
  if (const auto json = toJSONEncodedCString(Value(crumb)))
    scope_sync_add_breadcrumb(json->c_str());
}

void RurereCrashScopeObserver::clearBreadcrumbs() {
  scope_sync_clear_breadcrumbs();
}

void RurereCrashScopeObserver::clear() {
  scope_sync_clear();
}

}  // namespace rurere
