// Session: the road of a request from perform() to its task, the pairing of
// task completion with metrics, and retries.
#include <typeinfo>

#include "net/core/dispatch_after.h"
#include "net/core/fatal.h"
#include "net/core/request_kind_hooks.h"
#include "net/core/session.h"
#include "net/core/task_cancelling.h"
#include "net/features/response_serializer.h"
#include "net/requests/download_request.h"

namespace pneumatic {

namespace {

// The error of a failed step as a PNError: unchanged when it is one, else
// wrapped by `wrap`.
template <class Wrap>
PNError asStepError(const platform::Error& error, Wrap&& wrap) {
  return asPNErrorOr(error, [&] { return wrap(error); });
}

}  // namespace

// Starts a request or, through retryRequest, runs it again. The work moves from the root queue,
// where the request is recorded as active, to the request queue, where its URL request is made,
// and back to the root queue, where its task is created. The closures share ownership of the
// session, so it lives until the queued steps have run.
void Session::perform(const std::shared_ptr<Request>& request) {
  rootQueue_->async([self = shared_from_this(), request] {
    // A request cancelled before its turn never enters activeRequests_ and gets no URL request.
    if (request->state() == Request::State::cancelled) return;
    self->activeRequests_.insert(request);
    // The last step here: when the request queue is idle, its stage follows
    // at once in this drain.
    self->requestQueue_->asyncOrRunNext([self, request] {
      self->requestQueue_->preconditionOnQueue();
      // Uploads are tested first because they alone need a gate that makes their body; if a
      // broader test caught them earlier, they would go on without one.
      if (auto upload = std::dynamic_pointer_cast<UploadRequest>(request)) {
        self->performSetupOperations(request, upload->convertible(),
                                     [self, upload](bool inlineSteps) {
                                       return self->performUploadRequest(upload, inlineSteps);
                                     });
      } else if (const auto* data = dynamic_cast<const DataRequest*>(request.get())) {
        // This gate has nothing to prepare, so it lets the request through at once.
        self->performSetupOperations(request, data->convertible(), [](bool) { return true; });
      } else if (dynamic_cast<const DownloadTaskReceiver*>(request.get())) {
        self->performDownloadRequest(request);
      } else if (const auto* other = dynamic_cast<const ConvertibleRequest*>(request.get())) {
        self->performSetupOperations(request, other->convertible(), [](bool) { return true; });
      } else {
        // typeid applied to a reference of a polymorphic type gives the object's dynamic type, so
        // the message names the actual subclass.
        const Request& unsupported = *request;
        fatalError(std::string("Attempted to perform unsupported Request subclass: ") +
                   demangledTypeName(typeid(unsupported).name()));
      }
    });
  });
}

void Session::performDownloadRequest(const std::shared_ptr<Request>& request) {
  requestQueue_->preconditionOnQueue();
  const auto download = std::dynamic_pointer_cast<DownloadRequest>(request);
  // perform() chose this branch by DownloadTaskReceiver, a different type from the one needed
  // here, so the cast has to be checked.
  precondition(download != nullptr, "Only a DownloadRequest takes the download branch.");
  const auto& downloadable = download->downloadable();
  if (const auto* data = downloadable.data()) {
    // Resume data needs no URL request, adapter or gate and goes straight to task creation. The
    // bytes are copied into the closure because `data` only points into the downloadable.
    rootQueue_->async([self = shared_from_this(), request, data = *data] {
      self->didReceiveResumeData(data, request);
    });
    return;
  }
  performSetupOperations(request, *downloadable.convertible(), [](bool) { return true; });
}

// Makes the URL request, lets an adapter change it, then asks `gate` whether to go on to task
// creation. The gate gets true when the steps run inline on the root queue and false when its
// reports must be queued there. If it returns false, it has already reported the failure and the
// chain just stops.
void Session::performSetupOperations(const std::shared_ptr<Request>& request,
                                     const URLRequestConvertible& convertible,
                                     std::function<bool(bool)> gate) {
  requestQueue_->preconditionOnQueue();
  platform::URLRequest initial;
  try {
    // Conversion and validation share one try block, so either failure ends the setup with the
    // same report to the request.
    initial = convertible.asURLRequest();
    validate(initial);
  } catch (...) {
    const auto error =
        asStepError(platform::Error::fromCurrentException(),
                    [](const platform::Error& e) { return PNError::createURLRequestFailed(e); });
    rootQueue_->async([request, error] { request->didFailToCreateURLRequest(error); });
    return;
  }
  auto self = shared_from_this();
  // Null when neither the request nor the session has an interceptor.
  const auto requestAdapter = adapter(*request);
  if (!requestAdapter && rootQueue_->isCurrent()) {
    // The request queue runs on the root queue: the steps that would follow
    // there run here, in the same order, without a hop and a copy each.
    request->didCreateInitialURLRequest(initial);
    // The request may have been cancelled by now; stopping before the gate avoids making an upload
    // body for nothing.
    if (request->state() == Request::State::cancelled) return;
    if (gate(true)) didCreateURLRequest(initial, request);
    return;
  }
  // Queued ahead of the later reports, so the request learns of its initial URL request before an
  // adapted or final one.
  rootQueue_->async([request, initial] { request->didCreateInitialURLRequest(initial); });
  if (request->state() == Request::State::cancelled) return;

  if (!requestAdapter) {
    // The gate queues its own report first, so an upload has its body before didCreateURLRequest
    // creates the task.
    if (gate(false)) {
      rootQueue_->async([self, request, initial] { self->didCreateURLRequest(initial, request); });
    }
    return;
  }
  // The gate runs on whatever thread the adapter answers from, so an upload's body is made there;
  // the reports to the request still go through the root queue.
  requestAdapter->adaptWithState(
      initial, RequestAdapterState{request->id(), self},
      [self, request, initial,
       gate = std::move(gate)](platform::Result<platform::URLRequest> result) {
        std::optional<platform::Error> failure;
        if (const auto* adapted = result.success()) {
          try {
            // The adapter may have changed the request, so the check made on the initial one does
            // not cover this one.
            validate(*adapted);
          } catch (...) {
            failure = platform::Error::fromCurrentException();
          }
        } else {
          failure = result.error();
        }
        if (failure) {
          // Unlike the other setup steps, this one always wraps the error: even a PNError arrives
          // inside an adaptation failure.
          self->rootQueue_->async([request, initial, error = *failure] {
            request->didFailToAdaptURLRequest(initial, PNError::requestAdaptationFailed(error));
          });
          return;
        }
        const auto adapted = *result.success();
        self->rootQueue_->async(
            [request, initial, adapted] { request->didAdaptInitialRequest(initial, adapted); });
        // The adaptation report is already queued, so the order on the root queue is adapted
        // request, then uploadable, then task.
        if (gate(false)) {
          self->rootQueue_->async(
              [self, request, adapted] { self->didCreateURLRequest(adapted, request); });
        }
      });
}

// The gate for uploads: makes the body and returns whether task creation may follow. With
// inlineSteps the caller is already on the root queue and the request is told directly; otherwise
// the report is queued.
bool Session::performUploadRequest(const std::shared_ptr<UploadRequest>& request,
                                   bool inlineSteps) {
  try {
    auto uploadable = request->upload()->createUploadable();
    if (inlineSteps) {
      request->didCreateUploadable(uploadable);
      return true;
    }
    rootQueue_->async([request, uploadable = std::move(uploadable)] {
      request->didCreateUploadable(uploadable);
    });
    return true;
  } catch (...) {
    const auto error =
        asStepError(platform::Error::fromCurrentException(),
                    [](const platform::Error& e) { return PNError::createUploadableFailed(e); });
    if (inlineSteps) {
      // The request must hear of the failure from here, because the false returned next makes
      // performSetupOperations stop silently.
      request->didFailToCreateUploadable(error);
      return false;
    }
    rootQueue_->async([request, error] { request->didFailToCreateUploadable(error); });
    return false;
  }
}

void Session::didCreateURLRequest(const platform::URLRequest& urlRequest,
                                  const std::shared_ptr<Request>& request) {
  rootQueue_->preconditionOnQueue();
  request->didCreateURLRequest(urlRequest);
  // Checked after the report and before createTask, so a request cancelled by then gets no task.
  if (request->state() == Request::State::cancelled) return;
  registerTask(request->createTask(urlRequest, *session_), request);
}

void Session::didReceiveResumeData(const Bytes& data, const std::shared_ptr<Request>& request) {
  rootQueue_->preconditionOnQueue();
  if (request->state() == Request::State::cancelled) return;
  // The URL session makes this task from the bytes alone, so neither request->createTask nor
  // didCreateURLRequest is involved.
  registerTask(session_->downloadTaskWithResumeData(data), request);
}

void Session::registerTask(const std::shared_ptr<platform::URLSessionTask>& task,
                           const std::shared_ptr<Request>& request) {
  // The association comes before the task can be resumed: its metrics and completion callbacks
  // look it up in this map and end the program if it is not there.
  requestTaskMap_.associate(request, task);
  request->didCreateTask(task);
  updateStatesForTask(task, request);
}

void Session::updateStatesForTask(const std::shared_ptr<platform::URLSessionTask>& task,
                                  const std::shared_ptr<Request>& request) {
  rootQueue_->preconditionOnQueue();
  // Under the request's lock, so that its state cannot change between the
  // read and the task's matching call.
  request->withMutableState([&](Request::MutableState& s) {
    // A transition between the task's creation and now already acted on it.
    if (!s.tasks.empty() && s.tasks.back() == task && s.lastTaskInLine) return;
    // Set in every state, even those that leave the task alone, so that a second call for the same
    // last task returns above instead of resuming or cancelling it twice.
    s.lastTaskInLine = true;
    switch (s.state) {
      // Nothing to match: URL session tasks are created suspended, so the task simply stays idle.
      case Request::State::initialized:
      case Request::State::finished:
        return;
      case Request::State::resumed:
        task->resume();
        // Queued rather than called, because the request's lock is held here.
        rootQueue_->async([request, task] { request->didResumeTask(task); });
        return;
      case Request::State::suspended:
        task->suspend();
        rootQueue_->async([request, task] { request->didSuspendTask(task); });
        return;
      case Request::State::cancelled:
        // Reached when a cancel came after the last state check: the task exists by now, so it has
        // to be cancelled rather than never created.
        cancelLastTask(*request, s, task, [&] { task->cancel(); });
        return;
    }
  });
}

std::shared_ptr<RequestAdapter> Session::adapter(const Request& request) const {
  const auto& own = request.interceptor();
  // With both present, the request's own interceptor is listed before the session's; with one,
  // that one is used without a wrapper.
  if (own && interceptor_) {
    return std::make_shared<Interceptor>(
        std::vector<std::shared_ptr<RequestAdapter>>{own, interceptor_});
  }
  if (own) return own;
  return interceptor_;
}

std::shared_ptr<RequestRetrier> Session::retrier(const Request& request) const {
  const auto& own = request.interceptor();
  if (own && interceptor_) {
    // The adapter list is left empty because this combined object is only asked about retries; the
    // order matches adapter().
    return std::make_shared<Interceptor>(
        std::vector<std::shared_ptr<RequestAdapter>>{},
        std::vector<std::shared_ptr<RequestRetrier>>{own, interceptor_});
  }
  if (own) return own;
  return interceptor_;
}

void Session::retryResult(const std::shared_ptr<Request>& request, const PNError& error,
                          std::function<void(RetryResult)> completion) {
  const auto requestRetrier = retrier(*request);
  if (!requestRetrier) {
    // Even without a retrier the answer is queued, so the completion runs on the root queue on
    // either path.
    rootQueue_->async(
        [completion = std::move(completion)] { completion(RetryResult::doNotRetry()); });
    return;
  }
  requestRetrier->retry(
      request, shared_from_this(), error,
      [self = shared_from_this(), error, completion = std::move(completion)](RetryResult result) {
        self->rootQueue_->async([error, completion, result = std::move(result)] {
          // An error from the retrier is combined with the one that led to the retry question, so
          // neither is lost; other results pass unchanged.
          if (result.kind() == RetryResult::Kind::doNotRetryWithError) {
            completion(RetryResult::doNotRetryWithError(
                PNError::requestRetryFailed(*result.error(), error)));
          } else {
            completion(result);
          }
        });
      });
}

void Session::retryRequest(const std::shared_ptr<Request>& request, std::optional<double> delay) {
  auto retry = [self = shared_from_this(), request] {
    if (request->state() == Request::State::cancelled) {
      // A cancel during the delay found processing paused for this retry;
      // the request ends now, with its cancellation.
      request->finishSkippedRetry();
      return;
    }
    // The request is reset before perform() sends it through the whole pipeline again, so its URL
    // request is made and adapted anew.
    request->prepareForRetry();
    self->perform(request);
  };
  rootQueue_->async([this_ = shared_from_this(), retry = std::move(retry), delay] {
    // Tests for presence, not value: no delay retries within this root queue step, while a delay
    // of 0 still goes through after().
    if (!delay) {
      retry();
      return;
    }
    after(this_->rootQueue_, *delay, retry);
  });
}

// Pairs a task's metrics with its completion, which may arrive in either order; whichever comes
// second releases the task and runs the completion. If metrics come first, only metricsGathered is
// set and didCompleteTask finishes the job. If completion comes first, it waits in
// waitingCompletions_ and is run here.
void Session::didGatherMetricsForTask(const platform::URLSessionTask& task) {
  rootQueue_->preconditionOnQueue();
  auto* events = requestTaskMap_.events(task);
  if (!events)
    fatalError("RequestTaskMap consistency error: no events corresponding to task found.");
  // Catches a repeat while completion is still pending. After both have arrived the task is no
  // longer in the map, and a repeat fails the check above.
  if (events->metricsGathered) {
    fatalError("RequestTaskMap consistency error: duplicate metricsGatheredForTask call.");
  }
  if (!events->completed) {
    events->metricsGathered = true;
    return;
  }
  // `events` points at the map's record for this task, so it must not be used after this.
  requestTaskMap_.disassociate(task);
  const auto waiting = waitingCompletions_.find(&task);
  if (waiting == waitingCompletions_.end()) return;
  auto completion = std::move(waiting->second);
  // The completion is moved out and its entry erased before it runs, so it may itself change
  // waitingCompletions_ without harm.
  waitingCompletions_.erase(waiting);
  completion();
}

void Session::didCompleteTask(const platform::URLSessionTask& task,
                              std::function<void()> completion) {
  rootQueue_->preconditionOnQueue();
  auto* events = requestTaskMap_.events(task);
  if (!events)
    fatalError("RequestTaskMap consistency error: no events corresponding to task found.");
  if (events->completed) {
    fatalError("RequestTaskMap consistency error: duplicate completionReceivedForTask call.");
  }
  // Metrics are already in, so nothing is left to wait for; the task leaves the map before the
  // completion runs.
  if (events->metricsGathered) {
    requestTaskMap_.disassociate(task);
    completion();
    return;
  }
  *events = RequestTaskMap::Events{true, false};
  // Keyed by the task's address and held until didGatherMetricsForTask takes it out for the same
  // task.
  waitingCompletions_[&task] = std::move(completion);
}

}  // namespace pneumatic
