// RurereNetworkTracker: what the process-wide hooks of the URL-session task
// methods "resume" and "setState:" do. On resume a task to an outside host
// gets an "http.client" span under the scope's transaction and, when its URL
// matches the trace-propagation targets, the "rurere-trace" and "baggage"
// headers before its request is first sent. When the task leaves the running
// state its span is finished with a status from the outcome, an "http"
// breadcrumb is recorded and a response whose status lies in the
// failed-request ranges is captured as an event. The SDK's own requests (to
// the DSN's host and path) are never touched.
//
// One shared instance. Switches, and the per-task span and breadcrumb marks,
// are guarded by the tracker's lock; the hooks may run on any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/urlsession/url.h"
#include "platform/urlsession/url_response.h"
#include "platform/urlsession/url_session_task.h"
#include "telemetry/rurere/core/options.h"
#include "telemetry/rurere/performance/baggage.h"
#include "telemetry/rurere/performance/span_status.h"
#include "telemetry/rurere/performance/trace_header.h"

namespace rurere {

class RurereSpan;

class RurereNetworkTracker final {
 public:
  static RurereNetworkTracker& sharedInstance();

  void enableNetworkTracking();
  void enableNetworkBreadcrumbs();
  void enableCaptureFailedRequests();
  void enableGraphQLOperationTracking();
  // Turns every switch off at once; the hooks stay and do nothing.
  void disable();

  bool isNetworkTrackingEnabled() const;
  bool isNetworkBreadcrumbEnabled() const;
  bool isCaptureFailedRequestsEnabled() const;
  bool isGraphQLOperationTrackingEnabled() const;

  // Whether some text target is contained in, or some regular expression
  // matches somewhere in, the URL's text. Other entries are skipped.
  static bool isTargetMatch(const platform::URL& url, const std::vector<RurereUrlTarget>& targets);
  bool sessionTaskRequiresPropagation(const platform::URLSessionTask& task) const;

  // The hooks' bodies; called before the original method runs.
  void urlSessionTaskResume(platform::URLSessionTask& task);
  void urlSessionTaskSetState(platform::URLSessionTask& task, platform::URLSessionTaskState state);

  void addTraceWithoutTransactionToTask(platform::URLSessionTask& task);
  void addBaggageHeader(const std::optional<RurereBaggage>& baggage,
                        const RurereTraceHeader& traceHeader, platform::URLSessionTask& task);

  static bool isTaskSupported(const platform::URLSessionTask& task);
  static int urlResponseStatusCode(const std::shared_ptr<const platform::URLResponse>& response);
  static RurereSpanStatus statusForSessionTask(const platform::URLSessionTask& task,
                                               platform::URLSessionTaskState state);
  static RurereSpanStatus spanStatusForHttpResponseStatusCode(int statusCode);

  // The span the tracker holds for the task, if any (for inspection).
  std::shared_ptr<RurereSpan> spanForTask(const platform::URLSessionTask& task) const;

 private:
  RurereNetworkTracker() = default;

  struct TaskMarks {
    std::weak_ptr<const platform::URLSessionTask> task;
    std::shared_ptr<RurereSpan> span;
    bool breadcrumbRecorded = false;
  };

  std::shared_ptr<const RurereOptions> currentOptions() const;
  bool isSdkEndpoint(const platform::URL& url, const RurereOptions& options) const;
  void captureFailedRequests(const platform::URLSessionTask& task, const RurereOptions& options);
  void addBreadcrumbForSessionTask(const platform::URLSessionTask& task);
  // The task's marks, made when absent; caller holds mutex_.
  TaskMarks& marksLocked(const platform::URLSessionTask& task);

  mutable std::mutex mutex_;
  bool networkTracking_ = false;
  bool breadcrumbs_ = false;
  bool captureFailedRequests_ = false;
  bool graphQLOperationTracking_ = false;
  std::unordered_map<const platform::URLSessionTask*, TaskMarks> marks_;
};

}  // namespace rurere
