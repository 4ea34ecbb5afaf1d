/*
 * Follows URL session tasks through resume and state changes and turns them into trace headers,
 * HTTP spans, breadcrumbs and error events. Resuming a task starts a child of the scope's span and
 * writes the trace headers into the request; a later state change takes that span back, adds the
 * outcome and finishes it. What is remembered for a task, its span and whether a breadcrumb was
 * recorded, sits in a map keyed by the task's address. One mutex guards that map and the switches,
 * and it is released before calls into the hub or the SDK.
 */
#include "telemetry/rurere/network/network_tracker.h"

#include <string_view>
#include <variant>

#include "telemetry/rurere/container/dependency_container.h"
#include "telemetry/rurere/core/breadcrumb.h"
#include "telemetry/rurere/core/dsn.h"
#include "telemetry/rurere/core/event.h"
#include "telemetry/rurere/core/exception.h"
#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/core/mechanism.h"
#include "telemetry/rurere/core/request.h"
#include "telemetry/rurere/core/stacktrace.h"
#include "telemetry/rurere/hub/hub.h"
#include "telemetry/rurere/network/url_sanitized.h"
#include "telemetry/rurere/performance/span.h"
#include "telemetry/rurere/performance/trace_context.h"
#include "telemetry/rurere/performance/tracer.h"
#include "telemetry/rurere/scope/scope.h"
#include "telemetry/rurere/sdk/sdk.h"
#include "telemetry/rurere/threads/thread_inspector.h"
#include "telemetry/rurere/transport/serialization.h"

namespace rurere {
namespace {

using platform::URLSessionTask;
using platform::URLSessionTaskState;

constexpr std::string_view kTraceHeader = "rurere-trace";
constexpr std::string_view kBaggageHeader = "baggage";

// A task without a current request and one whose request has no URL look the same to callers: both
// give nullopt.
std::optional<platform::URL> requestURL(const URLSessionTask& task) {
  auto request = task.currentRequest();
  if (!request || !request->url) return std::nullopt;
  return request->url;
}

platform::ValueDictionary toValueDictionary(const std::map<std::string, std::string>& map) {
  platform::ValueDictionary out;
  for (const auto& [key, value] : map) out[key] = platform::Value(value);
  return out;
}

}  // namespace

RurereNetworkTracker& RurereNetworkTracker::sharedInstance() {
  // Not deleted at exit, so a task that changes state during shutdown does not meet a destroyed
  // tracker. Initialisation of a local static is thread-safe, so racing first calls get the same
  // instance.
  static RurereNetworkTracker* const instance =
      new RurereNetworkTracker();  // lives for the process
  return *instance;
}

void RurereNetworkTracker::enableNetworkTracking() {
  std::lock_guard lock(mutex_);
  networkTracking_ = true;
}
void RurereNetworkTracker::enableNetworkBreadcrumbs() {
  std::lock_guard lock(mutex_);
  breadcrumbs_ = true;
}
void RurereNetworkTracker::enableCaptureFailedRequests() {
  std::lock_guard lock(mutex_);
  captureFailedRequests_ = true;
}
void RurereNetworkTracker::enableGraphQLOperationTracking() {
  std::lock_guard lock(mutex_);
  graphQLOperationTracking_ = true;
}
void RurereNetworkTracker::disable() {
  std::lock_guard lock(mutex_);
  // Only the switches change; the marks stay in the map. Both task hooks return early from here
  // on, until tracking, breadcrumbs or failed-request capture is enabled again.
  networkTracking_ = breadcrumbs_ = captureFailedRequests_ = graphQLOperationTracking_ = false;
}
bool RurereNetworkTracker::isNetworkTrackingEnabled() const {
  std::lock_guard lock(mutex_);
  return networkTracking_;
}
bool RurereNetworkTracker::isNetworkBreadcrumbEnabled() const {
  std::lock_guard lock(mutex_);
  return breadcrumbs_;
}
bool RurereNetworkTracker::isCaptureFailedRequestsEnabled() const {
  std::lock_guard lock(mutex_);
  return captureFailedRequests_;
}
bool RurereNetworkTracker::isGraphQLOperationTrackingEnabled() const {
  std::lock_guard lock(mutex_);
  return graphQLOperationTracking_;
}

// One hit is enough, and an empty list matches nothing. A string target counts wherever it stands
// in the full URL text, query included, so "/v1/" matches by path alone and an empty string
// matches every URL.
bool RurereNetworkTracker::isTargetMatch(const platform::URL& url,
                                         const std::vector<RurereUrlTarget>& targets) {
  const std::string& text = url.absoluteString();
  for (const auto& target : targets) {
    if (const auto* expression = std::get_if<RurereRegularExpression>(&target)) {
      if (expression->firstMatch(text)) return true;
    } else if (const auto* substring = std::get_if<std::string>(&target)) {
      if (text.find(*substring) != std::string::npos) return true;
    }
  }
  return false;
}

// Asks for the current hub on each call, so a hub that is replaced or removed takes effect at
// once; callers must handle nullptr.
std::shared_ptr<const RurereOptions> RurereNetworkTracker::currentOptions() const {
  const auto hub = RurereSDK::currentHubIfAny();
  return hub ? hub->options() : nullptr;
}

bool RurereNetworkTracker::sessionTaskRequiresPropagation(const URLSessionTask& task) const {
  const auto url = requestURL(task);
  const auto options = currentOptions();
  return url && options && isTargetMatch(*url, options->tracePropagationTargets());
}

// Recognises the SDK's own uploads. Tracking them would feed on itself, since each upload would
// create data that needs another upload. The hosts must be equal, but the DSN's path only has to
// occur somewhere in the request's path: "/42" is found in "/api/42/envelope/".
bool RurereNetworkTracker::isSdkEndpoint(const platform::URL& url,
                                         const RurereOptions& options) const {
  const auto& dsn = options.parsedDsn();
  // Without a parsed DSN there is nothing to compare with, and the request counts as the app's
  // own.
  if (!dsn) return false;
  const auto host = url.host();
  const auto dsnHost = dsn->url().host();
  return host && dsnHost && *host == *dsnHost &&
         url.path().find(dsn->url().path()) != std::string::npos;
}

bool RurereNetworkTracker::isTaskSupported(const URLSessionTask& task) {
  switch (task.kind()) {
    case URLSessionTask::Kind::data:
    case URLSessionTask::Kind::upload:
    case URLSessionTask::Kind::download:
      return true;
    case URLSessionTask::Kind::webSocket:
      return false;
  }
  // Reached only by a value outside the listed kinds. Leaving out a default label lets compilers
  // warn when a kind is added.
  return false;
}

int RurereNetworkTracker::urlResponseStatusCode(
    const std::shared_ptr<const platform::URLResponse>& response) {
  // The cast gives null for a missing response as well as for one that is not HTTP, so -1 covers
  // both and callers test for it before using the number.
  const auto* http = dynamic_cast<const platform::HTTPURLResponse*>(response.get());
  return http ? http->statusCode() : -1;
}

// The caller must hold mutex_, and must not use the returned reference after releasing it, since a
// call from another thread may erase entries.
RurereNetworkTracker::TaskMarks& RurereNetworkTracker::marksLocked(const URLSessionTask& task) {
  auto it = marks_.find(&task);
  // A dead task's address may be reused by a new one: its marks go with it.
  if (it != marks_.end() && it->second.task.expired()) {
    marks_.erase(it);
    it = marks_.end();
  }
  if (it == marks_.end()) {
    // Dead tasks are swept only when an entry is about to be added. That keeps the map from
    // growing with finished tasks, at the cost of one pass over it for each new task.
    std::erase_if(marks_, [](const auto& entry) { return entry.second.task.expired(); });
    TaskMarks marks;
    // A weak reference, so the marks do not keep the task alive. The task must be owned by a
    // shared_ptr: otherwise this is expired from the start and the next lookup discards the marks.
    marks.task = task.weak_from_this();
    it = marks_.emplace(&task, std::move(marks)).first;
  }
  return it->second;
}

// Only looks, and unlike marksLocked neither adds nor removes an entry. The result is also null
// once a state change has taken the span.
std::shared_ptr<RurereSpan> RurereNetworkTracker::spanForTask(const URLSessionTask& task) const {
  std::lock_guard lock(mutex_);
  const auto it = marks_.find(&task);
  return it == marks_.end() ? nullptr : it->second.span;
}

void RurereNetworkTracker::urlSessionTaskResume(URLSessionTask& task) {
  {
    // Uninstalled (every switch off): the hooks stay but leave requests as
    // the app made them.
    std::lock_guard lock(mutex_);
    if (!networkTracking_ && !breadcrumbs_ && !captureFailedRequests_) return;
  }
  const auto state = task.state();
  // A task that is being cancelled or is done gets no new headers and no span.
  if (state == URLSessionTaskState::canceling || state == URLSessionTaskState::completed) return;
  if (!isTaskSupported(task)) return;
  const auto options = currentOptions();
  const auto request = task.currentRequest();
  if (!options || !request || !request->url) return;
  const platform::URL url = *request->url;
  if (isSdkEndpoint(url, *options)) return;

  // With only breadcrumbs or failed-request capture on, no span is started, but the request can
  // still carry the scope's trace to the server.
  if (!isNetworkTrackingEnabled()) {
    addTraceWithoutTransactionToTask(task);
    return;
  }

  const UrlSanitized safeUrl(url);
  {
    std::lock_guard lock(mutex_);
    // A task can be resumed again after a suspend or by a repeated call. While its span is still
    // held here, that resume must not start a second one.
    if (marksLocked(task).span) return;
  }
  const auto hub = RurereSDK::currentHubIfAny();
  std::shared_ptr<RurereSpan> scopeSpan;
  std::shared_ptr<RurereSpan> child;
  if (hub) {
    // Only copies the pointer out; the child is started after the callback has returned, and the
    // same span is needed again below to find the tracer.
    hub->scope()->useSpan([&](const std::shared_ptr<RurereSpan>& span) { scopeSpan = span; });
  }
  if (scopeSpan) {
    // Yields text such as "GET " followed by the sanitized URL; when that is absent, the
    // description is just the method and a space.
    child = scopeSpan->startChildWithOperation(
        "http.client", request->httpMethod + " " + safeUrl.sanitizedUrl().value_or(""));
    child->setOrigin("auto.http.ns_url_session");
    child->setDataValue("http.request.method", platform::Value(request->httpMethod));
    child->setDataValue(
        "url", safeUrl.sanitizedUrl()
                   ? std::optional<platform::Value>(platform::Value(*safeUrl.sanitizedUrl()))
                   : std::nullopt);
    child->setDataValue("type", platform::Value("fetch"));
    // Needs parsed items as well as the query text, so a URL with a bare "?" and no items gets no
    // query entry.
    if (safeUrl.queryItems() && !safeUrl.queryItems()->empty() && safeUrl.query()) {
      child->setDataValue("http.query", platform::Value(*safeUrl.query()));
    }
    if (safeUrl.fragment())
      child->setDataValue("http.fragment", platform::Value(*safeUrl.fragment()));
  }

  // The comparison is by address: a child that is the shared no-op span counts as no span, and the
  // request falls back to the scope's own trace.
  if (child && child != std::static_pointer_cast<RurereSpan>(RurereNoOpSpan::shared())) {
    // The two headers have different sources. The baggage describes the whole trace and comes from
    // the tracer, while the trace header comes from the new child, so that the server's work is
    // attached to this very request.
    std::optional<RurereBaggage> baggage;
    if (const auto tracer = RurereTracer::getTracer(scopeSpan)) {
      if (const auto context = tracer->traceContext()) baggage = context->toBaggage();
    }
    addBaggageHeader(baggage, child->toTraceHeader(), task);
    RURERE_LOG_DEBUG("RurereNetworkTracker automatically started HTTP span for sessionTask: " +
                     url.absoluteString());
    std::lock_guard lock(mutex_);
    auto& marks = marksLocked(task);
    // The mutex was free since the check above, so another resume may have stored its span by now;
    // the one already there is kept.
    if (!marks.span) marks.span = child;
  } else {
    RURERE_LOG_DEBUG("No transaction bound to scope. Won't track network operation.");
    addTraceWithoutTransactionToTask(task);
  }
}

// Used when there is no span to continue. Trace id and trace header both come from the scope's
// propagation context, so such requests made under one context share its trace.
void RurereNetworkTracker::addTraceWithoutTransactionToTask(URLSessionTask& task) {
  const auto hub = RurereSDK::currentHubIfAny();
  const auto options = currentOptions();
  if (!hub || !options) return;
  const auto scope = hub->scope();
  const RurerePropagationContext propagation = scope->propagationContext();
  const auto user = scope->userObject();
  const auto context = RurereTraceContext::initWithTraceId(propagation.traceId, *options,
                                                           user ? user->segment() : std::nullopt);
  std::optional<RurereBaggage> baggage;
  // Without a trace context the baggage stays empty, and the trace header is still added alone.
  if (context) baggage = context->toBaggage();
  addBaggageHeader(baggage, propagation.traceHeader(), task);
}

// Edits a copy of the task's request and hands it back at the end, so an early return leaves the
// request untouched. The target check comes first, which keeps trace data away from servers that
// the options do not list.
void RurereNetworkTracker::addBaggageHeader(const std::optional<RurereBaggage>& baggage,
                                            const RurereTraceHeader& traceHeader,
                                            URLSessionTask& task) {
  if (!sessionTaskRequiresPropagation(task)) {
    const auto url = requestURL(task);
    RURERE_LOG_DEBUG("Not adding trace_id and baggage headers for " +
                     (url ? url->absoluteString() : std::string("(no URL)")));
    return;
  }
  auto request = task.currentRequest();
  if (!request) return;
  std::string baggageText;
  if (baggage) {
    const auto existing = request->value(kBaggageHeader);
    const auto decoded = RurereSerialization::decodeBaggage(
        existing ? std::optional<std::string_view>(*existing) : std::nullopt);
    // A trace id in the existing baggage means that an earlier pass or the app has already written
    // it, and the header is left alone. Otherwise the decoded entries are passed along, so that
    // the new text can keep those set by others.
    if (!decoded.contains("rurere-trace_id")) {
      baggageText = baggage->toHTTPHeaderWithOriginalBaggage(decoded);
    }
  }
  // A trace header already present wins, so going through here twice does not move the request to
  // another trace.
  if (!request->value(kTraceHeader)) request->setValue(traceHeader.value(), kTraceHeader);
  if (!baggageText.empty()) request->setValue(baggageText, kBaggageHeader);
  // Refused once the request left; then it goes out as it was.
  task.setCurrentRequest(std::move(*request));
}

// Must run before the new state is stored in the task, because task.state() is read below as the
// state being left.
void RurereNetworkTracker::urlSessionTaskSetState(URLSessionTask& task,
                                                  URLSessionTaskState newState) {
  bool anyOn = false;
  {
    std::lock_guard lock(mutex_);
    anyOn = networkTracking_ || breadcrumbs_ || captureFailedRequests_;
  }
  if (!anyOn) return;
  // Entering the running state ends nothing, so the span stays in the marks for a later change.
  if (newState == URLSessionTaskState::running || !isTaskSupported(task)) return;
  const auto url = requestURL(task);
  if (!url) return;
  const auto options = currentOptions();
  // Missing options do not stop the work here: the span must still be taken and finished, and only
  // the capture of failed requests is left out.
  if (options && isSdkEndpoint(*url, *options)) return;

  std::shared_ptr<RurereSpan> span;
  {
    std::lock_guard lock(mutex_);
    auto& marks = marksLocked(task);
    // Moving the span out under the lock hands it to one caller. When a task goes from canceling
    // to completed, the first change finishes the span and the second finds null.
    span = std::move(marks.span);
    marks.span.reset();
  }

  // Reports only on the way out of running. For running, canceling, completed this holds at the
  // first change and not at the second, so the same failure is not captured twice.
  if (task.state() == URLSessionTaskState::running) {
    if (options) captureFailedRequests(task, *options);
    addBreadcrumbForSessionTask(task);
    const int statusCode = urlResponseStatusCode(task.response());
    // Set before the span is finished below, so that the finished span includes the status code.
    if (statusCode != -1 && span) {
      span->setDataValue("http.response.status_code", platform::Value(std::to_string(statusCode)));
    }
  }
  if (span) {
    span->finishWithStatus(statusForSessionTask(task, newState));
    RURERE_LOG_DEBUG("RurereNetworkTracker finished HTTP span for sessionTask");
  }
}

// An error takes precedence over the response: a completed task that has an error gives
// unknownError even if a 200 had arrived. The response code decides only when there is no error.
RurereSpanStatus RurereNetworkTracker::statusForSessionTask(const URLSessionTask& task,
                                                            URLSessionTaskState state) {
  switch (state) {
    case URLSessionTaskState::suspended:
      return RurereSpanStatus::aborted;
    case URLSessionTaskState::canceling:
      return RurereSpanStatus::cancelled;
    case URLSessionTaskState::completed:
      return task.error()
                 ? RurereSpanStatus::unknownError
                 : spanStatusForHttpResponseStatusCode(urlResponseStatusCode(task.response()));
    case URLSessionTaskState::running:
      break;
  }
  return RurereSpanStatus::undefined;
}

// The whole 2xx range is ok, so 204 needs no case of its own. Codes without a case, such as 302 or
// 418, and the -1 for a missing HTTP response all end as undefined.
RurereSpanStatus RurereNetworkTracker::spanStatusForHttpResponseStatusCode(int statusCode) {
  if (statusCode >= 200 && statusCode < 300) return RurereSpanStatus::ok;
  switch (statusCode) {
    case 400:
      return RurereSpanStatus::invalidArgument;
    case 401:
      return RurereSpanStatus::unauthenticated;
    case 403:
      return RurereSpanStatus::permissionDenied;
    case 404:
      return RurereSpanStatus::notFound;
    case 409:
      return RurereSpanStatus::aborted;
    case 429:
      return RurereSpanStatus::resourceExhausted;
    case 500:
      return RurereSpanStatus::internalError;
    case 501:
      return RurereSpanStatus::unimplemented;
    case 503:
      return RurereSpanStatus::unavailable;
    case 504:
      return RurereSpanStatus::deadlineExceeded;
    default:
      return RurereSpanStatus::undefined;
  }
}

void RurereNetworkTracker::addBreadcrumbForSessionTask(const URLSessionTask& task) {
  {
    std::lock_guard lock(mutex_);
    if (!breadcrumbs_) return;
    auto& marks = marksLocked(task);
    // Test and mark happen under one lock, so two state changes at the same time record one
    // breadcrumb between them. The mark is set before the request is examined, so a task without a
    // URL is not tried again.
    if (marks.breadcrumbRecorded) return;
    marks.breadcrumbRecorded = true;
  }
  const auto request = task.currentRequest();
  if (!request || !request->url) return;
  const UrlSanitized safeUrl(*request->url);
  // The level depends on the task's error alone: a 500 answer that arrived without one is logged
  // as info, with the code in its data.
  auto crumb = std::make_shared<RurereBreadcrumb>(
      task.error() ? RurereEventLevel::error : RurereEventLevel::info, "http");
  crumb->type = "http";
  platform::ValueDictionary data;
  if (safeUrl.sanitizedUrl()) data["url"] = platform::Value(*safeUrl.sanitizedUrl());
  data["method"] = platform::Value(request->httpMethod);
  data["request_body_size"] = platform::Value(static_cast<std::int64_t>(task.countOfBytesSent()));
  data["response_body_size"] =
      platform::Value(static_cast<std::int64_t>(task.countOfBytesReceived()));
  const int statusCode = urlResponseStatusCode(task.response());
  // Without an HTTP response both entries are left out, so that -1 does not appear as a status.
  if (statusCode != -1) {
    data["status_code"] = platform::Value(statusCode);
    data["reason"] = platform::Value(platform::HTTPURLResponse::localizedString(statusCode));
  }
  if (safeUrl.query()) data["http.query"] = platform::Value(*safeUrl.query());
  if (safeUrl.fragment()) data["http.fragment"] = platform::Value(*safeUrl.fragment());
  crumb->data = std::move(data);
  RurereSDK::addBreadcrumb(std::move(crumb));
}

// Builds an error event for an HTTP response that the options count as a failure. Each condition
// leaves with its own debug message, and the event is assembled only after the last has passed.
// Tasks that failed without a response are not captured here.
void RurereNetworkTracker::captureFailedRequests(const URLSessionTask& task,
                                                 const RurereOptions& options) {
  if (!isCaptureFailedRequestsEnabled()) {
    RURERE_LOG_DEBUG("captureFailedRequestsEnabled is disabled, not capturing HTTP Client errors.");
    return;
  }
  const auto request = task.currentRequest();
  const auto response = task.response();
  if (!request || !request->url || !response) {
    RURERE_LOG_DEBUG("Request or Response are null, not capturing HTTP Client errors.");
    return;
  }
  const auto* http = dynamic_cast<const platform::HTTPURLResponse*>(response.get());
  if (!http) {
    RURERE_LOG_DEBUG("Response isn't a known type, not capturing HTTP Client errors.");
    return;
  }
  const int statusCode = http->statusCode();
  bool inRange = false;
  // One matching range is enough, and an empty list captures nothing. With a single range of 500
  // to 599, a 503 goes on and a 404 stops below.
  for (const auto& range : options.failedRequestStatusCodes) inRange |= range.isInRange(statusCode);
  if (!inRange) {
    RURERE_LOG_DEBUG(
        "Response status code isn't within the allowed ranges, not capturing HTTP Client "
        "errors.");
    return;
  }
  if (!isTargetMatch(*request->url, options.failedRequestTargets())) {
    RURERE_LOG_DEBUG(
        "Request url isn't within the request targets, not capturing HTTP Client errors.");
    return;
  }

  auto event = std::make_shared<RurereEvent>(RurereEventLevel::error);
  auto exception = std::make_shared<RurereException>(
      "HTTP Client Error with status code: " + std::to_string(statusCode), "HTTPClientError");
  exception->mechanism = std::make_shared<RurereMechanism>("HTTPClientError");
  // The stack is that of the thread reporting the state change, which need not be the one where
  // the app started the request. The event goes out without a stack when there is no inspector or
  // no trace.
  if (const auto inspector = RurereDependencyContainer::sharedInstance()->threadInspector()) {
    if (auto stacktrace = inspector->stacktraceForCurrentThreadAsyncUnsafe()) {
      stacktrace->snapshot = true;
      exception->stacktrace = std::move(stacktrace);
    }
  }
  event->exceptions = std::vector<std::shared_ptr<RurereException>>{exception};

  const UrlSanitized safeUrl(*request->url);
  auto record = std::make_shared<RurereRequest>();
  record->setUrl(safeUrl.sanitizedUrl());
  record->setMethod(request->httpMethod);
  record->setFragment(safeUrl.fragment());
  record->setQueryString(safeUrl.query());
  record->setBodySize(task.countOfBytesSent());
  const auto requestHeaders = request->allHTTPHeaderFields.dictionary();
  if (!requestHeaders.empty()) {
    // Raw headers can hold credentials such as cookies or authorization values, so request and
    // response headers both pass through the sanitizer before they enter the event.
    record->setHeaders(toValueDictionary(HTTPHeaderSanitizer::sanitizeHeaders(requestHeaders)));
  }
  event->request = std::move(record);

  platform::ValueDictionary responseContext;
  responseContext["status_code"] = platform::Value(statusCode);
  const auto responseHeaders = http->allHeaderFields();
  if (!responseHeaders.empty()) {
    responseContext["headers"] =
        platform::Value(toValueDictionary(HTTPHeaderSanitizer::sanitizeHeaders(responseHeaders)));
  }
  // A count of zero leaves the entry out, so a missing body_size means that no bytes were
  // received.
  if (task.countOfBytesReceived() != 0) {
    responseContext["body_size"] =
        platform::Value(static_cast<std::int64_t>(task.countOfBytesReceived()));
  }
  platform::ValueDictionary contexts;
  // Contexts are nested by name: the status code, headers and size end up together under
  // "response", apart from the request record set above.
  contexts["response"] = platform::Value(std::move(responseContext));
  event->context = std::move(contexts);
  RurereSDK::captureEvent(event);
}

}  // namespace rurere
