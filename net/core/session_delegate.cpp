/*
 * Takes the URL session's callbacks and turns each into an event for the monitors, a call on the
 * request that owns the task, or an answer to the URL session. The delegate does not keep the
 * task-to-request mapping: it asks the session for it through stateProvider(), which can yield
 * null, so the callbacks also cope with having no session or no request. Work for one kind of
 * request is reached by a dynamic_cast to that kind's class or hook interface. Where the URL
 * session waits for an answer, the completion is either called here with a default or handed over,
 * not both.
 */
#include "net/core/session_delegate.h"

#include "net/async/event_monitor.h"
#include "net/core/request.h"
#include "net/core/request_kind_hooks.h"
#include "net/core/upload_request.h"
#include "net/features/server_trust_manager.h"
#include "net/requests/data_request.h"
#include "platform/urlsession/url_session.h"
#include "platform/urlsession/websocket_task.h"

namespace pneumatic {

namespace {

using Disposition = platform::URLSessionAuthChallengeDisposition;

// The monitors take shared pointers while the callbacks get references, so these helpers recover
// ownership from the object itself. That requires the object to be owned by a shared_ptr already;
// otherwise shared_from_this() throws std::bad_weak_ptr.
std::shared_ptr<platform::URLSession> sessionRef(platform::URLSession& session) {
  return session.shared_from_this();
}
std::shared_ptr<platform::URLSessionTask> taskRef(platform::URLSessionTask& task) {
  return task.shared_from_this();
}
// shared_from_this() gives a pointer to the base task. The static cast back down needs no run-time
// check, because the parameter's type already proves what the task is.
std::shared_ptr<platform::URLSessionDataTask> dataTaskRef(platform::URLSessionDataTask& task) {
  return std::static_pointer_cast<platform::URLSessionDataTask>(task.shared_from_this());
}
std::shared_ptr<platform::URLSessionDownloadTask> downloadTaskRef(
    platform::URLSessionDownloadTask& task) {
  return std::static_pointer_cast<platform::URLSessionDownloadTask>(task.shared_from_this());
}

// Picks the challenges that are answered with a credential from the session. Server trust is
// deliberately not among them: didReceiveChallenge gives it a branch of its own, and a method in
// neither group gets the default handling.
bool isCredentialMethod(std::string_view method) {
  namespace M = platform::AuthenticationMethod;
  return method == M::httpBasic || method == M::httpDigest || method == M::ntlm ||
         method == M::negotiate || method == M::clientCertificate;
}

}  // namespace

// A null file manager is replaced here, so didFinishDownloadingTo can use fileManager_ without a
// check.
SessionDelegate::SessionDelegate(std::shared_ptr<const platform::FileManager> fileManager)
    : fileManager_(fileManager ? std::move(fileManager) : defaultFileManager()) {}

// Null means either that the session is gone or that it maps no request to the task; callers need
// not tell these apart. A dynamic_cast of the null result is null again, so one test after the
// cast covers a missing request and one of the wrong kind.
std::shared_ptr<Request> SessionDelegate::requestForTask(
    const platform::URLSessionTask& task) const {
  const auto provider = stateProvider();
  return provider ? provider->requestForTask(task) : nullptr;
}

// The monitors hear of the invalidation before the session starts cancelling its requests, so the
// cause precedes its effects in their event order. Both receive the same error, which is therefore
// not moved.
void SessionDelegate::didBecomeInvalid(platform::URLSession& session,
                                       std::optional<platform::Error> error) {
  report([&](EventMonitor& m) { m.sessionDidBecomeInvalidWithError(sessionRef(session), error); });
  if (const auto provider = stateProvider()) provider->cancelRequestsForSessionInvalidation(error);
}

// The outcome starts as default handling and changes only where a branch has something better, so
// the completion is called exactly once, at the end, whichever path is taken.
void SessionDelegate::didReceiveChallenge(platform::URLSession& session,
                                          platform::URLSessionTask& task,
                                          const platform::URLAuthenticationChallenge& challenge,
                                          ChallengeCompletion completion) {
  report([&](EventMonitor& m) {
    m.taskDidReceiveChallenge(sessionRef(session), taskRef(task), challenge);
  });
  const auto& method = challenge.protectionSpace().authenticationMethod();
  ChallengeOutcome outcome{Disposition::performDefaultHandling, std::nullopt, std::nullopt};
  if (isCredentialMethod(method)) {
    // A count above zero means an earlier answer was refused. With a count of 0 the stored
    // credential is offered; with 1 the protection space is rejected, since offering the same
    // credential again could go on in a loop.
    if (challenge.previousFailureCount() != 0) {
      outcome.disposition = Disposition::rejectProtectionSpace;
    } else if (const auto provider = stateProvider()) {
      // Without a stored credential the outcome stays at default handling, which leaves the
      // decision to the URL session.
      if (auto credential = provider->credential(task, challenge.protectionSpace())) {
        outcome = {Disposition::useCredential, std::move(credential), std::nullopt};
      }
    }
  } else if (method == platform::AuthenticationMethod::serverTrust) {
    outcome = handleServerTrustChallenge(challenge);
  }
  // Only the server trust branch sets an error. The request is told before the completion cancels
  // the challenge, so it learns the specific reason ahead of the general failure that the
  // cancellation brings to the task.
  if (outcome.error) {
    if (const auto request = requestForTask(task))
      request->didFailTask(taskRef(task), *outcome.error);
  }
  completion(outcome.disposition, std::move(outcome.credential));
}

// Evaluation reports failure by throwing, so a normal return from evaluate() means the trust is
// accepted and becomes the credential. Without a trust object, a manager or an evaluator for the
// host, nothing is judged here and the platform's default check applies.
SessionDelegate::ChallengeOutcome SessionDelegate::handleServerTrustChallenge(
    const platform::URLAuthenticationChallenge& challenge) {
  const ChallengeOutcome byDefault{Disposition::performDefaultHandling, std::nullopt, std::nullopt};
  const auto& space = challenge.protectionSpace();
  if (space.authenticationMethod() != platform::AuthenticationMethod::serverTrust ||
      !space.serverTrust()) {
    return byDefault;
  }
  const auto provider = stateProvider();
  const auto manager = provider ? provider->serverTrustManager() : nullptr;
  if (!manager) return byDefault;
  // The lookup of the evaluator is inside the try as well: an exception from it cancels the
  // challenge just as a failed evaluation does, instead of escaping into the URL session.
  try {
    const auto evaluator = manager->serverTrustEvaluator(space.host());
    if (!evaluator) return byDefault;
    evaluator->evaluate(space.serverTrust(), space.host());
    return {Disposition::useCredential, platform::URLCredential::forTrust(space.serverTrust()),
            std::nullopt};
  } catch (...) {
    // The exception can only be captured while this handler is active. The lambda wraps it as
    // customEvaluationFailed, keeping the thrown error as the underlying reason.
    const auto error = platform::Error::fromCurrentException();
    return {Disposition::cancelAuthenticationChallenge, std::nullopt, asPNErrorOr(error, [&] {
              PNError::ServerTrustFailureReason reason{};
              reason.kind = PNError::ServerTrustFailureReason::Kind::customEvaluationFailed;
              reason.error = error;
              return PNError::serverTrustEvaluationFailed(std::move(reason));
            })};
  }
}

void SessionDelegate::didSendBodyData(platform::URLSession& session, platform::URLSessionTask& task,
                                      std::int64_t bytesSent, std::int64_t totalBytesSent,
                                      std::int64_t totalBytesExpectedToSend) {
  report([&](EventMonitor& m) {
    m.taskDidSendBodyData(sessionRef(session), taskRef(task), bytesSent, totalBytesSent,
                          totalBytesExpectedToSend);
  });
  // Upload progress is passed as running totals, not increments: after chunks of 100 and 50 bytes
  // out of 200, the second call passes 150 and 200. Download progress works differently, see
  // didWriteData.
  if (const auto request = requestForTask(task)) {
    request->updateUploadProgress(totalBytesSent, totalBytesExpectedToSend);
  }
}

void SessionDelegate::taskIsWaitingForConnectivity(platform::URLSession& session,
                                                   platform::URLSessionTask& task) {
  report(
      [&](EventMonitor& m) { m.taskIsWaitingForConnectivity(sessionRef(session), taskRef(task)); });
}

// The URL session asks for this when it has to send a streamed body again. The completion must be
// called even when there is no upload to ask, hence the null stream at the end.
void SessionDelegate::needNewBodyStream(
    platform::URLSession& session, platform::URLSessionTask& task,
    std::function<void(std::shared_ptr<platform::InputStream>)> completion) {
  report([&](EventMonitor& m) { m.taskNeedNewBodyStream(sessionRef(session), taskRef(task)); });
  // This local owns the request, and the raw pointer from the cast is valid only while it lives.
  // The other callbacks that cast a request rely on the same pattern.
  const auto request = requestForTask(task);
  if (auto* upload = dynamic_cast<UploadRequest*>(request.get())) {
    completion(upload->inputStream());
    return;
  }
  completion(nullptr);
}

void SessionDelegate::willPerformHTTPRedirection(
    platform::URLSession& session, platform::URLSessionTask& task,
    const platform::HTTPURLResponse& response, platform::URLRequest request,
    std::function<void(std::optional<platform::URLRequest>)> completion) {
  // The response arrives as a reference, but monitors and an asynchronous handler may need it
  // after this callback has returned, so they share one copy.
  const auto responseRef = std::make_shared<const platform::HTTPURLResponse>(response);
  report([&](EventMonitor& m) {
    m.taskWillPerformHTTPRedirection(sessionRef(session), taskRef(task), responseRef, request);
  });
  // The request's own handler wins over the session's. With neither, the redirect is followed with
  // the proposed request unchanged.
  std::shared_ptr<RedirectHandler> handler;
  if (const auto owner = requestForTask(task)) handler = owner->redirectHandler();
  if (!handler) {
    if (const auto provider = stateProvider()) handler = provider->redirectHandler();
  }
  if (!handler) {
    completion(std::move(request));
    return;
  }
  // From here the handler owns the completion and decides whether and when the redirect goes on.
  handler->willRedirect(taskRef(task), std::move(request), responseRef, std::move(completion));
}

void SessionDelegate::didFinishCollectingMetrics(platform::URLSession& session,
                                                 platform::URLSessionTask& task,
                                                 const platform::URLSessionTaskMetrics& metrics) {
  report([&](EventMonitor& m) {
    m.taskDidFinishCollectingMetrics(sessionRef(session), taskRef(task), metrics);
  });
  const auto provider = stateProvider();
  if (!provider) return;
  // The request gets its metrics before the session is told they have arrived. The session pairs
  // completion with metrics, so the second call may let a waiting completion run, and the request
  // should hold its metrics by then.
  if (const auto request = provider->requestForTask(task)) request->didGatherMetrics(metrics);
  provider->didGatherMetricsForTask(task);
}

void SessionDelegate::didCompleteWithError(platform::URLSession& session,
                                           platform::URLSessionTask& task,
                                           std::optional<platform::Error> error) {
  report([&](EventMonitor& m) { m.taskDidComplete(sessionRef(session), taskRef(task), error); });
  const auto provider = stateProvider();
  if (!provider) return;
  // Looked up now: the session forgets the task before the closure runs.
  const auto request = provider->requestForTask(task);
  // The session decides when this closure runs, possibly after this callback has returned. It
  // therefore owns the request, the task and the error instead of referring to them. A task
  // without a request is still reported, so that the session can do its own bookkeeping; the
  // closure then does nothing.
  provider->didCompleteTask(task, [request, task = taskRef(task), error = std::move(error)] {
    if (!request) return;
    // Stays empty when the task ended without an error, which is how the request is told of a
    // clean end.
    std::optional<PNError> pnError;
    if (error) {
      pnError = asPNErrorOr(*error, [&] { return PNError::sessionTaskFailed(*error); });
    }
    if (request->isCancelled()) {
      // A cancel queues its events on the root queue before it cancels the
      // task. While this queue holds the root queue's turn (its earlier work
      // still running), the completion that the cancel brought would run
      // before them: it takes its place on the root queue, behind them.
      request->underlyingQueue()->async([request, task, pnError = std::move(pnError)] {
        request->didCompleteTask(task, pnError);
      });
      return;
    }
    request->didCompleteTask(task, std::move(pnError));
  });
}

void SessionDelegate::didReceiveResponse(
    platform::URLSession& session, platform::URLSessionDataTask& task,
    std::shared_ptr<const platform::URLResponse> response,
    std::function<void(platform::URLSessionResponseDisposition)> completion) {
  report([&](EventMonitor& m) {
    m.dataTaskDidReceiveResponse(sessionRef(session), dataTaskRef(task), response);
  });
  const auto http = std::dynamic_pointer_cast<const platform::HTTPURLResponse>(response);
  // Only HTTP responses reach a request. The receiver takes over the completion, so each branch
  // must return before the final allow, or the URL session would be answered twice. That final
  // call lets the load go on for other responses and for tasks without a matching request.
  if (http) {
    const auto request = requestForTask(task);
    if (auto* data = dynamic_cast<DataRequest*>(request.get())) {
      data->didReceiveResponse(http, std::move(completion));
      return;
    }
    if (auto* stream = dynamic_cast<StreamingResponseReceiver*>(request.get())) {
      stream->didReceiveResponse(http, std::move(completion));
      return;
    }
  }
  completion(platform::URLSessionResponseDisposition::allow);
}

void SessionDelegate::didReceiveData(platform::URLSession& session,
                                     platform::URLSessionDataTask& task,
                                     const platform::Bytes& data) {
  report([&](EventMonitor& m) {
    m.dataTaskDidReceiveData(sessionRef(session), dataTaskRef(task), data);
  });
  // Data for a task without a matching request is dropped here, after the monitors have seen it.
  const auto request = requestForTask(task);
  if (auto* dataRequest = dynamic_cast<DataRequest*>(request.get())) {
    dataRequest->didReceiveData(data);
  } else if (auto* stream = dynamic_cast<StreamingResponseReceiver*>(request.get())) {
    stream->didReceiveData(data);
  }
}

void SessionDelegate::willCacheResponse(
    platform::URLSession& session, platform::URLSessionDataTask& task,
    platform::CachedURLResponse proposed,
    std::function<void(std::optional<platform::CachedURLResponse>)> completion) {
  report([&](EventMonitor& m) {
    m.dataTaskWillCacheResponse(sessionRef(session), dataTaskRef(task), proposed);
  });
  // Same precedence as for redirects: the request's handler, then the session's. With neither, the
  // proposed response is cached as it is.
  std::shared_ptr<CachedResponseHandler> handler;
  if (const auto owner = requestForTask(task)) handler = owner->cachedResponseHandler();
  if (!handler) {
    if (const auto provider = stateProvider()) handler = provider->cachedResponseHandler();
  }
  if (!handler) {
    completion(std::move(proposed));
    return;
  }
  handler->willCacheResponse(dataTaskRef(task), std::move(proposed), std::move(completion));
}

// Moves the finished file to its destination within the callback rather than queueing the work, as
// the temporary file is not promised to outlast it. The result reported here concerns the file
// only; the request's completion comes separately through didCompleteWithError.
void SessionDelegate::didFinishDownloadingTo(platform::URLSession& session,
                                             platform::URLSessionDownloadTask& task,
                                             const platform::URL& location) {
  report([&](EventMonitor& m) {
    m.downloadTaskDidFinishDownloadingToURL(sessionRef(session), downloadTaskRef(task), location);
  });
  const auto request = requestForTask(task);
  auto* download = dynamic_cast<DownloadTaskReceiver*>(request.get());
  if (!download) return;
  // The fallback when the request has no response to base a destination on. Its option set is
  // empty, so no directories are created and no existing file is replaced.
  DownloadDestinationResult target{defaultDestinationURL(location), {}};
  if (const auto response = request->response())
    target = download->destination(location, *response);
  // The request learns the destination before any file operation, so it knows the URL even if the
  // move fails.
  download->didCreateDestinationURL(target.destinationURL);

  const auto& destination = target.destinationURL;
  // Both failure exits report the source and the destination along with the error. The captures
  // are references to locals, so this must not be stored or run later.
  const auto fail = [&](const platform::Error& error) {
    download->didFinishDownloading(
        taskRef(task),
        platform::failure(PNError::downloadedFileMoveFailed(error, location, destination)));
  };
  // Only the parent is created: for /a/b/c.bin that is /a/b. This has to come before the move, and
  // a failure here ends the callback with no move attempted.
  if (target.options.contains(DownloadRequestOptions::createIntermediateDirectories)) {
    if (auto made = fileManager_->createDirectory(destination.filePath().parent_path(), true);
        made.isFailure()) {
      return fail(made.error());
    }
  }
  // An existing file is replaced by renaming over it, never removed first:
  // a failed move then leaves the old file in place rather than nothing.
  const bool replace = target.options.contains(DownloadRequestOptions::removeExistingFile);
  if (auto moved = replace ? fileManager_->replaceItem(location.filePath(), destination.filePath())
                           : fileManager_->moveItem(location.filePath(), destination.filePath());
      moved.isFailure()) {
    return fail(moved.error());
  }
  download->didFinishDownloading(taskRef(task), platform::success(destination));
}

void SessionDelegate::didWriteData(platform::URLSession& session,
                                   platform::URLSessionDownloadTask& task,
                                   std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                                   std::int64_t totalBytesExpectedToWrite) {
  report([&](EventMonitor& m) {
    m.downloadTaskDidWriteData(sessionRef(session), downloadTaskRef(task), bytesWritten,
                               totalBytesWritten, totalBytesExpectedToWrite);
  });
  const auto request = requestForTask(task);
  if (auto* download = dynamic_cast<DownloadTaskReceiver*>(request.get())) {
    // Passes the bytes of this write, not the running total, so the receiver has to add them up.
    download->updateDownloadProgress(bytesWritten, totalBytesExpectedToWrite);
  }
}

void SessionDelegate::didResumeAtOffset(platform::URLSession& session,
                                        platform::URLSessionDownloadTask& task,
                                        std::int64_t fileOffset, std::int64_t expectedTotalBytes) {
  report([&](EventMonitor& m) {
    m.downloadTaskDidResumeAtOffset(sessionRef(session), downloadTaskRef(task), fileOffset,
                                    expectedTotalBytes);
  });
  const auto request = requestForTask(task);
  if (auto* download = dynamic_cast<DownloadTaskReceiver*>(request.get())) {
    // The offset goes in as if it were one first write, so that bytes from the earlier attempt
    // count. Resuming at 400 of 1000 and then writing 100 passes 400 and then 100, which add up to
    // 500.
    download->updateDownloadProgress(fileOffset, expectedTotalBytes);
  }
}

// The two WebSocket callbacks send no event to the monitors from here; they go straight to the
// request.
void SessionDelegate::didOpenWithProtocol(platform::URLSession&,
                                          platform::URLSessionWebSocketTask& task,
                                          std::optional<std::string> protocol) {
  const auto request = requestForTask(task);
  if (auto* socket = dynamic_cast<WebSocketEventReceiver*>(request.get())) {
    socket->didConnect(std::move(protocol));
  }
}

void SessionDelegate::didCloseWithCode(platform::URLSession&,
                                       platform::URLSessionWebSocketTask& task, int closeCode,
                                       std::optional<platform::Bytes> reason) {
  const auto request = requestForTask(task);
  if (auto* socket = dynamic_cast<WebSocketEventReceiver*>(request.get())) {
    // An empty reason is turned into none, so the receiver sees a single form for a close without
    // a reason.
    if (reason && reason->empty()) reason.reset();
    socket->didDisconnect(closeCode, std::move(reason));
  }
}

}  // namespace pneumatic
